#pragma once
// Child processes for tests: spawned commands, the real daemon binary on temporary paths, and
// small helpers around process ends. Every child is killed and reaped when its object goes.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net.hpp"

namespace hv::test {

// A child process started with posix_spawnp; killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int stdout_fd = -1) { start(argv, stdout_fd); }
    ~Child() { stop(); }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept;

    void start(const std::vector<std::string>& argv, int stdout_fd = -1);
    pid_t pid() const { return pid_; }
    uint32_t upid() const { return static_cast<uint32_t>(pid_); }
    // Waits for the child's end (at most `timeout`); the raw wait status, or none.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True while the child has not ended (it is not reaped here).
    bool running() const;
    void stop();

private:
    pid_t pid_ = -1;
};

// A process started as `uid` (gid `uid`, no supplementary groups) in a process group of its own,
// with PATH=/usr/bin:/bin, HOME=/ and LANG=C.UTF-8 besides `env`, standard input empty and its
// output discarded unless `out` names a file (made for the uid). It and its group are killed with
// SIGKILL and reaped when the object goes, and it dies with the thread that started it.
class UserProcess {
public:
    UserProcess(uid_t uid, const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& out = std::nullopt,
                const std::vector<std::string>& env = {});
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }
    bool running() const;
    void stop();

private:
    pid_t pid_ = -1;
};

// True when a pid has gone (no process, or a zombie), polling up to `timeout`; reaps it when it
// became the test's child.
bool wait_gone(uint32_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The python3 interpreter to run.
std::string python3();

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a shell command line built by the test itself (fixed words and temporary paths).
CommandResult run_command(const std::string& cmd);

struct ProgramResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with an argument vector (no shell), its standard input empty, and captures its
// standard output and error apart. `env` entries "NAME=value" replace or add variables of the
// test's own environment; an entry "NAME" alone removes that variable.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

struct QuietRun {
    int status = -1;       // exit status, or -1 when the program did not start or exit normally
    double seconds = 0;    // wall time from the spawn to the exit
    long max_rss_kib = 0;  // the child's peak resident size (it counts what the child shared with
                           // this process before its exec: an upper bound)
};

// Runs a program (searched on this process's PATH) with exactly the environment `env`, standard
// input empty and its output on /dev/null; for benchmarks that time whole commands.
QuietRun run_to_null(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// build/bin/hv.
std::filesystem::path hv_binary();

// Runs `fn` in a forked child that has dropped to uid/gid 65534; its return value is the exit
// code (-1 when it could not run, 200 when the drop failed).
int run_as_nobody(const std::function<int()>& fn);

// For a forked child of a test that runs as root: drops the supplementary groups, then takes
// gid and uid 65534 (in that order, so that none of root's is kept); false when a step failed.
bool become_nobody();

// Runs the current test again in a child of its own, as nobody (uid/gid 65534), with a TMPDIR
// that nobody owns and HV_TEST_AS_NOBODY=1 in its environment: for a test that must hold for an
// unprivileged daemon as well as for root. Needs root; the child's exit status (0: passed) and
// its output.
ProgramResult rerun_test_as_nobody();
// True in the child of rerun_test_as_nobody().
bool running_as_nobody_rerun();

// build/bin/halvorin-daemon.
std::filesystem::path daemon_binary();

// The real daemon binary started in `dir` with PATH=/usr/bin:/bin and the given environment only
// (and, unless given, HALVORIN_GATEWAY_ADDR on a loopback port reserved for the object's life, so
// that daemons of parallel tests do not race for the gateway's port).
// Its standard output and error are drained by a thread each (so the daemon never blocks on a
// full pipe) and kept for the test to read.
class DaemonProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;
        bool drop_to_nobody = false;  // when the test runs as root: uid/gid 65534
        // RLIMIT_NOFILE (soft, hard) of the daemon, as `ulimit -n` sets it; none keeps the test's.
        std::optional<std::pair<rlim_t, rlim_t>> nofile;
    };
    // An environment that keeps every path of the daemon under `dir`: TMPDIR, HOME (dir/home),
    // HALVORIN_TEST_ROOT (dir/root) and HALVORIN_CONFIG.
    static std::map<std::string, std::string> env_under(const std::filesystem::path& dir,
                                                        const std::filesystem::path& config);

    DaemonProcess(const std::filesystem::path& dir, Options opt);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The complete lines of standard output so far.
    std::vector<std::string> lines() const;
    // Standard output and standard error so far, as written.
    std::string output() const;
    // How many bytes of it.
    std::size_t output_bytes() const;
    // The first output line that contains `text`, waiting up to `limit` (scaled for a busy
    // machine); none at the deadline or when standard output ended without it.
    std::optional<std::string> wait_for(const std::string& text,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits for the process to end; its wait status, or none at the deadline. Its output is read
    // to the end first.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool alive();
    // Standard error, read to its end (bounded wait) when the process has ended.
    std::string stderr_text();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool ended = false;
        std::thread reader;
    };
    void drain(Stream& s);
    void wait_ended(std::chrono::milliseconds limit);

    std::optional<ReservedPort> gateway_port_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Stream out_, err_;
};

}  // namespace hv::test
