#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "session/store.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::session;
using namespace std::chrono_literals;

namespace {

using hv::test::TempDir;

const time::Timestamp kT0 = time::from_unix_seconds(1'750'000'000);

SecurityEvent event(std::string id, time::Timestamp ts, EventKind kind = EventKind::FileWrite) {
    return SecurityEvent{
        .id = std::move(id),
        .kind = kind,
        .pid = 100,
        .process = "claude",
        .target = "/home/dev/app.ts",
        .timestamp = ts,
    };
}

class SessionStoreTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(time::unix_nanos(kT0));
    std::shared_ptr<std::mutex> alive_mu_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::set<uint32_t>> alive_ = std::make_shared<std::set<uint32_t>>();
    bool real_probe_ = false;
    std::shared_ptr<SessionStore> store_;

    fs::path store_dir() const { return dir_.path() / "sessions"; }

    SessionStore::Hooks hooks() {
        SessionStore::Hooks h;
        auto c = clock_;
        h.clock = [c] { return time::from_unix_nanos(c->load()); };
        if (!real_probe_) {
            auto mu = alive_mu_;
            auto set = alive_;
            h.pid_alive = [mu, set](uint32_t pid) {
                std::lock_guard l(*mu);
                return set->count(pid) > 0;
            };
        }
        return h;
    }
    void SetUp() override { reopen(); }
    void reopen() {
        store_.reset();
        auto s = SessionStore::open(store_dir(), hooks());
        ASSERT_TRUE(s) << s.error().to_string();
        store_ = *s;
    }
    void set_now(time::Timestamp t) { clock_->store(time::unix_nanos(t)); }
    void advance(std::chrono::nanoseconds d) { clock_->fetch_add(d.count()); }
    time::Timestamp now() const { return time::from_unix_nanos(clock_->load()); }

    Session make(std::string id, std::vector<uint32_t> pids = {}, SessionState state = SessionState::Active,
                 std::optional<uint64_t> ttl = std::nullopt) {
        auto c = clock_;
        Session s = Session::make(std::move(id), AgentType(AgentType::Kind::Claude), "dev", {"/home/dev"}, ttl,
                                  [c] { return time::from_unix_nanos(c->load()); });
        s.state = state;
        s.pids = std::move(pids);
        return s;
    }
    void put(Session s) { ASSERT_TRUE(store_->create(std::move(s))); }
    Session must_get(std::string_view id) {
        auto s = store_->get(id);
        EXPECT_TRUE(s) << id;
        return s ? *s : Session{};
    }
    // Tree names of the closed store.
    std::vector<std::string> trees_after_close() {
        store_.reset();
        auto db = store::Db::open(store_dir());
        EXPECT_TRUE(db);
        auto names = db->tree_names();
        EXPECT_TRUE(names);
        return names ? *names : std::vector<std::string>{};
    }
};

}  // namespace

TEST(SessionKeys, EventKeyIsBigEndianTimeThenSequence) {
    std::string k = event_key(time::from_unix_nanos(0x0102030405060708), 0x1112131415161718);
    ASSERT_EQ(k.size(), 16u);
    EXPECT_EQ(k, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x11\x12\x13\x14\x15\x16\x17\x18", 16));
    EXPECT_LT(event_key(time::from_unix_nanos(5), 9), event_key(time::from_unix_nanos(6), 0));
}

TEST(SessionKeys, PidProbe) {
    EXPECT_TRUE(pid_alive(static_cast<uint32_t>(getpid())));
    // Alive either way: as root kill() succeeds, as anyone else it fails with EPERM.
    EXPECT_TRUE(pid_alive(1));
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(4294967295u));
    if (geteuid() == 0) {
        // EPERM counts as alive: probe pid 1 from a child that dropped root.
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(pid_alive(1) ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(c, &st, 0), c);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) _exit(0);
    ASSERT_EQ(waitpid(c, nullptr, 0), c);
    EXPECT_FALSE(pid_alive(static_cast<uint32_t>(c)));
}

TEST_F(SessionStoreTest, CreateGetAndList) {
    put(make("b"));
    advance(1s);
    put(make("c"));
    put(make("a"));
    advance(1s);
    put(make("z", {}, SessionState::Terminated));
    EXPECT_FALSE(store_->get("nope"));
    EXPECT_EQ(must_get("b").actor, "dev");
    std::vector<std::string> ids;
    for (auto& s : store_->list()) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "c", "b"}));
    // create replaces
    Session b = make("b");
    b.actor = "other";
    put(b);
    EXPECT_EQ(must_get("b").actor, "other");
}

TEST_F(SessionStoreTest, ReopenMigratesWaitingApprovalAndRebuildsIndex) {
    Session w = make("w", {10, 11}, SessionState::WaitingApproval);
    w.escalations.push_back({"e1", "w", "bash", "r", now(), {}, {}, {}});
    put(w);
    put(make("a", {12, 20}));
    put(make("b", {20}));  // the greater id owns pid 20
    put(make("t", {13}, SessionState::Terminated));
    store_.reset();
    {
        auto db = store::Db::open(store_dir());
        ASSERT_TRUE(db);
        auto t = db->open_tree("sessions");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->insert("bad", R"({"id":"bad","pids":[99]})"));
    }
    log::Capture cap(true);
    reopen();
    auto migrated = cap.find("Migrated WAITING_APPROVAL sessions to ACTIVE");
    ASSERT_EQ(migrated.size(), 1u);
    EXPECT_EQ(*migrated[0].field("count"), "1");
    EXPECT_EQ(migrated[0].level, log::Level::Info);
    auto rebuilt = cap.find("Rebuilt PID→session index");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(*rebuilt[0].field("pids"), "4");
    ASSERT_EQ(cap.find("Session store opened").size(), 1u);
    EXPECT_EQ(*cap.find("Session store opened")[0].field("path"), store_dir().string());

    Session back = must_get("w");
    EXPECT_EQ(back.state, SessionState::Active);
    EXPECT_FALSE(back.escalations.at(0).resolved());
    EXPECT_EQ(store_->find_by_pid(10)->id, "w");
    EXPECT_EQ(store_->find_by_pid(20)->id, "b");
    EXPECT_FALSE(store_->find_by_pid(13));
    EXPECT_FALSE(store_->find_by_pid(99));
    EXPECT_FALSE(store_->get("bad"));
    EXPECT_EQ(store_->list().size(), 4u);
    EXPECT_FALSE(store_->has_unapproved_sessions());

    // A second reopen has nothing left to migrate.
    cap.clear();
    reopen();
    EXPECT_FALSE(cap.contains("Migrated WAITING_APPROVAL sessions to ACTIVE"));
}

TEST_F(SessionStoreTest, EmptyStoreLogsNoIndexLine) {
    log::Capture cap(true);
    reopen();
    EXPECT_FALSE(cap.contains("Rebuilt PID→session index"));
    EXPECT_FALSE(cap.contains("Migrated WAITING_APPROVAL sessions to ACTIVE"));
}

TEST_F(SessionStoreTest, PidIndex) {
    put(make("s"));
    ASSERT_TRUE(store_->register_pid("s", 7));
    ASSERT_TRUE(store_->register_pid("s", 7));
    EXPECT_EQ(must_get("s").pids, std::vector<uint32_t>{7});
    EXPECT_EQ(store_->find_by_pid(7)->id, "s");

    // An unknown session still gets the index entry; the lookup answers absent and keeps it.
    ASSERT_TRUE(store_->register_pid("ghost", 8));
    EXPECT_FALSE(store_->find_by_pid(8));
    EXPECT_EQ(store_->pid_index_lookup(8), "ghost");

    // An ended session's pid: absent, and the entry goes.
    put(make("t", {9}, SessionState::Terminated));
    ASSERT_TRUE(store_->register_pid("t", 9));
    EXPECT_EQ(must_get("t").pids, std::vector<uint32_t>{9});
    EXPECT_FALSE(store_->find_by_pid(9));
    EXPECT_FALSE(store_->pid_index_lookup(9));

    // Terminate removes the session's pids from the index.
    ASSERT_TRUE(store_->register_pid("s", 70));
    auto r = store_->terminate("s");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(store_->pid_index_lookup(7));
    EXPECT_FALSE(store_->pid_index_lookup(70));
    EXPECT_FALSE(store_->find_by_pid(7));
}

// The in-memory answer agrees with find_by_pid's read of the store through every change that
// moves a pid or a state, and across a reopen.
TEST_F(SessionStoreTest, LivePidLookupFollowsTheStoredSessions) {
    auto agrees = [&](uint32_t pid, std::optional<std::string> want) {
        EXPECT_EQ(store_->live_session_of_pid(pid), want) << "pid " << pid;
        auto read = store_->find_by_pid(pid);
        EXPECT_EQ(read ? std::optional<std::string>(read->id) : std::nullopt, want) << "pid " << pid;
    };
    put(make("s"));
    put(make("w", {}, SessionState::WaitingApproval));
    ASSERT_TRUE(store_->register_pid("s", 7));
    ASSERT_TRUE(store_->register_pid("w", 8));
    ASSERT_TRUE(store_->register_pid("ghost", 9));
    agrees(7, "s");
    agrees(8, "w");
    agrees(9, std::nullopt);
    agrees(10, std::nullopt);

    // A pid moved to another session answers with that one.
    ASSERT_TRUE(store_->register_pid("w", 7));
    agrees(7, "w");
    reopen();
    agrees(7, "w");
    agrees(8, "w");

    // An ended session answers for none of its pids, whichever way it ended.
    ASSERT_TRUE(*store_->terminate("w"));
    agrees(7, std::nullopt);
    agrees(8, std::nullopt);
    put(make("x", {11}));
    ASSERT_TRUE(store_->register_pid("x", 11));
    agrees(11, "x");
    put(make("x", {11}, SessionState::Expired));
    agrees(11, std::nullopt);
}

TEST_F(SessionStoreTest, EventCap) {
    put(make("s"));
    time::Timestamp ts = kT0;
    for (uint64_t i = 0; i < kMaxStoredEvents; ++i) {
        ts += 1ms;
        auto r = store_->append_event("s", event("e" + std::to_string(i), ts));
        ASSERT_TRUE(r);
        ASSERT_EQ(*r, AppendOutcome::Stored) << i;
    }
    time::Timestamp last = ts + 1s;
    auto r = store_->append_event("s", event("over", last));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AppendOutcome::Capped);
    Session s = must_get("s");
    EXPECT_EQ(s.event_count, kMaxStoredEvents + 1);
    EXPECT_EQ(s.last_event_at, last);
    auto events = store_->get_events("s");
    ASSERT_EQ(events.size(), kMaxStoredEvents);
    EXPECT_EQ(events.front().id, "e9999");
    EXPECT_EQ(events.back().id, "e0");

    // The cap also holds after a restart (the count is read from the tree again).
    reopen();
    r = store_->append_event("s", event("again", last + 1s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AppendOutcome::Capped);
    EXPECT_EQ(store_->get_events("s").size(), kMaxStoredEvents);
    EXPECT_EQ(must_get("s").event_count, kMaxStoredEvents + 2);
}

TEST_F(SessionStoreTest, EventsWithEqualTimestampsNewestAppendedFirst) {
    put(make("s"));
    ASSERT_TRUE(store_->append_event("s", event("first", kT0)));
    ASSERT_TRUE(store_->append_event("s", event("second", kT0)));
    ASSERT_TRUE(store_->append_event("s", event("older", kT0 - 1s)));
    auto events = store_->get_events("s");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, "second");
    EXPECT_EQ(events[1].id, "first");
    EXPECT_EQ(events[2].id, "older");
    EXPECT_EQ(must_get("s").last_event_at, kT0 - 1s);
    // Stored exactly as the event's own serialisation writes it.
    auto tree = store_->events_tree("s");
    ASSERT_TRUE(tree);
    auto first = tree->first();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->value, event("older", kT0 - 1s).to_json());
}

TEST_F(SessionStoreTest, UnknownSessionAppendLeavesNoTrace) {
    auto r = store_->append_event("nope", event("e", kT0));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AppendOutcome::UnknownSession);
    EXPECT_FALSE(store_->get("nope"));
    auto names = trees_after_close();
    EXPECT_EQ(std::count(names.begin(), names.end(), "events:nope"), 0);
}

TEST_F(SessionStoreTest, GetEventsOfUnknownIdLeavesEmptyTree) {
    EXPECT_TRUE(store_->get_events("none").empty());
    auto names = trees_after_close();
    EXPECT_EQ(std::count(names.begin(), names.end(), "events:none"), 1);
}

TEST_F(SessionStoreTest, ConcurrentAppendsLoseNoCount) {
    put(make("s"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 50; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                auto r = store_->append_event(
                    "s", event(std::to_string(t) + "-" + std::to_string(i), kT0 + std::chrono::microseconds(t * 100 + i)));
                if (!r || *r != AppendOutcome::Stored) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(must_get("s").event_count, 5000u);
    EXPECT_EQ(store_->get_events("s").size(), 5000u);
}

TEST_F(SessionStoreTest, ConcurrentChangesOfOneSessionAllLand) {
    put(make("s"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                uint32_t pid = static_cast<uint32_t>(1000 + t * 100 + i);
                EXPECT_TRUE(store_->register_pid("s", pid));
                EXPECT_TRUE(store_->escalate("s", "tool", "r"));
                EXPECT_TRUE(store_->append_event("s", event("e", kT0)));
                EXPECT_TRUE(store_->provision_jit("s", "/scope/" + std::to_string(t), 60));
            }
        });
    for (auto& th : threads) th.join();
    Session s = must_get("s");
    EXPECT_EQ(s.pids.size(), 200u);
    EXPECT_EQ(s.escalations.size(), 200u);
    EXPECT_EQ(s.event_count, 200u);
    EXPECT_EQ(s.jit_identities.size(), 200u);
    EXPECT_EQ(s.granted_access.size(), 8u);
    for (uint32_t pid : s.pids) EXPECT_EQ(store_->find_by_pid(pid)->id, "s");
}

TEST_F(SessionStoreTest, ExpireStaleTtl) {
    put(make("ttl0", {}, SessionState::Active, 0));
    put(make("ttl60", {}, SessionState::Active, 60));
    put(make("huge", {}, SessionState::Active, std::numeric_limits<uint64_t>::max()));
    Session future = make("future", {5}, SessionState::Active, 1);
    future.start_time = kT0 + 3600s;
    future.last_event_at = kT0 + 3600s;
    put(future);

    store_->expire_stale();
    EXPECT_EQ(must_get("ttl0").state, SessionState::Expired);
    EXPECT_EQ(must_get("ttl0").end_time, now());
    advance(59s);
    store_->expire_stale();
    EXPECT_EQ(must_get("ttl60").state, SessionState::Active);
    advance(1s);
    store_->expire_stale();
    EXPECT_EQ(must_get("ttl60").state, SessionState::Expired);
    EXPECT_EQ(must_get("ttl60").end_time, kT0 + 60s);
    EXPECT_EQ(must_get("huge").state, SessionState::Active);
    EXPECT_EQ(must_get("future").state, SessionState::Active);

    // Ended sessions are never touched again.
    advance(1000s);
    store_->expire_stale();
    EXPECT_EQ(must_get("ttl0").end_time, kT0);
    EXPECT_EQ(must_get("ttl0").state, SessionState::Expired);
}

// A lifetime runs on real time: a session made while the wall clock was a day ahead expires once
// its lifetime has passed, after the clock is set back; a clock stepped back never extends it.
TEST_F(SessionStoreTest, ExpireStaleTtlRunsOnRealTimeAcrossAClockStep) {
    advance(24h);
    put(make("ahead", {}, SessionState::Active, 1));
    put(make("long", {}, SessionState::Active, 3600));
    advance(-24h);  // the clock set right
    store_->expire_stale();
    EXPECT_EQ(must_get("ahead").state, SessionState::Active);
    std::this_thread::sleep_for(1100ms);
    store_->expire_stale();
    EXPECT_EQ(must_get("ahead").state, SessionState::Expired);
    EXPECT_EQ(must_get("long").state, SessionState::Active);
    // Loaded again, a session's lifetime left is what its start and the clock say, never more.
    store_.reset();
    reopen();
    store_->expire_stale();
    EXPECT_EQ(must_get("long").state, SessionState::Active);
}

TEST_F(SessionStoreTest, ExpireStaleIdleWithDeadPids) {
    {
        std::lock_guard l(*alive_mu_);
        alive_->insert(51);
    }
    put(make("dead", {50}));
    put(make("one-alive", {50, 51}));
    put(make("no-pids", {}));
    put(make("ended", {50}, SessionState::Terminated));
    advance(120s);
    store_->expire_stale();
    EXPECT_EQ(must_get("dead").state, SessionState::Active);
    advance(1s);
    store_->expire_stale();
    EXPECT_EQ(must_get("dead").state, SessionState::Terminated);
    EXPECT_EQ(must_get("dead").end_time, kT0 + 121s);
    EXPECT_EQ(must_get("one-alive").state, SessionState::Active);
    EXPECT_EQ(must_get("no-pids").state, SessionState::Active);
    EXPECT_FALSE(must_get("ended").end_time);

    // An event keeps a session from being idle.
    put(make("busy", {50}));
    advance(200s);
    ASSERT_TRUE(store_->append_event("busy", event("e", now() - 10s)));
    store_->expire_stale();
    EXPECT_EQ(must_get("busy").state, SessionState::Active);
}

TEST_F(SessionStoreTest, ExpireStaleTerminatesSessionOfReapedChild) {
    real_probe_ = true;
    reopen();
    pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) _exit(0);
    ASSERT_EQ(waitpid(c, nullptr, 0), c);
    put(make("child", {static_cast<uint32_t>(c)}));
    put(make("self", {static_cast<uint32_t>(getpid())}));
    advance(121s);
    store_->expire_stale();
    EXPECT_EQ(must_get("child").state, SessionState::Terminated);
    EXPECT_EQ(must_get("self").state, SessionState::Active);
}

TEST_F(SessionStoreTest, ApproveAndEscalate) {
    put(make("active"));
    put(make("waiting", {}, SessionState::WaitingApproval));
    put(make("ended", {}, SessionState::Terminated));
    put(make("expired", {}, SessionState::Expired));

    EXPECT_EQ(store_->approve("active"), false);
    EXPECT_EQ(store_->approve("nope"), false);
    EXPECT_TRUE(store_->has_unapproved_sessions());
    EXPECT_EQ(store_->approve("waiting"), true);
    EXPECT_EQ(must_get("waiting").state, SessionState::Active);
    EXPECT_FALSE(store_->has_unapproved_sessions());
    EXPECT_TRUE(store_->has_approved_session());

    EXPECT_EQ(*store_->escalate("ended", "t", "r"), std::nullopt);
    EXPECT_EQ(*store_->escalate("expired", "t", "r"), std::nullopt);
    EXPECT_EQ(*store_->escalate("nope", "t", "r"), std::nullopt);
    EXPECT_TRUE(must_get("ended").escalations.empty());

    auto e1 = store_->escalate("active", "bash", "needs root");
    auto e2 = store_->escalate("active", "curl", "net");
    ASSERT_TRUE(e1 && *e1 && e2 && *e2);
    EXPECT_EQ((*e1)->size(), 36u);
    EXPECT_NE(**e1, **e2);
    Session s = must_get("active");
    EXPECT_EQ(s.state, SessionState::Active);
    ASSERT_EQ(s.escalations.size(), 2u);
    EXPECT_EQ(s.escalations[0].session_id, "active");
    EXPECT_EQ(s.escalations[0].tool_name, "bash");
    EXPECT_EQ(s.escalations[0].requested_at, now());
    EXPECT_FALSE(s.escalations[0].resolved());

    advance(5s);
    EXPECT_EQ(store_->resolve_escalation("active", **e1, true, "admin"), true);
    EXPECT_EQ(store_->resolve_escalation("active", **e1, false, "other"), false);
    s = must_get("active");
    EXPECT_EQ(s.escalations[0].approved, true);
    EXPECT_EQ(s.escalations[0].reviewer, "admin");
    EXPECT_EQ(s.escalations[0].resolved_at, now());
    EXPECT_FALSE(s.escalations[1].resolved());
    EXPECT_EQ(s.state, SessionState::Active);

    EXPECT_EQ(store_->resolve_escalation("active", **e2, false, "admin"), true);
    s = must_get("active");
    EXPECT_EQ(s.state, SessionState::Terminated);
    EXPECT_EQ(s.end_time, now());
    EXPECT_EQ(store_->resolve_escalation("active", "unknown", true, "admin"), false);
    EXPECT_EQ(store_->resolve_escalation("nope", **e2, true, "admin"), false);
}

TEST_F(SessionStoreTest, ApprovingAnEscalationDoesNotReviveAnEndedSession) {
    put(make("s"));
    auto e1 = store_->escalate("s", "t", "r");
    auto e2 = store_->escalate("s", "t", "r");
    ASSERT_TRUE(e1 && *e1 && e2 && *e2);
    ASSERT_TRUE(store_->terminate("s"));
    const auto ended_at = must_get("s").end_time;
    advance(3s);
    EXPECT_EQ(store_->resolve_escalation("s", **e1, true, "admin"), true);
    Session s = must_get("s");
    EXPECT_EQ(s.state, SessionState::Terminated);
    EXPECT_EQ(s.end_time, ended_at);
    EXPECT_EQ(s.escalations[0].approved, true);
    // A denial of an EXPIRED session keeps it EXPIRED with its own end time.
    put(make("x", {}, SessionState::Expired));
    auto e3 = store_->escalate("x", "t", "r");
    ASSERT_TRUE(e3);
    EXPECT_FALSE(*e3);
    Session x = must_get("x");
    x.escalations.push_back({"ex", "x", "t", "r", now(), {}, {}, {}});
    put(x);
    EXPECT_EQ(store_->resolve_escalation("x", "ex", false, "admin"), true);
    EXPECT_EQ(must_get("x").state, SessionState::Expired);
    EXPECT_FALSE(must_get("x").end_time);
}

TEST_F(SessionStoreTest, JitGrants) {
    put(make("s", {}, SessionState::Terminated));  // any stored session gets the grant
    auto g1 = store_->provision_jit("s", "/etc/app", 3600);
    auto g2 = store_->provision_jit("s", "/etc/app", 60);
    ASSERT_TRUE(g1 && *g1 && g2 && *g2);
    EXPECT_EQ((*g1)->size(), 36u);
    Session s = must_get("s");
    EXPECT_EQ(s.granted_access, std::vector<std::string>{"/etc/app"});
    ASSERT_EQ(s.jit_identities.size(), 2u);
    EXPECT_EQ(s.jit_identities[0].granted_at, now());
    EXPECT_EQ(s.jit_identities[0].expires_at, now() + 3600s);
    EXPECT_FALSE(s.jit_identities[0].revoked);

    EXPECT_EQ(store_->revoke_jit("s", **g1), true);
    EXPECT_EQ(store_->revoke_jit("s", **g1), true);
    EXPECT_EQ(store_->revoke_jit("s", "unknown"), false);
    EXPECT_EQ(store_->revoke_jit("nope", **g1), false);
    EXPECT_EQ(*store_->provision_jit("nope", "/x", 1), std::nullopt);
    s = must_get("s");
    EXPECT_TRUE(s.jit_identities[0].revoked);
    EXPECT_FALSE(s.jit_identities[1].revoked);
    EXPECT_EQ(s.granted_access, std::vector<std::string>{"/etc/app"});

    EXPECT_EQ(store_->decommission_jit("s"), true);
    EXPECT_EQ(store_->decommission_jit("nope"), false);
    for (auto& g : must_get("s").jit_identities) EXPECT_TRUE(g.revoked);

    // A lifetime whose expiry cannot be represented is refused.
    auto bad = store_->provision_jit("s", "/y", std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(bad);
    EXPECT_EQ(must_get("s").jit_identities.size(), 2u);
}

TEST_F(SessionStoreTest, ExpiredJitGrantCountsAsRevoked) {
    put(make("s"));
    auto g = store_->provision_jit("s", "/etc/app", 10);
    ASSERT_TRUE(g && *g);
    advance(9s);
    EXPECT_FALSE(must_get("s").jit_identities[0].revoked);
    EXPECT_TRUE(must_get("s").jit_identities[0].active_at(now()));
    advance(1s);
    EXPECT_TRUE(must_get("s").jit_identities[0].revoked);
    EXPECT_TRUE(store_->list()[0].jit_identities[0].revoked);
    ASSERT_TRUE(store_->register_pid("s", 5));
    EXPECT_TRUE(store_->find_by_pid(5)->jit_identities[0].revoked);
    // Written back as revoked by the next change.
    set_now(kT0);
    EXPECT_TRUE(must_get("s").jit_identities[0].revoked);
}

TEST_F(SessionStoreTest, PrivilegeAndTermination) {
    put(make("s", {1, 2}));
    ASSERT_TRUE(store_->register_pid("s", 1));
    EXPECT_EQ(store_->set_privileged("s", std::string_view("reason A")), true);
    EXPECT_EQ(store_->set_privileged("s", std::string("reason B")), true);
    EXPECT_EQ(must_get("s").privileged_reason, "reason A");
    EXPECT_EQ(store_->set_privileged("nope", std::string_view("x")), false);

    put(make("p"));
    PrivEscEvent ev{"sudo", "bash", "/etc/shadow", 7, false, now()};
    EXPECT_EQ(store_->record_priv_esc("p", ev), true);
    Session p = must_get("p");
    EXPECT_TRUE(p.privileged);
    EXPECT_EQ(p.privileged_reason, "privilege_escalation_detected");
    EXPECT_EQ(p.priv_esc_events, std::vector<PrivEscEvent>{ev});
    EXPECT_EQ(store_->record_priv_esc("s", ev), true);
    EXPECT_EQ(must_get("s").privileged_reason, "reason A");
    EXPECT_EQ(must_get("s").priv_esc_events.size(), 1u);

    put(make("x", {}, SessionState::Expired));
    EXPECT_EQ(store_->terminate("x"), false);
    EXPECT_EQ(store_->terminate("nope"), false);
    advance(2s);
    EXPECT_EQ(store_->terminate("s"), true);
    EXPECT_EQ(must_get("s").state, SessionState::Terminated);
    EXPECT_EQ(must_get("s").end_time, now());
    EXPECT_FALSE(store_->find_by_pid(1));
    EXPECT_EQ(store_->terminate("s"), false);
}

// The pids of sessions ended lately come from memory: a live session ended (with the pids
// registered since its record was written), an ended one stored or found on reopen; an end
// older than the record's minute, or an expiry, is not there.
TEST_F(SessionStoreTest, LatelyEndedSessionsAreKeptWithTheirPids) {
    put(make("a", {11}));
    ASSERT_TRUE(store_->register_pid("a", 12));
    auto old = make("old", {21}, SessionState::Terminated);
    old.end_time = now() - 61s;
    put(old);
    put(make("gone", {31}, SessionState::Expired));
    advance(5s);
    ASSERT_EQ(store_->terminate("a"), true);
    auto stored = make("b", {41}, SessionState::Terminated);
    stored.end_time = now();
    put(stored);
    auto ids = [&](time::Timestamp since) {
        const auto got = store_->pids_ended_since(since);
        return std::set<uint32_t>(got.begin(), got.end());
    };
    EXPECT_EQ(ids(now() - 10s), (std::set<uint32_t>{11, 12, 41}));
    EXPECT_EQ(ids(now() + 1s), (std::set<uint32_t>{}));
    reopen();
    EXPECT_EQ(ids(now() - 10s), (std::set<uint32_t>{11, 12, 41}));
    advance(61s);
    reopen();
    EXPECT_EQ(ids(now() - 120s), (std::set<uint32_t>{}));
}

// A process name finds the newest live session whose actor it contains or is contained in (equal
// start times: the smaller id), and the answer follows every change of the live set: a session
// that comes, ends or takes another actor.
TEST_F(SessionStoreTest, LiveSessionByActorFollowsTheLiveSet) {
    auto with_actor = [&](std::string id, std::string actor) {
        Session s = make(std::move(id));
        s.actor = std::move(actor);
        return s;
    };
    put(with_actor("old", "claude"));
    advance(1s);
    put(with_actor("b", "claude-code"));
    put(with_actor("a", "claude-code"));
    put(with_actor("none", ""));
    EXPECT_EQ(store_->live_session_by_actor("claude"), "a");        // contained in the actor
    EXPECT_EQ(store_->live_session_by_actor("claude-code-2"), "a");  // contains it
    EXPECT_EQ(store_->live_session_by_actor("node"), std::nullopt);
    EXPECT_EQ(store_->live_session_by_actor(""), std::nullopt);
    EXPECT_EQ(store_->live_session_by_actor("node"), std::nullopt);  // a kept answer
    advance(1s);
    put(with_actor("node-1", "node"));
    EXPECT_EQ(store_->live_session_by_actor("node"), "node-1");
    ASSERT_EQ(store_->terminate("a"), true);
    EXPECT_EQ(store_->live_session_by_actor("claude"), "b");
    Session b = must_get("b");
    b.actor = "cursor";
    put(b);
    EXPECT_EQ(store_->live_session_by_actor("claude"), "old");
    EXPECT_EQ(store_->live_session_by_actor("cursor"), "b");
    reopen();
    EXPECT_EQ(store_->live_session_by_actor("claude"), "old");
    // However many names are asked, the kept answers stay bounded and right.
    for (size_t i = 0; i < 3 * SessionStore::kMaxActorAnswers; ++i)
        ASSERT_EQ(store_->live_session_by_actor("tool-" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(store_->live_session_by_actor("cursor"), "b");
}

// The kernel-event loop's escalations: a repeat of a pending request is counted on it, the list
// keeps at most 1,000 (resolved ones give way first, then the oldest pending), texts are cut at
// 4 KiB on a character boundary, and every read sees a change before it is committed.
TEST_F(SessionStoreTest, LoopEscalationsFoldCapAndCut) {
    put(make("s"));
    log::Capture cap(true);
    const auto first = store_->escalate_grouped("s", "10.0.0.1:443", "Blocked access to '10.0.0.1:443'");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->folded);
    EXPECT_EQ(first->id.size(), 36u);
    for (int i = 1; i < 500; ++i) {
        advance(1s);
        const auto again = store_->escalate_grouped("s", "10.0.0.1:443", "Blocked access to '10.0.0.1:443'");
        ASSERT_TRUE(again && again->folded);
        EXPECT_EQ(again->id, first->id);
    }
    // Seen before the commit, and the same after it.
    for (int pass = 0; pass < 2; ++pass) {
        Session got = must_get("s");
        ASSERT_EQ(got.escalations.size(), 1u) << pass;
        EXPECT_EQ(got.escalations[0].count, 500u);
        EXPECT_EQ(got.escalations[0].requested_at, kT0);
        EXPECT_EQ(got.escalations[0].last_requested_at, now());
        // The new members come last; a request never repeated writes neither.
        const std::string text = got.to_json();
        EXPECT_NE(text.find(R"("reviewer":null,"count":500,"last_requested_at":")"), std::string::npos) << text;
        store_->flush_events();
    }
    // A different reason is another request; a resolved one takes no repeats.
    const auto other = store_->escalate_grouped("s", "10.0.0.1:443", "Blocked access to '10.0.0.1:443' (again)");
    ASSERT_TRUE(other && !other->folded);
    ASSERT_TRUE(store_->resolve_escalation("s", other->id, true, "admin").value_or(false));
    const auto after = store_->escalate_grouped("s", "10.0.0.1:443", "Blocked access to '10.0.0.1:443' (again)");
    ASSERT_TRUE(after && !after->folded);
    EXPECT_NE(after->id, other->id);
    EXPECT_EQ(must_get("s").escalations.size(), 3u);
    EXPECT_EQ(json::to_string(must_get("s").escalations[2]).find("count"), std::string::npos);

    // 1,010 in all: the one resolved request goes first, then the oldest pending ones (the two
    // requests before and t0 to t6).
    for (int i = 0; i < 1007; ++i) {
        const auto e = store_->escalate_grouped("s", "t" + std::to_string(i), "r");
        ASSERT_TRUE(e && !e->folded) << i;
    }
    for (int pass = 0; pass < 2; ++pass) {
        Session got = must_get("s");
        ASSERT_EQ(got.escalations.size(), kMaxEscalations);
        EXPECT_EQ(std::count_if(got.escalations.begin(), got.escalations.end(),
                                [](const EscalationRequest& e) { return e.resolved(); }),
                  0);
        EXPECT_EQ(got.escalations.front().tool_name, "t7");
        EXPECT_EQ(got.escalations.back().tool_name, "t1006");
        store_->flush_events();
    }
    auto full = cap.find(kEscalationListFull);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].level, log::Level::Warn);
    EXPECT_EQ(*full[0].field("session_id"), "s");
    // A repeat of a request that was dropped is a new request.
    const auto dropped = store_->escalate_grouped("s", "t0", "r");
    ASSERT_TRUE(dropped && !dropped->folded);
    EXPECT_EQ(cap.find(kEscalationListFull).size(), 1u);

    // Texts are kept to 4 KiB, the cut before a character that would not fit; the operator's
    // requests are cut and capped the same way.
    put(make("long"));
    const std::string tool = "a" + std::string(6000, 'x');
    std::string reason = "b";
    while (reason.size() < 6000) reason += "\u00e9";
    const auto grouped = store_->escalate_grouped("long", tool, reason);
    const auto direct = store_->escalate("long", tool, reason);
    ASSERT_TRUE(grouped && direct && *direct);
    for (const auto& e : must_get("long").escalations) {
        EXPECT_EQ(e.tool_name, tool.substr(0, kMaxEscalationText));
        EXPECT_EQ(e.reason, reason.substr(0, kMaxEscalationText - 1));
    }
    // The repeat of a cut request is folded into it.
    EXPECT_TRUE(store_->escalate_grouped("long", tool + "more", reason)->folded);

    // Only a live session escalates.
    put(make("ended", {}, SessionState::Terminated));
    EXPECT_FALSE(store_->escalate_grouped("ended", "t", "r"));
    EXPECT_FALSE(store_->escalate_grouped("nope", "t", "r"));
    store_->flush_events();
    EXPECT_TRUE(must_get("ended").escalations.empty());
}

TEST_F(SessionStoreTest, LoopPrivilegeRecordsAndFlagsAreGroupedAndCapped) {
    put(make("p"));
    log::Capture cap(true);
    store_->set_privileged_grouped("p", "accessed sensitive path: /x");
    for (uint32_t i = 0; i < 1100; ++i)
        store_->record_priv_esc_grouped("p", PrivEscEvent{"sudo", "bash", "/t" + std::to_string(i), i, false, now()});
    for (int pass = 0; pass < 2; ++pass) {
        Session p = must_get("p");
        EXPECT_TRUE(p.privileged);
        EXPECT_EQ(p.privileged_reason, "accessed sensitive path: /x");
        ASSERT_EQ(p.priv_esc_events.size(), kMaxPrivEscEvents);
        EXPECT_EQ(p.priv_esc_events.front().pid, 100u);
        EXPECT_EQ(p.priv_esc_events.back().pid, 1099u);
        store_->flush_events();
    }
    EXPECT_EQ(cap.find(kEscalationListFull).size(), 1u);
    // Reopened, it is all there.
    reopen();
    EXPECT_EQ(must_get("p").priv_esc_events.size(), kMaxPrivEscEvents);
    store_->record_priv_esc_grouped("nope", PrivEscEvent{});
    store_->flush_events();
    EXPECT_FALSE(store_->get("nope"));
}

TEST_F(SessionStoreTest, EndHookOnceForEveryWayASessionEnds) {
    std::vector<std::string> ended;
    store_->on_session_end([&](const std::string& id) { ended.push_back(id); });
    for (const char* id : {"terminated", "denied", "idle", "kept"}) put(make(id, {7}));
    put(make("ttl", {7}, SessionState::Active, 10));
    ASSERT_TRUE(store_->terminate("terminated").value_or(false));
    EXPECT_FALSE(store_->terminate("terminated").value_or(true));
    auto e = store_->escalate("denied", "t", "r");
    ASSERT_TRUE(e && *e);
    ASSERT_TRUE(store_->resolve_escalation("denied", **e, false, "admin").value_or(false));
    // Expired by its TTL, and ended as idle with its pids gone.
    advance(200s);
    ASSERT_TRUE(store_->append_event("kept", event("k", now())));
    ASSERT_TRUE(store_->append_event("ttl", event("t", now())));
    store_->expire_stale();
    EXPECT_EQ(ended, (std::vector<std::string>{"terminated", "denied", "idle", "ttl"}));
    EXPECT_EQ(must_get("kept").state, SessionState::Active);
}

TEST_F(SessionStoreTest, QueriesOnEmptyStore) {
    EXPECT_FALSE(store_->has_approved_session());
    EXPECT_FALSE(store_->has_unapproved_sessions());
    EXPECT_TRUE(store_->list().empty());
}

// Writes that fail reach the caller as errors (the file size limit makes every file write fail).
TEST_F(SessionStoreTest, FailedWritesAreReported) {
    put(make("s", {}, SessionState::WaitingApproval));
    ASSERT_TRUE(store_->append_event("s", event("e0", kT0)));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    log::Capture cap(true);
    struct rlimit tiny = old;
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Enough data that the write cannot stay in the page cache of an open transaction.
    Session big = make("big");
    big.declared_scope.assign(2000, std::string(100, 'x'));
    auto c = store_->create(big);
    auto a = store_->approve("s");
    auto e = store_->append_event("s", event("e1", kT0 + 1s));
    auto p = store_->register_pid("s", 4);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(c);
    EXPECT_FALSE(a);
    EXPECT_FALSE(e);
    EXPECT_FALSE(p);
    EXPECT_TRUE(cap.contains("Failed to persist session"));
    auto upd = cap.find("Failed to persist session update");
    ASSERT_FALSE(upd.empty());
    EXPECT_EQ(*upd[0].field("session_id"), "s");
    EXPECT_EQ(upd[0].level, log::Level::Warn);

    // Nothing of the failed changes was kept, and the store works again.
    Session s = must_get("s");
    EXPECT_EQ(s.state, SessionState::WaitingApproval);
    EXPECT_EQ(s.event_count, 1u);
    EXPECT_EQ(store_->get_events("s").size(), 1u);
    EXPECT_FALSE(store_->get("big"));
    EXPECT_EQ(store_->approve("s"), true);
    EXPECT_EQ(*store_->append_event("s", event("e2", kT0 + 2s)), AppendOutcome::Stored);
    EXPECT_EQ(store_->get_events("s").size(), 2u);
}

TEST(SessionStoreOpen, TemporaryStoreLeavesNothingBehind) {
    fs::path dir;
    {
        auto s = SessionStore::open_temp();
        ASSERT_TRUE(s) << s.error().to_string();
        dir = (*s)->path();
        EXPECT_TRUE(fs::exists(dir));
        ASSERT_TRUE((*s)->create(Session::make("a", AgentType(AgentType::Kind::Codex), "x", {}, std::nullopt)));
        EXPECT_TRUE((*s)->get("a"));
    }
    EXPECT_FALSE(fs::exists(dir));
}

// Runs `fn` in a child process as uid/gid 65534 with TMPDIR set; true when it returned true.
template <class F>
bool as_other_user(const fs::path& tmpdir, F&& fn) {
    pid_t c = fork();
    if (c < 0) return false;
    if (c == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    if (waitpid(c, &st, 0) != c) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(SessionStoreOpen, DefaultDirectory) {
    TempDir tmp;
    hv::test::EnvGuard root("HALVORIN_TEST_ROOT", (tmp.path() / "root").string());
    if (geteuid() == 0) {
        EXPECT_EQ(SessionStore::default_dir(), tmp.path() / "root/var/lib/halvorin/sessions");
        auto s = SessionStore::open_default();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->path(), tmp.path() / "root/var/lib/halvorin/sessions");
    } else {
        EXPECT_EQ(SessionStore::default_dir(), hv::paths::temp_dir() / "halvorin-sessions");
    }
}

// A non-root daemon makes its store directory in the shared temporary directory 0700, and
// refuses one that is a symbolic link or belongs to another user (then the temporary store serves).
TEST(SessionStoreOpen, NonRootSharedDirectoryRules) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon side as another user";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool falls_back;
    };
    const std::vector<Case> cases = {
        {"fresh", [](const fs::path&) {}, false},
        {"symbolic link",
         [](const fs::path& t) {
             fs::create_directory(t / "elsewhere");
             ASSERT_EQ(::chown((t / "elsewhere").c_str(), 65534, 65534), 0);
             fs::create_directory_symlink(t / "elsewhere", t / "halvorin-sessions");
         },
         true},
        {"another user's directory",
         [](const fs::path& t) {
             fs::create_directory(t / "halvorin-sessions");
             fs::permissions(t / "halvorin-sessions", fs::perms::all);
         },
         true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
        c.prepare(tmp.path());
        const fs::path shared = tmp.path() / "halvorin-sessions";
        bool ok = as_other_user(tmp.path(), [&] {
            log::Capture cap(true);
            auto s = SessionStore::open_default();
            if (!s) return false;
            bool warned = cap.contains("Failed to open persistent session store, using temporary");
            bool temp = (*s)->path() != shared;
            return warned == c.falls_back && temp == c.falls_back;
        });
        EXPECT_TRUE(ok) << c.name;
        if (!c.falls_back) {
            struct stat st {};
            ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
            EXPECT_EQ(st.st_uid, 65534u) << c.name;
        }
        if (fs::exists(tmp.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere")) << c.name;
        }
    }
}

// A grant stored in force whose expiry passed while the store was closed is reported once it is
// opened again, though every reader sees it revoked; revoked and still-running grants are not.
TEST_F(SessionStoreTest, GrantsThatLapsedWhileClosed) {
    put(make("s"));
    auto lapsing = store_->provision_jit("s", "/home/dev/.aws", 60);
    auto revoked = store_->provision_jit("s", "/home/dev/.ssh", 60);
    auto running = store_->provision_jit("s", "/home/dev/.kube", 3600);
    ASSERT_TRUE(lapsing && *lapsing && revoked && *revoked && running && *running);
    ASSERT_EQ(store_->revoke_jit("s", **revoked), true);
    EXPECT_TRUE(store_->lapsed_at_open().empty());
    const time::Timestamp expiry = now() + 60s;

    advance(120s);
    reopen();
    const auto& lapsed = store_->lapsed_at_open();
    ASSERT_EQ(lapsed.size(), 1u);
    EXPECT_EQ(lapsed[0].session_id, "s");
    EXPECT_EQ(lapsed[0].jit_id, **lapsing);
    EXPECT_EQ(lapsed[0].scope, "/home/dev/.aws");
    EXPECT_EQ(lapsed[0].expires_at, expiry);
    EXPECT_TRUE(must_get("s").jit_identities[0].revoked);
}
