#pragma once
// Slow clients against a listener: one Python process (as uid 65534 when the test runs as root,
// or as a uid given) that holds a number of connections to each port and opens a new connection
// at once whenever the server closes one. What each connection sends is its target's kind:
//   Head       the start of a request head ("GET /api/v1/health HTTP/1.1\r\n"), then one more byte
//              every interval;
//   Body       a whole POST head to `path` declaring `bytes` of body, then one body byte every
//              interval;
//   HeldBody   the same head and all of the body but its last byte, then nothing;
//   Connect    a whole CONNECT request for `path` ("host:port"), then nothing (no TLS handshake);
//   TunnelPost a CONNECT for `path`, the TLS handshake (nothing verified), a POST head declaring
//              4 MiB of body and `bytes` of it, then nothing.
// It reports, twice a second, how many connections it holds and how many the server has closed
// so far, by port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {

class SlowFlood {
public:
    enum class Kind { Head, Body, HeldBody, Connect, TunnelPost };
    struct Target {
        std::uint16_t port = 0;
        int connections = 0;
        Kind kind = Kind::Head;
        std::string path = "/api/v1/health";
        std::uint64_t bytes = 1'000'000;
    };
    struct Figures {
        int held = 0;     // open now (some may still wait in the server's accept queue)
        long closed = 0;  // closed by the server so far, each replaced at once
    };

    explicit SlowFlood(std::vector<Target> targets, std::chrono::seconds interval = std::chrono::seconds(5),
                       std::optional<std::uint32_t> uid = std::nullopt);
    ~SlowFlood();
    SlowFlood(const SlowFlood&) = delete;
    SlowFlood& operator=(const SlowFlood&) = delete;

    // The uid the clients run as.
    std::uint32_t uid() const;
    // Waits until every connection has been opened once; false at the deadline or when the
    // process ended.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The latest figures for `port`, or none before the first report.
    std::optional<Figures> figures(std::uint16_t port) const;
    // Waits until the server has closed at least `closed` connections of `port`.
    bool wait_closed(std::uint16_t port, long closed, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // What the process printed so far (for a failure message).
    std::string output() const;

private:
    TempDir dir_{"hv-slow-flood"};
    std::filesystem::path out_;
    std::uint32_t uid_ = 0;
    Child child_;
};

// Runs a command line as uid/gid 65534 when the test runs as root (else as the test's own user).
CommandResult run_command_as_nobody(const std::string& cmd);

}  // namespace hv::test
