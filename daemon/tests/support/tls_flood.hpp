#pragma once
// Local TLS traffic for the TLS-capture tests, as any local user can make it: a loopback TLS
// sink that completes every handshake and then discards what it is sent (without decrypting it,
// so that it adds no capture records of its own), and floods of connections written by the
// tls-flood program (daemon/tests/ssl_sniff/tls_flood.c: SSL_write calls of at most 16 KiB on the
// shared libssl, every connection left open). Every process is killed when its object goes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::test {

class TlsSink {
public:
    // Serves a leaf of `ca` (naming localhost) on an ephemeral 127.0.0.1 port.
    explicit TlsSink(const TestCa& ca);
    // False when the sink did not come up (see why()).
    bool ok() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_{"hv-tls-sink"};
    Child server_;
    std::uint16_t port_ = 0;
    std::string why_;
};

struct FloodPlan {
    std::size_t connections = 1;
    std::size_t per_process = 50;  // no process holds more
    std::string host = "localhost";
    std::string path = "/api/chat";
    std::size_t body_bytes = 0;
    std::chrono::microseconds pause{0};  // after every write
    std::optional<uid_t> uid;            // the processes' uid (none: the test's own)
};

class TlsFlood {
public:
    // Starts `program` (the built tls-flood) against 127.0.0.1:`port`, trusting `ca_file`.
    TlsFlood(const std::filesystem::path& program, std::uint16_t port, const std::filesystem::path& ca_file,
             const FloodPlan& plan);
    // True once every connection has been opened and written; false at the deadline or when
    // the program ended (a failure).
    bool wait_sent(std::chrono::milliseconds timeout);
    // The first process's pid (the one that writes, for a plan of one process).
    std::uint32_t pid() const { return child_->upid(); }
    void stop() { child_->stop(); }

private:
    TempDir dir_{"hv-tls-flood"};
    std::unique_ptr<UserProcess> child_;
};

}  // namespace hv::test
