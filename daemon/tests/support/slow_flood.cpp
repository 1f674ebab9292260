#include "support/slow_flood.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

namespace hv::test {

namespace {

// argv: interval seconds, then "port:count" per target. Prints "ready" once every connection was
// opened, then "port <port> <held> <closed>" lines.
constexpr const char* kSlowFloodScript = R"PY(
import selectors, socket, sys, time
interval = float(sys.argv[1])
targets = [tuple(int(x) for x in a.split(":")) for a in sys.argv[2:]]
START = b"GET /api/v1/health HTTP/1.1\r\n"
sel = selectors.DefaultSelector()
held = {p: 0 for p, _ in targets}
closed = {p: 0 for p, _ in targets}

def open_one(port):
    while True:
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(START)
        except OSError:
            s.close()
            time.sleep(0.01)
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, port)
        held[port] += 1
        return

def report():
    for p, _ in targets:
        print("port", p, held[p], closed[p], flush=True)

for port, count in targets:
    for _ in range(count):
        open_one(port)
print("ready", flush=True)
report()
last_byte = last_report = time.monotonic()
while True:
    for key, _ in sel.select(timeout=0.2):
        s, port = key.fileobj, key.data
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if data:
            continue  # an answer before the close: read on until the end
        sel.unregister(s)
        s.close()
        held[port] -= 1
        closed[port] += 1
        open_one(port)
    now = time.monotonic()
    if now - last_byte >= interval:
        for key in list(sel.get_map().values()):
            try:
                key.fileobj.send(b"X")
            except OSError:
                pass
        last_byte = now
    if now - last_report >= 0.5:
        report()
        last_report = now
)PY";

bool as_root() { return ::geteuid() == 0; }

}  // namespace

SlowFlood::SlowFlood(std::vector<Target> targets, std::chrono::seconds interval) {
    ::chmod(dir_.path().c_str(), 0755);
    const auto script = dir_.write("slow_flood.py", kSlowFloodScript);
    ::chmod(script.c_str(), 0644);
    out_ = dir_ / "out";
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv;
    if (as_root()) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(python3());
    argv.push_back(script.string());
    argv.push_back(std::to_string(interval.count()));
    for (const Target& t : targets) argv.push_back(std::to_string(t.port) + ":" + std::to_string(t.connections));
    child_.start(argv, fd);
    if (fd >= 0) ::close(fd);
}

SlowFlood::~SlowFlood() { child_.stop(); }

std::uint32_t SlowFlood::uid() const { return as_root() ? 65534u : static_cast<std::uint32_t>(::geteuid()); }

std::string SlowFlood::output() const { return read_file(out_); }

bool SlowFlood::wait_ready(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (output().find("ready\n") != std::string::npos) return true;
        if (!child_.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<SlowFlood::Figures> SlowFlood::figures(std::uint16_t port) const {
    std::istringstream in(output());
    std::optional<Figures> last;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string tag;
        unsigned p = 0;
        Figures f;
        if (words >> tag >> p >> f.held >> f.closed && tag == "port" && p == port) last = f;
    }
    return last;
}

bool SlowFlood::wait_closed(std::uint16_t port, long closed, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto f = figures(port); f && f->closed >= closed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

CommandResult run_command_as_nobody(const std::string& cmd) {
    return run_command(as_root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd : cmd);
}

}  // namespace hv::test
