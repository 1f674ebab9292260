#pragma once
// Python agents for the forward-proxy tests: a module whose open_tunnel(proxy_port, host, port,
// cafile) sends CONNECT, reads the reply and returns the TLS socket to `host` (verified against
// `cafile`), written beside each script that imports it.
#include <filesystem>
#include <string>

#include "support/temp.hpp"

namespace hv::test {

inline constexpr const char* kFwdTunnelModule = R"PY(
import socket, ssl

def open_tunnel(proxy_port, host, port, cafile, ctx=None):
    raw = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    raw.sendall(("CONNECT %s:%d HTTP/1.1\r\n\r\n" % (host, port)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += raw.recv(1)
    ctx = ctx or ssl.create_default_context(cafile=cafile)
    return ctx.wrap_socket(raw, server_hostname=host)
)PY";

// Writes the script `body` as `name` in `dir`, with the module beside it; the script's path.
inline std::filesystem::path write_python_agent(TempDir& dir, const std::string& name, const std::string& body) {
    dir.write("fwdtunnel.py", kFwdTunnelModule);
    return dir.write(name, body);
}

}  // namespace hv::test
