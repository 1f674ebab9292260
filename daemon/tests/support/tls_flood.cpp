#include "support/tls_flood.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace hv::test {

namespace {

// Accepts without limit (the descriptor limit raised to its maximum), finishes each handshake
// without blocking, then reads the connection's raw bytes and drops them.
constexpr const char* kSinkScript = R"PY(
import os, resource, selectors, socket, ssl, sys
cert, key, portfile = sys.argv[1:4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(4096)
ls.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(ls, selectors.EVENT_READ, "listen")
with open(portfile + ".tmp", "w") as f:
    f.write(str(ls.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)

def drop(s):
    try:
        sel.unregister(s)
    except Exception:
        pass
    s.close()

while True:
    for k, _ in sel.select():
        s = k.fileobj
        if k.data == "listen":
            while True:
                try:
                    c, _ = ls.accept()
                except (BlockingIOError, InterruptedError):
                    break
                c.setblocking(False)
                t = ctx.wrap_socket(c, server_side=True, do_handshake_on_connect=False)
                sel.register(t, selectors.EVENT_READ, "handshake")
        elif k.data == "handshake":
            try:
                s.do_handshake()
                sel.modify(s, selectors.EVENT_READ, "drain")
            except ssl.SSLWantReadError:
                sel.modify(s, selectors.EVENT_READ, "handshake")
            except ssl.SSLWantWriteError:
                sel.modify(s, selectors.EVENT_WRITE, "handshake")
            except OSError:
                drop(s)
        else:
            try:
                data = os.read(s.fileno(), 1 << 18)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                drop(s)
)PY";

template <class Process>
bool wait_file(const std::filesystem::path& p, std::chrono::milliseconds timeout, const Process& child) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(p)) return true;
        if (!child.running()) return std::filesystem::exists(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TlsSink::TlsSink(const TestCa& ca) {
    const auto leaf = ca.issue_leaf();
    const auto cert = dir_.write("cert.pem", leaf.cert_pem);
    const auto key = dir_.write("key.pem", leaf.key_pem);
    const auto script = dir_.write("sink.py", kSinkScript);
    const auto portfile = dir_ / "port";
    server_.start({python3(), script.string(), cert.string(), key.string(), portfile.string()});
    if (!wait_file(portfile, std::chrono::seconds(30), server_)) {
        why_ = "the TLS sink did not start";
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoul(read_file(portfile)));
}

TlsFlood::TlsFlood(const std::filesystem::path& program, std::uint16_t port, const std::filesystem::path& ca_file,
                   const FloodPlan& plan) {
    // The flood's own copy of the CA, and its ready file, where its uid can reach them.
    ::chmod(dir_.path().c_str(), 0777);
    const auto ca = dir_.write("ca.pem", read_file(ca_file));
    ::chmod(ca.c_str(), 0644);
    child_ = std::make_unique<UserProcess>(
        plan.uid.value_or(::geteuid()),
        std::vector<std::string>{program.string(), std::to_string(port), ca.string(), std::to_string(plan.connections),
                                 std::to_string(plan.per_process), plan.host, plan.path, std::to_string(plan.body_bytes),
                                 std::to_string(plan.pause.count()), (dir_ / "ready").string()});
}

bool TlsFlood::wait_sent(std::chrono::milliseconds timeout) { return wait_file(dir_ / "ready", timeout, *child_); }

}  // namespace hv::test
