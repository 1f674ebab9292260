#pragma once
// The daemon's periodic housekeeping: the session reaper, the one re-containment after start,
// the agent process scan, the exfiltration scoring, the graph judgment of live sessions and the
// timeline prune. Each task is one pass function (what tests and benchmarks call) and a loop
// that runs it on its timer. Periods and clocks are injectable; the defaults are the daemon's.
//
// Fixed-period loops (scan, exfiltration, graph, prune) keep their schedule: a pass that overruns
// is followed at once by the ticks it missed. The reaper instead pauses afresh after each pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "session/session.hpp"

namespace hv::session {
class SessionStore;
}
namespace hv::containment {
class ContainmentEngine;
}
namespace hv::analyzer {
class ObserverEngine;
class ProvenanceGraph;
class SlmAnalyzer;
class Timeline;
}  // namespace hv::analyzer
namespace hv::ebpf_loader {
class EbpfCommandSlot;
}
namespace hv::secrets {
class ExfilIndicators;
}

namespace hv::pipeline {

struct ThreatSinks;

inline constexpr std::string_view kReaperTerminating = "Session reaper: all PIDs dead, terminating session";
inline constexpr std::string_view kReaperReleaseFailed = "Failed to release containment for dead session";
inline constexpr std::string_view kRecontainFailed = "Failed to re-contain existing session on startup";
inline constexpr std::string_view kRecontained = "Re-applied containment for pre-existing active sessions";
inline constexpr std::string_view kScanRegistered = "Registered session from running agent process (/proc scan)";
inline constexpr std::string_view kExfilDetected = "Data exfiltration behavior detected";
inline constexpr std::string_view kPeriodicPruneFailed = "Periodic timeline prune failed";

inline constexpr std::chrono::milliseconds kReaperPause{5000};
inline constexpr int64_t kReaperMinAgeSecs = 30;
inline constexpr std::chrono::milliseconds kRecontainDelay{500};
inline constexpr std::chrono::milliseconds kProcScanPeriod{4000};
inline constexpr int64_t kRecentlyTerminatedSecs = 14;
inline constexpr std::chrono::milliseconds kExfilPeriod{10000};
inline constexpr std::chrono::milliseconds kGraphPeriod{30000};
inline constexpr uint64_t kGraphWindowSecs = 120;
inline constexpr size_t kGraphMaxEvents = 60;
inline constexpr std::chrono::milliseconds kTimelinePrunePeriod{300000};
inline constexpr std::string_view kAutoSessionPrefix = "auto-";
inline constexpr std::chrono::milliseconds kMemoryReturnPeriod{2000};
inline constexpr std::size_t kMemoryReturnAbove = std::size_t{16} << 20;

// What the reaper, the re-containment and the scan need of session containment.
class SessionContainment {
public:
    virtual ~SessionContainment() = default;
    // Succeeds without change for a session that is contained already.
    virtual async::Task<Result<void>> contain_session(std::string session_id, std::string agent_type,
                                                      uint32_t root_pid) = 0;
    // Fails only for an id the engine refuses as unsafe.
    virtual async::Task<Result<void>> release_session(std::string session_id) = 0;
};
// The daemon's containment engine behind that interface (none when `engine` is null).
std::shared_ptr<SessionContainment> engine_containment(std::shared_ptr<containment::ContainmentEngine> engine);

// The housekeeping rule of liveness: `kill(pid, 0)` succeeded. Any failure is dead, a refusal for
// lack of permission too (unlike session::pid_alive, which the session store's expiry uses).
// Pids that kill() would take for a process group (0, above the largest pid_t) are dead.
bool reaper_pid_alive(uint32_t pid);

using PidProbe = std::function<bool(uint32_t)>;

// ---------------------------------------------------------------------------------------------
// Session reaper and re-containment

struct ReaperOptions {
    std::chrono::milliseconds pause = kReaperPause;
    int64_t min_age_secs = kReaperMinAgeSecs;
    session::Clock clock;  // default: the system clock
    PidProbe pid_alive;    // default: reaper_pid_alive
};

// One pass: every live session with pids, at least 30 s old and without a live pid is logged,
// released (a failure only WARNs) and terminated, one after another.
async::Task<void> reap_dead_sessions(session::SessionStore& sessions, SessionContainment* containment,
                                     const ReaperOptions& options);
// Forever: pause, pass, pause, ...
async::Task<void> run_session_reaper(std::shared_ptr<session::SessionStore> sessions,
                                     std::shared_ptr<SessionContainment> containment, ReaperOptions options);

struct RecontainOptions {
    std::chrono::milliseconds delay = kRecontainDelay;
    PidProbe pid_alive;  // default: reaper_pid_alive
};
// One pass: contains every live session again with its live pids in order (the first that
// succeeds is the root), then INFO "Re-applied containment ..." with `count` = live sessions,
// when there are any.
async::Task<void> recontain_live_sessions(session::SessionStore& sessions, SessionContainment& containment,
                                          const RecontainOptions& options);
// Once, after the delay, and only when containment is enabled.
async::Task<void> run_recontain(std::shared_ptr<session::SessionStore> sessions,
                                std::shared_ptr<SessionContainment> containment, bool containment_enabled,
                                RecontainOptions options);

// ---------------------------------------------------------------------------------------------
// Agent process scan

namespace scan {

// Called with every agent process found, on every pass.
using AgentCallback = std::function<void(uint32_t pid)>;

struct Options {
    session::Clock clock;  // default: the system clock
};

// The parent pid from the first "PPid:" line of /proc/<pid>/status, or none.
std::optional<uint32_t> parent_pid(uint32_t pid);

// One pass over /proc (through the path seam): announces every agent process, opens an "auto-"
// session for each that has none and is neither the child of an agent nor recently ended, then
// releases and terminates the live "auto-" sessions whose processes are all gone.
async::Task<void> reconcile(session::SessionStore& sessions, analyzer::ObserverEngine* observer,
                            SessionContainment* containment, const AgentCallback& on_agent, const Options& options);

// The task's callback: offers TrackAgentPid to the kernel programs without waiting; a busy or
// empty slot or a full or closed channel drops it silently.
AgentCallback track_agent_callback(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot);

}  // namespace scan

struct ProcScanOptions {
    std::chrono::milliseconds period = kProcScanPeriod;  // zero: no scan at all
    scan::Options scan;
};
// The defaults, except that under HALVORIN_TEST_ROOT the variable HALVORIN_TEST_PROC_SCAN_MS
// (whole milliseconds, 0 for none) sets the period: tests that show the daemon the machine's real
// /proc keep other test runs' agent processes out of it.
ProcScanOptions proc_scan_options_from_env();
async::Task<void> run_proc_scan(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                std::shared_ptr<session::SessionStore> sessions,
                                std::shared_ptr<analyzer::ObserverEngine> observer,
                                std::shared_ptr<SessionContainment> containment, ProcScanOptions options);

// ---------------------------------------------------------------------------------------------
// Exfiltration scoring

// One pass at monotonic time `now`: prunes entries 300 s quiet, then for each tracked pid at or
// above the alert threshold WARN "Data exfiltration behavior detected" and the
// "data_exfiltration" threat (socket, then SIEM queue). The tracker lock is never held while
// logging, looking up sessions or sending.
void score_exfiltration(secrets::ExfilIndicators& tracker, session::SessionStore& sessions, const ThreatSinks& sinks,
                        std::chrono::steady_clock::time_point now);

struct ExfilOptions {
    std::chrono::milliseconds period = kExfilPeriod;
    std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
};
async::Task<void> run_exfil_scoring(std::shared_ptr<secrets::ExfilIndicators> tracker,
                                    std::shared_ptr<session::SessionStore> sessions, ThreatSinks sinks,
                                    ExfilOptions options);

// ---------------------------------------------------------------------------------------------
// Graph judgment and timeline prune

// Judges one session's graph with the heuristic score of the whole window; awaited.
using GraphJudge = std::function<async::Task<void>(const analyzer::ProvenanceGraph& graph, uint32_t score)>;
GraphJudge slm_graph_judge(std::shared_ptr<analyzer::SlmAnalyzer> slm);

// One pass: each live session with pids, at least 2 events in the last 120 s and a graph of at
// least 2 nodes is judged, in turn.
async::Task<void> judge_session_graphs(session::SessionStore& sessions, const analyzer::Timeline& timeline,
                                       const GraphJudge& judge);
async::Task<void> run_graph_judge(std::shared_ptr<session::SessionStore> sessions,
                                  std::shared_ptr<analyzer::Timeline> timeline, GraphJudge judge,
                                  std::chrono::milliseconds period = kGraphPeriod);

// Prunes on every tick but the first (start-up has just pruned); a failure WARNs "Periodic
// timeline prune failed" with `err` and the next tick tries again.
using TimelinePrune = std::function<Result<void>()>;
async::Task<void> run_timeline_prune(TimelinePrune prune, std::chrono::milliseconds period = kTimelinePrunePeriod);

// Hands the heap's free pages back to the system once more than `above` bytes of it are free:
// what a burst of work freed stays mapped otherwise, and the daemon's size would keep the
// high-water mark of every flood. True when pages were returned.
bool memory_return_pass(std::size_t above = kMemoryReturnAbove);
async::Task<void> run_memory_return(std::chrono::milliseconds period = kMemoryReturnPeriod,
                                    std::size_t above = kMemoryReturnAbove);

}  // namespace hv::pipeline
