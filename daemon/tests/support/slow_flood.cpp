#include "support/slow_flood.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

namespace hv::test {

namespace {

// argv: interval seconds, then "port,count,kind,path,bytes" per target. Prints "ready" once every
// connection was opened, then "port <port> <held> <closed>" lines.
constexpr const char* kSlowFloodScript = R"PY(
import selectors, socket, ssl, sys, time
interval = float(sys.argv[1])
targets = []
for a in sys.argv[2:]:
    port, count, kind, path, size = a.split(",", 4)
    targets.append((int(port), int(count), kind, path, int(size)))
sel = selectors.DefaultSelector()
ports = sorted({t[0] for t in targets})
held = {p: 0 for p in ports}
closed = {p: 0 for p in ports}
trickling = set()
pending = {}
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE

def connect_head(path):
    return ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, path)).encode()

def post_head(path, size):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (path, size)).encode()

def open_one(t):
    port, _, kind, path, size = t
    while True:
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            if kind == "head":
                s.sendall(b"GET /api/v1/health HTTP/1.1\r\n")
            elif kind == "body":
                s.sendall(post_head(path, size))
            elif kind == "held":
                s.sendall(post_head(path, size))
            elif kind == "connect":
                s.sendall(connect_head(path))
            elif kind == "tunnel_post":
                s.sendall(connect_head(path))
                reply = b""
                while not reply.endswith(b"\r\n\r\n"):
                    piece = s.recv(1)
                    if not piece:
                        raise OSError("closed")
                    reply += piece
                s = tls.wrap_socket(s, server_hostname=path.rsplit(":", 1)[0])
                s.sendall(post_head("/v1/upload", 4 << 20) + b"u" * size)
        except OSError:
            s.close()
            time.sleep(0.01)
            continue
        s.setblocking(False)
        if kind == "held":
            # The body goes as fast as the server takes it, beside every other connection.
            pending[s] = memoryview(b"x" * (size - 1))
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, t)
        else:
            sel.register(s, selectors.EVENT_READ, t)
        if kind in ("head", "body"):
            trickling.add(s)
        held[port] += 1
        return

def report():
    for p in ports:
        print("port", p, held[p], closed[p], flush=True)

for t in targets:
    for _ in range(t[1]):
        open_one(t)
print("ready", flush=True)
report()
last_byte = last_report = time.monotonic()
while True:
    for key, events in sel.select(timeout=0.2):
        s, t = key.fileobj, key.data
        if events & selectors.EVENT_WRITE and s in pending:
            try:
                n = s.send(pending[s][:1 << 20])
                pending[s] = pending[s][n:]
            except (BlockingIOError, ssl.SSLWantWriteError):
                pass
            except OSError:
                pending[s] = memoryview(b"")
            if not len(pending[s]):
                del pending[s]
                sel.modify(s, selectors.EVENT_READ, t)
            if not events & selectors.EVENT_READ:
                continue
        try:
            data = s.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            continue
        except OSError:
            data = b""
        if data:
            continue  # an answer before the close: read on until the end
        sel.unregister(s)
        trickling.discard(s)
        pending.pop(s, None)
        s.close()
        held[t[0]] -= 1
        closed[t[0]] += 1
        open_one(t)
    now = time.monotonic()
    if now - last_byte >= interval:
        for s in list(trickling):
            try:
                s.send(b"X")
            except OSError:
                pass
        last_byte = now
    if now - last_report >= 0.5:
        report()
        last_report = now
)PY";

const char* kind_name(SlowFlood::Kind k) {
    switch (k) {
        case SlowFlood::Kind::Head: return "head";
        case SlowFlood::Kind::Body: return "body";
        case SlowFlood::Kind::HeldBody: return "held";
        case SlowFlood::Kind::Connect: return "connect";
        case SlowFlood::Kind::TunnelPost: return "tunnel_post";
    }
    return "head";
}

bool as_root() { return ::geteuid() == 0; }

}  // namespace

SlowFlood::SlowFlood(std::vector<Target> targets, std::chrono::seconds interval, std::optional<std::uint32_t> uid) {
    uid_ = uid ? *uid : (as_root() ? 65534u : static_cast<std::uint32_t>(::geteuid()));
    ::chmod(dir_.path().c_str(), 0755);
    const auto script = dir_.write("slow_flood.py", kSlowFloodScript);
    ::chmod(script.c_str(), 0644);
    out_ = dir_ / "out";
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv;
    if (as_root())
        argv = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_), "--clear-groups"};
    argv.push_back(python3());
    argv.push_back(script.string());
    argv.push_back(std::to_string(interval.count()));
    for (const Target& t : targets)
        argv.push_back(std::to_string(t.port) + "," + std::to_string(t.connections) + "," + kind_name(t.kind) + "," +
                       t.path + "," + std::to_string(t.bytes));
    child_.start(argv, fd);
    if (fd >= 0) ::close(fd);
}

SlowFlood::~SlowFlood() { child_.stop(); }

std::uint32_t SlowFlood::uid() const { return uid_; }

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
