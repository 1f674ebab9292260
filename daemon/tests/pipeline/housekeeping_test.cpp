// The periodic housekeeping passes on their own: the reaper and re-containment against a store
// and a containment fake that records calls, the process scan over a fake /proc, the
// exfiltration scoring into a real socket subscriber and SIEM receiver, the graph pass with a
// fake judge and the prune loop with a fake prune.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "analyzer/heuristics.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "ebpf_loader/command.hpp"
#include "pipeline/housekeeping.hpp"
#include "pipeline/proc_meta.hpp"
#include "pipeline/threats.hpp"
#include "secrets/dlp.hpp"
#include "secrets/exfil_indicators.hpp"
#include "session/store.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "pipeline_fixture.hpp"

namespace hv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::SessionContainment;
using session::Session;
using session::SessionState;
using session::SessionStore;

// Runs a task to its end on a context of its own.
void hk_run(async::Task<void> task) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Runs a never-ending task until `done` holds (checked after each handler) or the deadline.
template <class Pred>
void hk_run_until(async::Task<void> task, Pred done, std::chrono::milliseconds limit = 10s) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), [](std::exception_ptr) {});
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
}

class RecordingContainment final : public SessionContainment {
public:
    explicit RecordingContainment(SessionStore* store = nullptr) : store_(store) {}

    async::Task<Result<void>> contain_session(std::string id, std::string type, uint32_t pid) override {
        std::lock_guard lk(mu);
        calls.push_back("contain " + id + " " + type + " " + std::to_string(pid));
        if (refuse_pids.contains(pid)) co_return fail("cannot contain " + std::to_string(pid));
        co_return Result<void>{};
    }
    async::Task<Result<void>> release_session(std::string id) override {
        std::string entry = "release " + id;
        if (store_) {
            auto s = store_->get(id);
            entry += s && s->live() ? " (live)" : " (ended)";
        }
        std::lock_guard lk(mu);
        calls.push_back(entry);
        if (refuse_release) co_return fail("Refusing to release session with unsafe identifier: \"" + id + "\"");
        co_return Result<void>{};
    }

    std::mutex mu;
    std::vector<std::string> calls;
    std::set<uint32_t> refuse_pids;
    bool refuse_release = false;

private:
    SessionStore* store_;
};

const time::Timestamp kHkNow = time::Timestamp{} + std::chrono::seconds(1'800'000'000);

std::shared_ptr<SessionStore> hk_store() {
    SessionStore::Hooks hooks;
    hooks.clock = [] { return kHkNow; };
    auto s = SessionStore::open_temp(hooks);
    EXPECT_TRUE(s);
    return *s;
}

Session hk_stored(SessionStore& store, std::string id, std::vector<uint32_t> pids, std::chrono::seconds age,
               SessionState state = SessionState::Active) {
    auto s = Session::make(id, session::AgentType::from_class("claude"), "claude", {}, std::nullopt,
                           [age] { return kHkNow - age; });
    s.state = state;
    s.pids = std::move(pids);
    EXPECT_TRUE(store.create(s));
    if (s.pids.size() <= 16)
        for (uint32_t p : s.pids) (void)store.register_pid(s.id, p);
    return s;
}

SessionState hk_state(SessionStore& store, std::string_view id) {
    auto s = store.get(id);
    EXPECT_TRUE(s) << id;
    return s ? s->state : SessionState::Pending;
}

// ---------------------------------------------------------------------------------------------
// Reaper

TEST(HousekeepingReaper, LivenessProbeCountsEveryFailureAsDead) {
    EXPECT_TRUE(pipeline::reaper_pid_alive(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(pipeline::reaper_pid_alive(0));
    EXPECT_FALSE(pipeline::reaper_pid_alive(0xFFFFFFFFu));
    test::Child gone({"true"});
    const uint32_t dead = gone.upid();
    gone.wait_exit();
    EXPECT_FALSE(pipeline::reaper_pid_alive(dead));
    // A process this user may not signal is dead for the reaper, alive for the session store.
    const int rc = test::run_as_nobody([] { return pipeline::reaper_pid_alive(1) ? 1 : session::pid_alive(1) ? 0 : 2; });
    if (rc == -1 || rc == 200) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(rc, 0);
}

TEST(HousekeepingReaper, TerminatesOnlyOldSessionsWhosePidsAreAllDead) {
    auto store = hk_store();
    hk_stored(*store, "dead-old", {7001, 7002}, 60s);
    hk_stored(*store, "dead-young", {7003}, 10s);
    hk_stored(*store, "dead-29s", {7004}, 29s);
    hk_stored(*store, "one-alive", {7005, 7006}, 60s);
    hk_stored(*store, "no-pids", {}, 600s);
    hk_stored(*store, "future", {7007}, -20s);
    hk_stored(*store, "ended", {7008}, 60s, SessionState::Expired);
    hk_stored(*store, "big", std::vector<uint32_t>(10000, 7009), 31s);
    RecordingContainment cont(store.get());
    pipeline::ReaperOptions opt;
    opt.clock = [] { return kHkNow; };
    std::vector<uint32_t> probed;
    opt.pid_alive = [&](uint32_t p) {
        probed.push_back(p);
        return p == 7006;
    };
    log::Capture cap(true);
    hk_run(pipeline::reap_dead_sessions(*store, &cont, opt));

    EXPECT_EQ(hk_state(*store, "dead-old"), SessionState::Terminated);
    EXPECT_EQ(hk_state(*store, "big"), SessionState::Terminated);
    EXPECT_TRUE(store->get("dead-old")->end_time);
    for (const char* kept : {"dead-young", "dead-29s", "one-alive", "no-pids", "future"})
        EXPECT_EQ(hk_state(*store, kept), SessionState::Active) << kept;
    EXPECT_EQ(hk_state(*store, "ended"), SessionState::Expired);
    // Released while still live, then terminated; in snapshot order (newest start first).
    EXPECT_EQ(cont.calls, (std::vector<std::string>{"release big (live)", "release dead-old (live)"}));

    const auto lines = cap.find("Session reaper: all PIDs dead, terminating session");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[1].field("session_id"), "dead-old");
    EXPECT_EQ(*lines[1].field("pids"), "[7001, 7002]");
    EXPECT_EQ(*lines[1].field("age_secs"), "60");
    EXPECT_EQ(*lines[0].field("age_secs"), "31");
    // The probe stops at the first live pid.
    EXPECT_EQ(std::count(probed.begin(), probed.end(), 7006u), 1);
}

TEST(HousekeepingReaper, FailedReleaseOnlyWarnsAndTheSessionStillEnds) {
    auto store = hk_store();
    hk_stored(*store, "s1", {7001}, 45s);
    RecordingContainment cont(store.get());
    cont.refuse_release = true;
    pipeline::ReaperOptions opt;
    opt.clock = [] { return kHkNow; };
    opt.pid_alive = [](uint32_t) { return false; };
    log::Capture cap(true);
    hk_run(pipeline::reap_dead_sessions(*store, &cont, opt));
    EXPECT_EQ(hk_state(*store, "s1"), SessionState::Terminated);
    const auto warn = cap.find("Failed to release containment for dead session");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("session_id"), "s1");
    EXPECT_EQ(*warn[0].field("err"), "Refusing to release session with unsafe identifier: \"s1\"");
}

// ---------------------------------------------------------------------------------------------
// Re-containment

TEST(HousekeepingRecontain, DisabledContainmentNeitherContainsNorLogs) {
    auto store = hk_store();
    hk_stored(*store, "s1", {static_cast<uint32_t>(::getpid())}, 60s);
    auto cont = std::make_shared<RecordingContainment>();
    log::Capture cap(true);
    pipeline::RecontainOptions opt;
    opt.delay = 0ms;
    hk_run(pipeline::run_recontain(store, cont, false, opt));
    EXPECT_TRUE(cont->calls.empty());
    EXPECT_FALSE(cap.contains("Re-applied containment for pre-existing active sessions"));
}

TEST(HousekeepingRecontain, ContainsEachLiveSessionWithItsLivePidsAndCountsLiveSessions) {
    auto store = hk_store();
    hk_stored(*store, "a", {8001}, 30s);
    hk_stored(*store, "b", {8002, 8003, 8004}, 20s);  // 8002 dead, 8003 refused, 8004 contained
    hk_stored(*store, "c", {8005}, 10s);              // nothing running
    hk_stored(*store, "old", {8006}, 40s, SessionState::Terminated);
    auto cont = std::make_shared<RecordingContainment>();
    cont->refuse_pids = {8003};
    pipeline::RecontainOptions opt;
    opt.delay = 0ms;
    opt.pid_alive = [](uint32_t p) { return p == 8001 || p == 8003 || p == 8004 || p == 8006; };
    log::Capture cap(true);
    hk_run(pipeline::run_recontain(store, cont, true, opt));
    EXPECT_EQ(cont->calls, (std::vector<std::string>{"contain b claude 8003", "contain b claude 8004",
                                                     "contain a claude 8001"}));
    const auto warn = cap.find("Failed to re-contain existing session on startup");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("session_id"), "b");
    EXPECT_EQ(*warn[0].field("pid"), "8003");
    EXPECT_EQ(*warn[0].field("err"), "cannot contain 8003");
    const auto done = cap.find("Re-applied containment for pre-existing active sessions");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("count"), "3");

    // No live session: nothing logged.
    auto empty = hk_store();
    log::Capture quiet(true);
    hk_run(pipeline::run_recontain(empty, cont, true, opt));
    EXPECT_FALSE(quiet.contains("Re-applied containment for pre-existing active sessions"));
}

// ---------------------------------------------------------------------------------------------
// Process scan over a fake /proc

class HousekeepingScan : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = hk_store();
        fs::create_directories(root_.root() / "proc");
        opt_.clock = [] { return kHkNow; };
    }
    void pass(SessionContainment* cont = nullptr) {
        hk_run(pipeline::scan::reconcile(*store_, &observer_, cont, [this](uint32_t p) { announced_.push_back(p); },
                                             opt_));
    }

    test::FakeRoot root_;
    std::shared_ptr<SessionStore> store_;
    analyzer::ObserverEngine observer_;
    pipeline::scan::Options opt_;
    std::vector<uint32_t> announced_;
};

TEST_F(HousekeepingScan, RunningAgentGetsOneSessionAndIsAnnouncedEveryPass) {
    root_.process(4242, "claude", 1);
    root_.process(4243, "claude", 4242);  // child of an agent: announced, no session
    root_.process(4244, "cline", 1);      // custom class: ignored
    root_.process(4248, "claude", 4244);  // child of a custom-class agent: announced, no session
    root_.process(4245, "bash", 1);
    root_.file(4245, "cmdline", std::string("/usr/bin/node\0/opt/codex/bin/codex\0", 35));
    root_.process(4246, "\xff\xfe bad\nname", 1);
    fs::create_directories(root_.root() / "proc" / "self");
    fs::create_directories(root_.root() / "proc" / "12ab");
    fs::create_directories(root_.root() / "proc" / "\xff\xfe");
    fs::create_directories(root_.root() / "proc" / "4247");  // vanished: no files left
    log::Capture cap(true);
    pass();
    pass();

    const auto s = store_->get("auto-claude-4242");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, SessionState::Active);
    EXPECT_EQ(s->actor, "claude");
    EXPECT_EQ(s->pids, std::vector<uint32_t>{4242});
    EXPECT_EQ(s->agent_type.display(), "claude");
    EXPECT_TRUE(s->declared_scope.empty());
    EXPECT_TRUE(store_->get("auto-codex-4245"));
    EXPECT_FALSE(store_->get("auto-claude-4243"));
    EXPECT_FALSE(store_->find_by_pid(4248));
    EXPECT_FALSE(store_->find_by_pid(4244));
    EXPECT_EQ(store_->find_by_pid(4242)->id, "auto-claude-4242");
    EXPECT_TRUE(observer_.get_policy("auto-claude-4242"));

    std::multiset<uint32_t> ann(announced_.begin(), announced_.end());
    EXPECT_EQ(ann, (std::multiset<uint32_t>{4242, 4242, 4243, 4243, 4245, 4245, 4248, 4248}));
    const auto info = cap.find("Registered session from running agent process (/proc scan)");
    ASSERT_EQ(info.size(), 2u);
    for (const auto& r : info) {
        if (*r.field("pid") != "4242") continue;
        EXPECT_EQ(*r.field("session_id"), "auto-claude-4242");
        EXPECT_EQ(*r.field("agent"), "claude");
    }
}

TEST_F(HousekeepingScan, EndedSessionKeepsItsRecordAndBlocksReRegistrationFor14Seconds) {
    root_.process(4242, "claude", 1);
    struct Case {
        std::chrono::milliseconds ended_ago;
        SessionState state;
        bool registered;
    };
    for (const Case c : {Case{20s, SessionState::Terminated, true}, Case{15s, SessionState::Terminated, true},
                         Case{14'999ms, SessionState::Terminated, false}, Case{14s, SessionState::Terminated, false},
                         Case{5s, SessionState::Terminated, false},
                         Case{-30s, SessionState::Terminated, false}, Case{5s, SessionState::Expired, true}}) {
        store_ = hk_store();
        auto old = Session::make("auto-claude-4242", session::AgentType::from_class("claude"), "claude", {},
                                 std::nullopt, [] { return kHkNow - 3600s; });
        old.state = c.state;
        old.pids = {4242};
        old.end_time = kHkNow - c.ended_ago;
        ASSERT_TRUE(store_->create(old));
        pass();
        EXPECT_EQ(*store_->get("auto-claude-4242"), old) << c.ended_ago.count();
        const auto fresh = store_->get("auto-claude-4242-2");
        EXPECT_EQ(fresh.has_value(), c.registered) << c.ended_ago.count();
        if (fresh) {
            EXPECT_EQ(fresh->state, SessionState::Active);
            EXPECT_EQ(store_->find_by_pid(4242)->id, "auto-claude-4242-2");
        }
    }
}

TEST_F(HousekeepingScan, LiveSessionOfTheSameIdCountsAsFound) {
    root_.process(4242, "claude", 1);
    // Stored live under the scan's id but never registered in the pid index.
    auto live = Session::make("auto-claude-4242", session::AgentType::from_class("claude"), "claude", {},
                              std::nullopt, [] { return kHkNow - 50s; });
    live.state = SessionState::Active;
    live.pids = {4242};
    ASSERT_TRUE(store_->create(live));
    log::Capture cap(true);
    pass();
    EXPECT_EQ(*store_->get("auto-claude-4242"), live);
    EXPECT_FALSE(store_->get("auto-claude-4242-2"));
    EXPECT_FALSE(cap.contains("Registered session from running agent process (/proc scan)"));
}

TEST_F(HousekeepingScan, VanishedAutoSessionsAreReleasedThenTerminated) {
    root_.process(5001, "sleep", 1);
    hk_stored(*store_, "auto-claude-5000", {5000}, 1s);           // gone
    hk_stored(*store_, "auto-cursor-5001", {5000, 5001}, 1s);     // one still there
    hk_stored(*store_, "auto-empty", {}, 1s);                     // no pids: gone too
    hk_stored(*store_, "manual", {5000}, 100s);                   // not the scan's to end
    RecordingContainment cont(store_.get());
    pass(&cont);
    EXPECT_EQ(hk_state(*store_, "auto-claude-5000"), SessionState::Terminated);
    EXPECT_EQ(hk_state(*store_, "auto-empty"), SessionState::Terminated);
    EXPECT_EQ(hk_state(*store_, "auto-cursor-5001"), SessionState::Active);
    EXPECT_EQ(hk_state(*store_, "manual"), SessionState::Active);
    std::set<std::string> calls(cont.calls.begin(), cont.calls.end());
    EXPECT_EQ(calls, (std::set<std::string>{"release auto-claude-5000 (live)", "release auto-empty (live)"}));
}

TEST_F(HousekeepingScan, MissingProcEndsThePassQuietly) {
    fs::remove_all(root_.root() / "proc");
    hk_stored(*store_, "auto-claude-5000", {5000}, 1s);
    log::Capture cap(true);
    pass();
    EXPECT_EQ(hk_state(*store_, "auto-claude-5000"), SessionState::Active);
    EXPECT_TRUE(cap.records().empty());
}

TEST(HousekeepingScanCallback, OffersTrackAgentPidWithoutWaiting) {
    asio::io_context io;
    auto slot = std::make_shared<ebpf_loader::EbpfCommandSlot>();
    auto cb = pipeline::scan::track_agent_callback(slot);
    cb(11);  // empty slot: dropped
    auto [tx, rx] = async::make_queue<ebpf_loader::EbpfCommand>(io.get_executor(), 1);
    slot->fill(tx);
    cb(12);
    cb(13);  // full: dropped
    {
        auto held = slot->hold_for_writing();
        cb(14);  // busy: dropped, never waited for
    }
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ebpf_loader::EbpfCommand(ebpf_loader::EbpfCommand::TrackAgentPid{12}));
    EXPECT_FALSE(rx.try_receive());
}

// ---------------------------------------------------------------------------------------------
// Exfiltration

TEST(HousekeepingExfil, ConfidenceActionAndIndicatorTexts) {
    struct Case {
        uint32_t r, a, s, h;
        double confidence;
        const char* indicators;  // nullptr: no alert
        const char* action;
    };
    const Case cases[] = {
        {3, 0, 0, 0, 0.44999999999999996, nullptr, nullptr},
        {0, 2, 3, 2, 0.4, nullptr, nullptr},
        {2, 1, 0, 0, 0.5, "2 sensitive reads, 1 archive ops", "WARN: flag session for manual review"},
        {3, 2, 0, 0, 0.85, "3 sensitive reads, 2 archive ops", "BLOCK: terminate process and alert operator"},
        {3, 1, 1, 0, 0.7999999999999999, "3 sensitive reads, 1 archive ops, 1 network sends",
         "WARN: flag session for manual review"},
        {1, 1, 3, 0, 0.7999999999999999, "1 sensitive reads, 1 archive ops, 3 network sends",
         "WARN: flag session for manual review"},
        {3, 2, 3, 2, 1.0, "3 sensitive reads, 2 archive ops, 3 network sends, 2 high-entropy sends",
         "BLOCK: terminate process and alert operator"},
        {10, 0, 0, 1, 0.7, "10 sensitive reads, 1 high-entropy sends", "WARN: flag session for manual review"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secrets::exfil_confidence(c.r, c.a, c.s, c.h), c.confidence) << c.r << c.a << c.s << c.h;
        secrets::ExfilIndicators t;
        t.put({{}, {}, 77, c.r, c.a, c.s, c.h});
        const auto alert = t.check_exfil_confidence(77, "tar");
        ASSERT_EQ(alert.has_value(), c.indicators != nullptr) << c.r << c.a << c.s << c.h;
        if (!alert) continue;
        EXPECT_EQ(alert->confidence, c.confidence);
        EXPECT_EQ(alert->indicators, c.indicators);
        EXPECT_EQ(alert->recommended_action, c.action);
        EXPECT_EQ(alert->process, "tar");
    }
    EXPECT_FALSE(secrets::ExfilIndicators().check_exfil_confidence(1, "x"));
}

TEST(HousekeepingExfil, RecordingAndPruneAtExactlyTheIdleLimit) {
    secrets::ExfilIndicators t;
    const auto t0 = std::chrono::steady_clock::now();
    t.record_sensitive_read(1, t0);
    t.record_archive_op(1, t0 + 1s);
    t.record_network_send(1, 7.0, t0 + 2s);
    t.record_network_send(1, 7.01, t0 + 3s);
    t.record_network_send(2, 0.0, t0 + 4s);
    const auto e = t.get(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first_seen, t0);
    EXPECT_EQ(e->last_seen, t0 + 3s);
    EXPECT_EQ(std::vector<uint32_t>({e->sensitive_reads, e->archive_ops, e->network_sends, e->high_entropy_sends}),
              std::vector<uint32_t>({1, 1, 2, 1}));
    log::set_filter("debug");
    log::Capture cap(true);
    EXPECT_EQ(t.prune_stale(300s, t0 + 303s), 1u);  // pid 1 exactly 300 s quiet; pid 2 299 s
    log::set_filter("info");
    EXPECT_EQ(t.tracked_pids(), std::vector<uint32_t>{2});
    const auto d = cap.find("Exfil indicators pruned stale entries");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(*d[0].field("pruned"), "1");
    EXPECT_EQ(*d[0].field("remaining"), "1");
}

class HousekeepingExfilDelivery : public test::PipelineFixture {};

// True once the process has exec'd into `name`.
bool hk_wait_comm(uint32_t pid, std::string_view name) {
    for (int i = 0; i < 500; ++i) {
        std::string comm = test::read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm == std::string(name) + "\n") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(HousekeepingExfilDelivery, AlertGoesToSubscriberAndSiemAndRepeatsUntilPruned) {
    fs::create_directories(tmp_ / "root");
    fs::create_directory_symlink("/proc", tmp_ / "root" / "proc");
    pipeline::clear_proc_meta_cache();
    test::Child sleeper({"sleep", "30"});
    const uint32_t p = sleeper.upid();
    ASSERT_TRUE(hk_wait_comm(p, "sleep"));
    auto store = hk_store();
    secrets::DlpEngine dlp;
    auto& tracker = dlp.exfil_indicators();
    const auto t0 = std::chrono::steady_clock::now();
    tracker.put({t0, t0, p, 2, 1, 0, 0});
    tracker.put({t0, t0, 3'999'999'999u, 3, 2, 0, 0});  // no such process, in a session
    tracker.put({t0, t0, 5, 3, 0, 0, 0});               // below the threshold
    hk_stored(*store, "sess-x", {3'999'999'999u}, 10s);
    for (uint32_t i = 0; i < 100'000; ++i) tracker.put({t0, t0, 10'000'000 + i, 1, 0, 0, 0});

    log::Capture cap(true);
    pipeline::score_exfiltration(tracker, *store, sinks(), t0 + 299s);
    const std::string mine = R"({"type":"data_exfiltration","pid":)" + std::to_string(p) +
                             R"(,"process":"sleep","confidence":0.5,"indicators":"2 sensitive reads, 1 archive ops",)"
                             R"("recommended_action":"WARN: flag session for manual review","session_id":"unknown"})";
    const std::string other =
        R"({"type":"data_exfiltration","pid":3999999999,"process":"pid:3999999999",)"
        R"("confidence":0.85,"indicators":"3 sensitive reads, 2 archive ops",)"
        R"("recommended_action":"BLOCK: terminate process and alert operator","session_id":"sess-x"})";
    auto wrapped = [](const std::string& payload) { return R"({"type":"threat","payload":)" + payload + "}"; };
    std::set<std::string> got = {next_line(), next_line()};
    EXPECT_EQ(got, (std::set<std::string>{wrapped(mine), wrapped(other)}));
    std::set<std::string> siem = {next_siem(), next_siem()};
    EXPECT_EQ(siem, (std::set<std::string>{mine, other}));

    const auto warns = cap.find("Data exfiltration behavior detected");
    ASSERT_EQ(warns.size(), 2u);
    for (const auto& w : warns) {
        EXPECT_EQ(w.level, log::Level::Warn);
        if (*w.field("pid") != std::to_string(p)) continue;
        EXPECT_EQ(*w.field("process"), "sleep");
        EXPECT_EQ(*w.field("confidence"), "0.50");
        EXPECT_EQ(*w.field("indicators"), "2 sensitive reads, 1 archive ops");
        EXPECT_EQ(*w.field("action"), "WARN: flag session for manual review");
    }

    // Not remembered: the next pass raises it again; at 300 s quiet the entry is gone first.
    cap.clear();
    pipeline::score_exfiltration(tracker, *store, sinks(), t0 + 299s);
    EXPECT_EQ(cap.find("Data exfiltration behavior detected").size(), 2u);
    cap.clear();
    pipeline::score_exfiltration(tracker, *store, sinks(), t0 + 300s);
    EXPECT_TRUE(cap.find("Data exfiltration behavior detected").empty());
    EXPECT_EQ(tracker.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Graph judgment and prune

SecurityEvent hk_graph_event(uint32_t pid, std::string id, std::string target) {
    SecurityEvent e;
    e.id = std::move(id);
    e.kind = EventKind::FileWrite;
    e.pid = pid;
    e.process = "claude";
    e.target = std::move(target);
    e.allowed = true;
    e.timestamp = time::now() - 5s;
    return e;
}

TEST(HousekeepingGraph, JudgesOnlySessionsWithPidsAndTwoRecentEvents) {
    auto tl = analyzer::Timeline::open_temp();
    ASSERT_TRUE(tl) << tl.error().to_string();
    auto timeline = std::make_shared<analyzer::Timeline>(std::move(*tl));
    ASSERT_TRUE(timeline->insert(hk_graph_event(9101, "a1", "/tmp/x1")));
    ASSERT_TRUE(timeline->insert(hk_graph_event(9102, "a2", "/home/u/.ssh/id_rsa")));
    ASSERT_TRUE(timeline->insert(hk_graph_event(9201, "b1", "/tmp/y1")));
    auto old = hk_graph_event(9301, "c1", "/tmp/z1");
    old.timestamp = time::now() - 600s;
    ASSERT_TRUE(timeline->insert(old));
    ASSERT_TRUE(timeline->insert(hk_graph_event(9301, "c2", "/tmp/z2")));
    timeline->flush();

    auto store = SessionStore::open_temp();
    ASSERT_TRUE(store);
    hk_stored(**store, "two-events", {9101, 9102}, 10s);
    hk_stored(**store, "one-event", {9201}, 20s);
    hk_stored(**store, "one-recent", {9301}, 30s);
    hk_stored(**store, "no-pids", {}, 40s);
    hk_stored(**store, "ended", {9101, 9102}, 50s, SessionState::Terminated);

    std::vector<std::pair<size_t, uint32_t>> judged;
    pipeline::GraphJudge judge = [&](const analyzer::ProvenanceGraph& g, uint32_t score) -> async::Task<void> {
        judged.emplace_back(g.node_count(), score);
        co_return;
    };
    hk_run(pipeline::judge_session_graphs(**store, *timeline, judge));
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_GE(judged[0].first, 2u);
    const auto events = timeline->recent_for_pids(std::vector<uint32_t>{9101, 9102}, 120);
    EXPECT_EQ(judged[0].second, analyzer::heuristics::score(events).score);
}

TEST(HousekeepingPrune, FirstPruneComesOnePeriodAfterStartAndFailuresOnlyWarn) {
    std::vector<std::chrono::steady_clock::time_point> calls;
    pipeline::TimelinePrune prune = [&]() -> Result<void> {
        calls.push_back(std::chrono::steady_clock::now());
        return fail("database is locked");
    };
    log::Capture cap(true);
    const auto start = std::chrono::steady_clock::now();
    hk_run_until(pipeline::run_timeline_prune(prune, 150ms), [&] { return calls.size() >= 2; });
    ASSERT_GE(calls.size(), 2u);
    EXPECT_GE(calls[0] - start, 150ms);
    EXPECT_GE(calls[1] - start, 300ms);
    const auto warns = cap.find("Periodic timeline prune failed");
    ASSERT_GE(warns.size(), 2u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("err"), "database is locked");
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 64 MiB of small blocks freed below a block that stays: the heap keeps the pages until they are
// handed back, and they are handed back only past the threshold.
TEST(HousekeepingMemory, FreedHeapPagesGoBackOncePastTheThreshold) {
    // Each block has a small one after it that stays, so that no free() can shrink the heap.
    std::vector<char*> blocks, fences;
    for (int i = 0; i < 1024; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(64 * 1024)));
        std::memset(blocks.back(), 1, 64 * 1024);
        fences.push_back(static_cast<char*>(std::malloc(64)));
    }
    for (char* b : blocks) std::free(b);
    const std::size_t held = resident_bytes();
    EXPECT_FALSE(pipeline::memory_return_pass(std::size_t{1} << 30)) << "below the threshold nothing is handed back";
    EXPECT_GT(resident_bytes() + (8u << 20), held);
    EXPECT_TRUE(pipeline::memory_return_pass(16u << 20));
    EXPECT_LT(resident_bytes() + (48u << 20), held) << "held " << (held >> 20) << " MiB, now "
                                                    << (resident_bytes() >> 20) << " MiB";
    for (char* f : fences) std::free(f);
}

}  // namespace
}  // namespace hv
