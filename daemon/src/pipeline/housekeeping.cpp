#include "pipeline/housekeeping.hpp"

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analyzer/heuristics.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/slm.hpp"
#include "analyzer/timeline.hpp"
#include "common/agent_detect.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"
#include "containment/containment.hpp"
#include "ebpf_loader/command.hpp"
#include "pipeline/proc_meta.hpp"
#include "pipeline/threats.hpp"
#include "secrets/exfil_indicators.hpp"
#include "session/pid_starts.hpp"
#include "session/store.hpp"

namespace hv::pipeline {

namespace asio = boost::asio;

namespace {

constexpr size_t kHousekeepingCommCap = 4096;

class EngineContainment final : public SessionContainment {
public:
    explicit EngineContainment(std::shared_ptr<containment::ContainmentEngine> engine) : engine_(std::move(engine)) {}
    async::Task<Result<void>> contain_session(std::string session_id, std::string agent_type,
                                              uint32_t root_pid) override {
        co_return co_await engine_->contain_session(std::move(session_id), root_pid, std::move(agent_type));
    }
    async::Task<Result<void>> release_session(std::string session_id) override {
        co_return co_await engine_->release_session(std::move(session_id));
    }

private:
    std::shared_ptr<containment::ContainmentEngine> engine_;
};

time::Timestamp housekeeping_now(const session::Clock& clock) { return clock ? clock() : time::now(); }

bool hk_probe_pid(const PidProbe& probe, uint32_t pid) { return probe ? probe(pid) : reaper_pid_alive(pid); }

// The stored record of each live session, newest first, read one by one: the sessions that
// have ended, however many the store keeps, are not read.
std::vector<session::Session> live_records(const session::SessionStore& sessions) {
    std::vector<session::Session> out;
    for (const auto& l : sessions.live_sessions())
        if (auto s = sessions.get(l.id); s && s->live()) out.push_back(std::move(*s));
    return out;
}

// "[4242, 1]", the debug form of a pid list.
std::string pid_list_text(const std::vector<uint32_t>& pids) {
    std::string out = "[";
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pids[i]);
    }
    out += ']';
    return out;
}

log::Field hk_bare_field(std::string_view key, std::string value) {
    log::Field f(key, std::string_view(value));
    f.text = false;
    return f;
}

std::string hk_two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Sleeps `d` on the task's own executor.
async::Task<void> hk_pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A fixed-period schedule whose first tick is at once; ticks missed by an overrunning pass come
// back to back.
class FixedTicker {
public:
    FixedTicker(async::Executor ex, std::chrono::steady_clock::duration period)
        : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {}
    async::Task<void> tick() {
        timer_.expires_at(next_);
        next_ += period_;
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

std::string read_trimmed_comm(uint32_t pid) {
    auto comm = procfs::read_file(procfs::proc_path(pid, "comm"), kHousekeepingCommCap);
    if (!comm) return {};
    return std::string(utf8::trim_white_space(*comm));
}

async::Task<void> release_then_terminate(session::SessionStore& sessions, SessionContainment* containment,
                                         const std::string& id) {
    if (containment) {
        auto released = co_await containment->release_session(id);
        if (!released) log::warn(kReaperReleaseFailed, {{"session_id", id}, {"err", released.error()}});
    }
    (void)sessions.terminate(id);
}

}  // namespace

std::shared_ptr<SessionContainment> engine_containment(std::shared_ptr<containment::ContainmentEngine> engine) {
    if (!engine) return nullptr;
    return std::make_shared<EngineContainment>(std::move(engine));
}

bool reaper_pid_alive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// ---------------------------------------------------------------------------------------------
// Session reaper and re-containment

async::Task<void> reap_dead_sessions(session::SessionStore& sessions, SessionContainment* containment,
                                     const ReaperOptions& options) {
    const auto snapshot = live_records(sessions);
    for (const auto& s : snapshot) {
        // The live set holds every registered pid, the stored list only the newest of them.
        std::vector<uint32_t> pids = sessions.live_pids(s.id);
        if (pids.empty()) pids = s.pids;
        if (pids.empty()) continue;
        const int64_t age_secs =
            std::chrono::duration_cast<std::chrono::seconds>(housekeeping_now(options.clock) - s.start_time).count();
        // Each pid probed once: a live one keeps the session, and the dead ones then go.
        bool any_alive = false;
        std::vector<uint32_t> dead;
        for (uint32_t pid : pids) {
            if (hk_probe_pid(options.pid_alive, pid))
                any_alive = true;
            else
                dead.push_back(pid);
        }
        if (any_alive) {
            // With their start times: a session keeps the processes it has, not those it had.
            const auto gone = sessions.forget_pids(s.id, std::move(dead));
            if (!gone.empty()) session::forget_pid_starts(s.id, gone);
            continue;
        }
        if (age_secs < options.min_age_secs) continue;
        log::info(kReaperTerminating,
                  {{"session_id", s.id}, hk_bare_field("pids", pid_list_text(s.pids)), {"age_secs", age_secs}});
        co_await release_then_terminate(sessions, containment, s.id);
    }
}

async::Task<void> run_session_reaper(std::shared_ptr<session::SessionStore> sessions,
                                     std::shared_ptr<SessionContainment> containment, ReaperOptions options) {
    for (;;) {
        co_await hk_pause(options.pause);
        co_await reap_dead_sessions(*sessions, containment.get(), options);
    }
}

async::Task<void> recontain_live_sessions(session::SessionStore& sessions, SessionContainment& containment,
                                          const RecontainOptions& options) {
    const auto snapshot = live_records(sessions);
    for (const auto& s : snapshot) {
        const std::string type = s.agent_type.display();
        for (uint32_t pid : s.pids) {
            if (!hk_probe_pid(options.pid_alive, pid)) continue;
            auto r = co_await containment.contain_session(s.id, type, pid);
            if (!r) log::warn(kRecontainFailed, {{"session_id", s.id}, {"pid", pid}, {"err", r.error()}});
        }
    }
    if (!snapshot.empty()) log::info(kRecontained, {{"count", snapshot.size()}});
}

async::Task<void> run_recontain(std::shared_ptr<session::SessionStore> sessions,
                                std::shared_ptr<SessionContainment> containment, bool containment_enabled,
                                RecontainOptions options) {
    if (!containment_enabled || !containment) co_return;
    co_await hk_pause(options.delay);
    co_await recontain_live_sessions(*sessions, *containment, options);
}

// ---------------------------------------------------------------------------------------------
// Agent process scan

namespace scan {

std::optional<uint32_t> parent_pid(uint32_t pid) { return parent_pid_of(pid); }

namespace {

bool proc_entry_exists(const std::string& proc_root, uint32_t pid) {
    std::string p = proc_root;
    p += '/';
    p += std::to_string(pid);
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The listing of /proc, read at once so that no directory handle is held across a wait.
std::optional<std::vector<uint32_t>> list_proc_pids(const std::string& proc_root) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return std::nullopt;
    std::vector<uint32_t> pids;
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (!ent) break;
        const std::string_view name(ent->d_name);
        if (!utf8::is_valid(name)) continue;
        if (auto pid = parse_u32(name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

}  // namespace

async::Task<void> reconcile(session::SessionStore& sessions, analyzer::ObserverEngine* observer,
                            SessionContainment* containment, const AgentCallback& on_agent, const Options& options) {
    const std::string proc_root = paths::sys("/proc").string();
    auto pids = list_proc_pids(proc_root);
    if (!pids) co_return;
    const time::Timestamp now = housekeeping_now(options.clock);
    // The pids of sessions terminated at most 14 whole seconds before `now` (or later than it).
    const auto recent = sessions.pids_ended_since(now - std::chrono::seconds(kRecentlyTerminatedSecs + 1) +
                                                  std::chrono::nanoseconds(1));

    for (uint32_t pid : *pids) {
        const std::string name = read_trimmed_comm(pid);
        const auto cls = agent_detect::detect_agent_for_pid(pid, name);
        if (!cls || *cls == agent_detect::kCustom) continue;
        if (on_agent) on_agent(pid);
        if (auto ppid = parent_pid(pid)) {
            const std::string parent_name = read_trimmed_comm(*ppid);
            if (agent_detect::detect_agent_for_pid(*ppid, parent_name)) continue;
        }
        if (sessions.find_by_pid(pid)) continue;
        if (recent.contains(pid)) continue;

        const std::string class_text(*cls);
        const std::string id = std::string(kAutoSessionPrefix) + class_text + "-" + std::to_string(pid);
        auto s = session::Session::make(id, session::AgentType::from_class(class_text), class_text, {}, std::nullopt,
                                        options.clock);
        s.state = session::SessionState::Active;
        s.pids = {pid};
        // A stored session is never replaced: a live one of the id is this process's already, an
        // ended one keeps its record and the new session takes the next free suffix.
        auto stored = sessions.create_if_absent(std::move(s));
        // A failed write is the store's to report; the session is announced all the same.
        session::CreateOutcome outcome = stored ? std::move(*stored) : session::CreateOutcome{id, true};
        if (!outcome.created) continue;
        (void)session::register_session_pid(sessions, outcome.id, pid);
        if (observer) observer->assign_policy(outcome.id, class_text, {});
        log::info(kScanRegistered, {{"session_id", outcome.id}, {"pid", pid}, {"agent", class_text}});
    }

    for (const auto& s : live_records(sessions)) {
        if (!s.id.starts_with(kAutoSessionPrefix)) continue;
        bool present = false;
        for (uint32_t pid : s.pids) {
            if (proc_entry_exists(proc_root, pid)) {
                present = true;
                break;
            }
        }
        if (present) continue;
        co_await release_then_terminate(sessions, containment, s.id);
    }
}

AgentCallback track_agent_callback(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot) {
    return [slot = std::move(slot)](uint32_t pid) {
        if (slot) (void)slot->try_offer(ebpf_loader::EbpfCommand::TrackAgentPid{pid});
    };
}

}  // namespace scan

ProcScanOptions proc_scan_options_from_env() {
    ProcScanOptions options;
    if (!paths::test_root()) return options;
    const char* v = std::getenv("HALVORIN_TEST_PROC_SCAN_MS");
    if (!v) return options;
    if (auto ms = parse_u32(v)) options.period = std::chrono::milliseconds(*ms);
    return options;
}

async::Task<void> run_proc_scan(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                std::shared_ptr<session::SessionStore> sessions,
                                std::shared_ptr<analyzer::ObserverEngine> observer,
                                std::shared_ptr<SessionContainment> containment, ProcScanOptions options) {
    if (options.period.count() <= 0) co_return;
    const auto on_agent = scan::track_agent_callback(std::move(slot));
    FixedTicker ticker(co_await asio::this_coro::executor, options.period);
    for (;;) {
        co_await ticker.tick();
        co_await scan::reconcile(*sessions, observer.get(), containment.get(), on_agent, options.scan);
    }
}

// ---------------------------------------------------------------------------------------------
// Exfiltration scoring

void score_exfiltration(secrets::ExfilIndicators& tracker, session::SessionStore& sessions, const ThreatSinks& sinks,
                        std::chrono::steady_clock::time_point now) {
    tracker.prune_stale(secrets::kExfilIdleLimit, now);
    for (uint32_t pid : tracker.tracked_pids()) {
        // Scored first: only a pid that alerts costs a process-name lookup.
        auto entry = tracker.get(pid);
        if (!entry) continue;
        if (secrets::exfil_confidence(entry->sensitive_reads, entry->archive_ops, entry->network_sends,
                                      entry->high_entropy_sends) < secrets::kExfilAlertThreshold)
            continue;
        auto comm = proc_meta(pid).comm;
        std::string process = comm ? std::move(*comm) : "pid:" + std::to_string(pid);
        auto alert = secrets::exfil_alert_of(*entry, std::move(process));
        if (!alert) continue;
        log::warn(kExfilDetected, {{"pid", pid},
                                   {"process", alert->process},
                                   hk_bare_field("confidence", hk_two_decimals(alert->confidence)),
                                   {"indicators", alert->indicators},
                                   {"action", alert->recommended_action}});
        ExfilThreat threat;
        threat.pid = pid;
        threat.process = std::move(alert->process);
        threat.confidence = alert->confidence;
        threat.indicators = std::move(alert->indicators);
        threat.recommended_action = std::move(alert->recommended_action);
        if (auto s = sessions.find_by_pid(pid)) threat.session_id = std::move(s->id);
        send_data_exfiltration(sinks, threat);
    }
}

async::Task<void> run_exfil_scoring(std::shared_ptr<secrets::ExfilIndicators> tracker,
                                    std::shared_ptr<session::SessionStore> sessions, ThreatSinks sinks,
                                    ExfilOptions options) {
    FixedTicker ticker(co_await asio::this_coro::executor, options.period);
    for (;;) {
        co_await ticker.tick();
        score_exfiltration(*tracker, *sessions, sinks, options.now ? options.now() : std::chrono::steady_clock::now());
    }
}

// ---------------------------------------------------------------------------------------------
// Graph judgment and timeline prune

GraphJudge slm_graph_judge(std::shared_ptr<analyzer::SlmAnalyzer> slm) {
    return [slm = std::move(slm)](const analyzer::ProvenanceGraph& graph, uint32_t score) -> async::Task<void> {
        // The judge logs and acts on its own verdict; this task drops it.
        (void)co_await slm->analyze_graph(graph, nullptr, score);
    };
}

async::Task<void> judge_session_graphs(session::SessionStore& sessions, const analyzer::Timeline& timeline,
                                       const GraphJudge& judge) {
    const auto snapshot = live_records(sessions);
    for (const auto& s : snapshot) {
        if (s.pids.empty()) continue;
        const auto events = timeline.recent_for_pids(s.pids, kGraphWindowSecs);
        if (events.size() < 2) continue;
        const auto graph = analyzer::ProvenanceGraph::from_events(events, kGraphMaxEvents);
        if (graph.node_count() < 2) continue;
        const uint32_t score = analyzer::heuristics::score(events).score;
        co_await judge(graph, score);
    }
}

async::Task<void> run_graph_judge(std::shared_ptr<session::SessionStore> sessions,
                                  std::shared_ptr<analyzer::Timeline> timeline, GraphJudge judge,
                                  std::chrono::milliseconds period) {
    FixedTicker ticker(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await ticker.tick();
        co_await judge_session_graphs(*sessions, *timeline, judge);
    }
}

bool memory_return_pass(std::size_t above) {
    const struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks <= above) return false;
    return ::malloc_trim(0) == 1;
}

async::Task<void> run_memory_return(std::chrono::milliseconds period, std::size_t above) {
    FixedTicker ticker(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await ticker.tick();
        memory_return_pass(above);
    }
}

async::Task<void> run_timeline_prune(TimelinePrune prune, std::chrono::milliseconds period) {
    FixedTicker ticker(co_await asio::this_coro::executor, period);
    co_await ticker.tick();  // the first tick is at once; start-up has just pruned
    for (;;) {
        co_await ticker.tick();
        if (auto r = prune(); !r) log::warn(kPeriodicPruneFailed, {{"err", r.error()}});
    }
}

}  // namespace hv::pipeline
