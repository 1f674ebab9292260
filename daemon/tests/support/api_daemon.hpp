#pragma once
// The real halvorin-daemon with its HTTP API on a loopback port reserved for the object's life
// (support/net.hpp) and its socket at a known path: as nobody when the test runs as root (else as the test's own user), on a temporary root.
// Killed and cleaned up at destruction.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {

class ApiDaemon {
public:
    struct Options {
        // As nobody when the test runs as root; false keeps the test's own user.
        bool drop_to_nobody = true;
        // The root's /proc is the real one (for routes that read the test's processes).
        bool real_proc = false;
        // With real_proc: the daemon's agent process scan runs. It would see the agent processes
        // of every test on the machine, so it is off unless a test asks for it.
        bool proc_scan = false;
        // Appended to the configuration file after the socket and API settings.
        std::string config;
        // Set in the daemon's environment besides the temporary paths.
        std::map<std::string, std::string> env;
        // The host of `[http_api] bind` (the port is the reserved one); the test connects to
        // 127.0.0.1.
        std::string api_host = "127.0.0.1";
        // Run with the daemon's directory (dir()) just before the daemon is started, e.g. to
        // store what it finds at start-up.
        std::function<void(const std::filesystem::path&)> before_start;
        // RLIMIT_NOFILE (soft, hard) of the daemon; none keeps the test's.
        std::optional<std::pair<rlim_t, rlim_t>> nofile;
    };
    ApiDaemon() : ApiDaemon(Options{}) {}
    explicit ApiDaemon(Options opt);
    ~ApiDaemon();
    ApiDaemon(const ApiDaemon&) = delete;
    ApiDaemon& operator=(const ApiDaemon&) = delete;

    // Waits for "Halvorin Security daemon ready" and "HTTP management API listening" (on the
    // reserved port, by this process) and reads the API token; false when any of them does not
    // come (see log()). Limits here and in wait_log() and ask() are scaled for a busy machine.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Stops the process (with `signal`: SIGINT, then SIGKILL when it has not ended within 10 s)
    // and starts a new one on the same directory, configuration and port; as start().
    bool restart(std::chrono::milliseconds timeout = std::chrono::seconds(30), int signal = SIGINT);

    // Another daemon process on the same directory, configuration and port, beside this one (which
    // is left as it is): for a second start on a running daemon's state.
    std::unique_ptr<DaemonProcess> run_again() const;

    // Stops the daemon with Ctrl-C (SIGINT) and waits for its end; false when it did not end.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The configuration file the daemon reads (a test may rewrite it before a SIGHUP).
    std::filesystem::path config_path() const { return dir_.path() / "daemon.toml"; }

    pid_t pid() const { return process_->pid(); }
    // The daemon's temporary directory: its fixed system paths are below root(), HOME is home().
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The read-only token the daemon wrote beside the full one (empty when there is none).
    std::string read_only_token() const;
    const std::filesystem::path& socket_path() const { return socket_; }
    // Standard output and error so far.
    std::string log() const { return process_->output(); }
    // Bytes of standard output and error so far.
    std::size_t log_bytes() const { return process_->output_bytes(); }
    // True while the process runs; once it has ended, how it ended is in exit_text().
    bool alive() { return process_->alive(); }
    std::string exit_text();
    // VmRSS of the process in KiB, nothing when it cannot be read.
    std::optional<std::uint64_t> rss_kib() const;

    // Headers with the bearer token (and a JSON content type).
    Headers auth_headers() const;
    // One request on a fresh connection with the token (and a JSON content type when there is a
    // body); a failed exchange fails the test.
    HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) const;
    // True once a line holding `text` has been logged, false at the deadline.
    bool wait_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // One request line over the local socket; the whole reply up to the daemon's close.
    std::string ask(std::string_view line, std::chrono::seconds timeout = std::chrono::seconds(10)) const;

    // Sends `lines` (each ended by "\n") to the test feed `socket_name` ("kernel-feed.sock" or
    // "proxy-feed.sock"), ends the writing side and returns the feed's replies, one error line per
    // line it did not queue; empty when all were queued. Fails the test when the feed is absent.
    std::string feed(std::string_view socket_name, std::string_view lines) const;

private:
    TempDir dir_{"hv-daemon-proc"};
    std::filesystem::path socket_;
    ReservedPort reserved_;
    std::uint16_t port_ = reserved_.port();
    DaemonProcess::Options process_options_;
    std::unique_ptr<DaemonProcess> process_;
    std::string token_;
    std::filesystem::path token_path_;
};

}  // namespace hv::test
