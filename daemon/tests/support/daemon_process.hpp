#pragma once
// The real halvorin-daemon started by a test: as nobody when the test runs as root (else as the
// test's own user), on a temporary root and temporary directory, with its HTTP API on a free
// loopback port and its log in a file. Stopped with SIGKILL and cleaned up at destruction.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace hv::test {

class DaemonProcess {
public:
    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits for "Halvorin Security daemon ready" and "HTTP management API listening" and reads the
    // API token; false when any of them does not come (see log()).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::filesystem::path& socket_path() const { return socket_; }
    std::string log() const;
    // True while the process runs; once it has ended, how it ended is in exit_text().
    bool alive();
    std::string exit_text() const;
    // VmRSS of the process in KiB, nothing when it cannot be read.
    std::optional<std::uint64_t> rss_kib() const;

    // Headers with the bearer token (and a JSON content type).
    Headers auth_headers() const;
    // One request line over the local socket; the whole reply up to the daemon's close.
    std::string ask(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::filesystem::path dir_, root_, socket_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string token_;
};

}  // namespace hv::test
