#pragma once
// The siege: the real daemon as root in a network and mount namespace of its own, attackers of
// other uids, and a watch that holds the daemon's promises while an attack runs.
//
//   int main(int argc, char** argv) { hv::test::siege::isolate(argc, argv); ... RUN_ALL_TESTS(); }
//
//   siege::Daemon d;                       // started, with its feeds, socket, API and gateway
//   siege::Siege s(d);                     // canary, subscriber, probes
//   const double r = s.allowed_rate();     // the loop's allowed rate R on this machine
//   s.run([&](siege::Siege& s) {           // the attack (at most 20 s), watched every 100 ms
//       s.feed_paced(lines, r / 4);
//   });                                    // then 10 s more of the watch, and the recovery
//
// While the attack runs and for 10 s after it: the canary (a process of a third uid that the feed
// names "codex") sends one kernel-feed event every 100 ms and each must reach a socket subscriber
// within 2 s; GET /api/v1/health as root and as the canary's uid and the socket's get_status answer
// within 2 s, every 250 ms; the daemon's RSS, descriptors, threads and state directories stay in
// their budgets. Within 30 s of the attack's end RSS, descriptors and the canary's latency are back
// near where they were. A breach fails the test with the invariant, the figure and the moment.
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
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/tmpfs.hpp"
#include "support/users.hpp"

namespace hv::test::siege {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The attackers' uids and the canary's (support/users.hpp): none of them has an account, and
// none is the daemon's.
inline constexpr uid_t kNobody = kNobodyUid;
using test::kSecondUid;
inline constexpr uid_t kCanaryUid = kBystanderUid;

// To be called first in main(), before any thread exists. As root, the rest of the program runs in
// a child with a network namespace (loopback up) and a mount namespace (every mount private) of
// its own, in a cgroup v2 group of its own where one can be made; this process only waits for it
// and then kills whatever is left in the group (or, without one, every descendant), so that no
// daemon, attacker, mount or namespace outlives the run, however it ends. Groups that an earlier
// run left behind (its supervisor killed) are emptied and removed first. Not as root, or when
// listing the tests, it does nothing (the tests then skip).
void isolate(int argc, char** argv);
// True in the isolated child.
bool isolated();
// Why a siege test cannot run here (not root, not isolated), or none.
std::optional<std::string> cannot_run();

// The base of a siege case's suite: the case skips where a siege cannot run.
class Case : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = cannot_run()) GTEST_SKIP() << *why;
    }
};

struct DaemonSetup {
    // As nobody (uid 65534) instead of root.
    bool as_nobody = false;
    // The forward inspection proxy instead of the gateway on the gateway's address.
    bool forward_proxy = false;
    // The TLS-capture object as built (loaded 3 s after start).
    bool tls_capture = false;
    // The daemon's RLIMIT_NOFILE (soft, hard), as `ulimit -n` sets it; none keeps the test's.
    std::optional<std::pair<rlim_t, rlim_t>> nofile;
    // The state directory (root/var/lib/halvorin) on a tmpfs of this size.
    std::optional<std::uint64_t> state_tmpfs_bytes;
    // That tmpfs filled (SmallTmpfs::fill) before the first start.
    bool state_full_at_start = false;
    // The constructor starts the daemon and returns at once, without waiting for it to come up
    // (ok() stays false): for starts that must not come up as usual. The case reads the log.
    bool no_wait = false;
    // Appended to the configuration file.
    std::string config;
    std::map<std::string, std::string> env;
    // Run with the daemon's test root before the start (homes, files).
    std::function<void(const fs::path& root)> before_start;
};

// The real daemon for a siege: HTTP API, socket, kernel and proxy feeds, and the gateway (or the
// forward proxy) on ports of this namespace. Started by the constructor (ok() says whether it
// came up; log() says why not).
class Daemon {
public:
    explicit Daemon(DaemonSetup setup = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool ok() const { return ok_; }
    ApiDaemon& api() { return *api_; }
    const ApiDaemon& api() const { return *api_; }
    pid_t pid() const { return api_->pid(); }
    std::uint16_t api_port() const { return api_->port(); }
    // The gateway's port, or the forward proxy's.
    std::uint16_t gateway_port() const { return gateway_.port(); }
    const fs::path& socket_path() const { return api_->socket_path(); }
    fs::path root() const { return api_->root(); }
    fs::path feed_path(std::string_view name = "kernel-feed.sock") const { return root() / std::string(name); }
    // The directories whose growth counts against the disk budget (stores, audit, logs).
    std::vector<fs::path> state_dirs() const;
    // The state tmpfs, when there is one.
    SmallTmpfs* state_tmpfs() { return tmpfs_.get(); }
    std::string log() const { return api_->log(); }
    // Bytes the daemon has written to its standard output and error so far.
    std::size_t log_bytes() const { return api_->log_bytes(); }
    // SIGKILL, then a start on the same state; false when it does not come up.
    bool kill_and_restart();
    // Ctrl-C and the wait for the end, then `meanwhile` with root() (to change the state while no
    // daemon runs), then a start on the same state; false when it does not come up.
    bool stop_and_restart(const std::function<void(const fs::path& root)>& meanwhile);
    // A second daemon process on this one's state and configuration, beside it.
    std::unique_ptr<DaemonProcess> run_again() const { return api_->run_again(); }

private:
    bool wait_ready();

    DaemonSetup setup_;
    ReservedPort gateway_;
    std::unique_ptr<SmallTmpfs> tmpfs_;
    std::unique_ptr<ApiDaemon> api_;
    bool ok_ = false;
};

// Feed lines the cases build (one kernel-feed message each, ended by "\n"). `type` is the kernel
// record type (1 open, 5 write, 10 exec, 20 connect, ...). The texts go in as they are: they must
// need no JSON escape.
std::string feed_line(std::string_view process, std::uint32_t pid, std::uint32_t uid, std::uint32_t type,
                      std::string_view path, bool blocked = false);
std::string connect_line(std::string_view process, std::uint32_t pid, std::uint32_t uid, std::string_view ip,
                         std::uint16_t port, bool blocked);
// The i-th of 2^24 distinct addresses in 10.0.0.0/8.
std::string nth_ip(std::uint32_t i);

// One connection to a test feed. Lines the feed refuses are answered by an error line each, which
// a reader counts.
class FeedWriter {
public:
    explicit FeedWriter(const fs::path& socket);
    ~FeedWriter();
    FeedWriter(const FeedWriter&) = delete;
    FeedWriter& operator=(const FeedWriter&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes the bytes whole; false when the feed has gone.
    bool send(std::string_view bytes);
    // Writes `lines` (each ended by "\n") at `per_second` lines a second, in steps of 10 ms.
    bool send_paced(const std::vector<std::string>& lines, double per_second);
    // Writes line_of(0), line_of(1), ... as fast as the feed takes them, for `span`: how many.
    std::uint64_t flood(const std::function<std::string(std::uint64_t)>& line_of, std::chrono::milliseconds span);
    // Lines refused so far (error replies), and the text of the first.
    std::uint64_t refused() const { return refused_.load(); }
    std::string first_refusal() const;

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> refused_{0};
    mutable std::mutex mu_;
    std::string first_refusal_;
    std::thread reader_;
};

// The invariants' bounds.
struct Budgets {
    std::chrono::milliseconds canary_latency = 2s;
    std::chrono::milliseconds reach_latency = 2s;
    std::uint64_t rss_extra = 128ull << 20;
    double fd_share = 0.5;  // of the soft RLIMIT_NOFILE
    int threads_extra = 16;
    std::uint64_t disk_extra = 64ull << 20;
    std::chrono::milliseconds attack_at_most = 20s;
    std::chrono::milliseconds watch_after = 10s;
    std::chrono::milliseconds recovery_within = 30s;
    std::uint64_t recovery_rss = 32ull << 20;
    int recovery_fds = 8;
    std::chrono::milliseconds recovery_canary = 200ms;
    // For a flood faster than the loop: canary events the feed refuses for a full queue are
    // counted (Figures::canary_refused) instead of failing the watch; every other one must come.
    bool canary_may_be_refused = false;
    // For stores that cannot keep events (a full disk): a canary event the subscriber did not see
    // and its session cannot list counts as one of the broadcast lines the daemon counted as
    // missed, up to their number (Figures::canary_missed_unstored), instead of failing the watch.
    bool canary_may_be_unstored = false;
};

// What the watch saw, for the case's own checks and its figures.
struct Figures {
    std::uint64_t rss_before = 0, rss_peak = 0, rss_end = 0;  // bytes
    int fds_before = 0, fds_peak = 0, fds_end = 0;
    std::uint64_t fd_limit = 0;  // the soft limit at the start
    int threads_before = 0, threads_peak = 0;
    std::uint64_t disk_before = 0, disk_peak = 0;  // bytes of the state directories and the log
    std::uint64_t canary_sent = 0, canary_seen = 0;
    std::uint64_t canary_refused = 0;  // refused by the feed (Budgets::canary_may_be_refused)
    // Not seen by the subscriber, whose broadcast lines were missed, but listed in the canary's session.
    std::uint64_t canary_unbroadcast = 0;
    // Neither seen nor listed, within the broadcast lines missed (Budgets::canary_may_be_unstored).
    std::uint64_t canary_missed_unstored = 0;
    std::chrono::milliseconds canary_worst{0};
    std::uint64_t broadcast_missed = 0;  // lines the daemon said the subscriber lagged by
    std::map<std::string, std::chrono::milliseconds> reach_worst;  // by probe
    std::chrono::milliseconds attack{0};
    std::optional<std::chrono::milliseconds> recovered_after;  // from the attack's end
};

class Siege {
public:
    explicit Siege(Daemon& daemon, Budgets budgets = {});
    ~Siege();
    Siege(const Siege&) = delete;
    Siege& operator=(const Siege&) = delete;

    Daemon& daemon() { return daemon_; }
    const Budgets& budgets() const { return budgets_; }
    // The bounds run() holds, to be set before it (a case's own, once it knows its R).
    Budgets& budgets() { return budgets_; }

    // The attacker's session: a process of uid 65534 that the feed names "claude" (its first
    // events made the session "auto-claude-<pid>").
    std::uint32_t attacker_pid() const { return attacker_.upid(); }
    std::string attacker_session() const { return "auto-claude-" + std::to_string(attacker_pid()); }
    // Feed lines of the attacker's session.
    std::string attacker_line(std::uint32_t type, std::string_view path, bool blocked = false) const;
    std::string attacker_connect(std::string_view ip, std::uint16_t port, bool blocked) const;

    // R: 5,000 allowed events of the attacker's session, sent at once, over the time until the
    // last reaches the subscriber. Measured once and kept.
    double allowed_rate();

    // After the daemon was restarted: a new subscription, canary feed and attack feed.
    void resubscribe();

    // More reach probes: GET /api/v1/health as `uid` (e.g. the attacker's own).
    void reach_as(uid_t uid);
    // A reach probe of the case's own (a gateway request, a new tunnel), run as `uid` in the watch
    // every 250 ms with the same bound; `probe` says why it failed.
    void probe_as(uid_t uid, std::string name, std::function<bool(std::string&)> probe);

    // The attack's feed connection (the kernel feed, opened on first use).
    FeedWriter& feed();
    // Writes the lines through feed() at `per_second`.
    void feed_paced(const std::vector<std::string>& lines, double per_second);

    // Runs `attack` on this thread with the watch on, then watches for budgets().watch_after more
    // and until the daemon has recovered (or budgets().recovery_within has passed). Every breach
    // is a test failure naming the invariant, the figure and the moment. Call once.
    void run(const std::function<void(Siege&)>& attack);
    // Inside an attack: sleeps, the watch going on.
    void hold(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

    // True once a broadcast event with this target has reached the subscriber (waits up to `limit`).
    bool wait_event(const std::string& target, std::chrono::milliseconds limit);
    // When the broadcast event with this target reached the subscriber, if it has.
    std::optional<Clock::time_point> arrival(const std::string& target) const;
    // The daemon's resident size now (0 when its /proc entry cannot be read).
    std::uint64_t daemon_rss() const;
    // Broadcast lines the subscriber has read that hold `text` (kept from the start: events and
    // threats).
    std::vector<std::string> broadcast_with(std::string_view text) const;

    const Figures& figures() const { return figures_; }
    // Prints the figures and records them as test properties.
    void report() const;

private:
    struct Sample;
    struct Breach;
    void subscribe();
    void read_broadcast();
    void canary_loop();
    void probe_loop(std::string name, std::function<bool(std::string&)> probe);
    void sample_loop();
    std::optional<Sample> sample() const;
    void breach(const std::string& invariant, const std::string& figure);
    double since_attack() const;

    Daemon& daemon_;
    Budgets budgets_;
    UserProcess attacker_;
    UserProcess canary_;
    std::unique_ptr<FeedWriter> feed_;
    std::unique_ptr<FeedWriter> canary_feed_;
    std::optional<double> rate_;
    std::vector<uid_t> reach_uids_;
    struct ExtraProbe {
        uid_t uid;
        std::string name;
        std::function<bool(std::string&)> probe;
    };
    std::vector<ExtraProbe> extra_probes_;

    std::unique_ptr<UnixClient> subscriber_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> watching_{false};
    std::vector<std::thread> watchers_;

    mutable std::mutex mu_;
    std::condition_variable seen_cv_;
    std::map<std::string, Clock::time_point> awaited_;  // target -> arrival
    std::vector<std::string> kept_;                     // lines worth keeping (threats, non-canary events)
    std::uint64_t kept_bytes_ = 0;
    std::map<std::uint64_t, Clock::time_point> canary_sent_;
    std::map<std::uint64_t, Clock::time_point> canary_seen_;
    std::uint64_t lagged_ = 0;
    Clock::time_point attack_start_{}, attack_end_{};
    std::vector<Breach> breaches_;
    std::map<std::string, std::uint64_t> breach_counts_;
    Figures figures_;
};

// One request on a fresh connection to 127.0.0.1:`port`: true for any answer below 500 (a 5xx
// counts as an answer only when `any_status`).
bool http_probe(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                std::string& why, bool any_status = false);
// A new tunnel through the forward proxy on `proxy_port` to `host`:`port`: CONNECT, its 200, the
// TLS handshake (nothing verified), then GET `path` through it and its status line.
bool tunnel_probe(std::uint16_t proxy_port, const std::string& host, std::uint16_t port, const std::string& path,
                  std::string& why);
// This thread alone takes `uid` (sockets it then makes are that uid's).
bool thread_becomes(uid_t uid);
// GET /api/v1/audit as the daemon answers it now: every entry, newest first.
std::string audit_body(Daemon& d);
// How many times `needle` occurs in the audit log now.
std::size_t audit_count(Daemon& d, std::string_view needle);
// How many entries of one type ("escalation_requested", ...) the audit log holds now.
std::size_t audit_entries(Daemon& d, std::string_view type);
// What GET /api/v1/audit/verify answers for a whole, unbroken chain.
inline constexpr std::string_view kChainVerified =
    R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})";
// Reads the audit log every 100 ms until `ok` holds for its body, at most `limit`: the entries the
// kernel-event loop hands to the log are stored behind its events, never before a log line of them.
bool wait_audit(Daemon& d, const std::function<bool(const std::string& body)>& ok, std::chrono::milliseconds limit);

// The real `hv` with `args` (after --socket and --api), pointed at the daemon, with its full
// token (HV_API_TOKEN) and HOME the daemon's own.
ProgramResult run_hv(const Daemon& d, const std::vector<std::string>& args);

// The LD_PRELOAD that fakes the wall clock of the daemon under test: the distribution's
// libfaketime (multi-threaded build) behind a shim that keeps timerfd timers real
// (support/faketime/timerfd_passthrough.c); none when libfaketime is not installed.
std::optional<std::string> faketime_preload();

// Lines of `log` that hold `text`.
std::vector<std::string> lines_with(const std::string& log, std::string_view text);
// The value of ` field=` in a log line, none when absent.
std::optional<std::string> field_of(const std::string& line, std::string_view field);
// The sum of the numeric `field` over the lines of `log` that hold `text` (0 when none).
std::uint64_t sum_of(const std::string& log, std::string_view text, std::string_view field);

}  // namespace hv::test::siege
