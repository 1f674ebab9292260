// The kernel-event loop's grouped changes of a session: pids registered in batches into a live set
// with a bounded stored list, the privileged flag set once, requests made at a full list said so,
// and no denial folded into a request that is being resolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "session/pid_starts.hpp"
#include "session/store.hpp"
#include "support/temp.hpp"

namespace hv::session {
namespace {

Session live_session(std::string id) {
    auto s = Session::make(std::move(id), AgentType(AgentType::Kind::Claude), "claude", {}, std::nullopt);
    s.state = SessionState::Active;
    return s;
}

TEST(LoopChanges, PidsJoinTheLiveSetAtOnceAndTheStoredListKeepsTheNewest) {
    test::TempDir dir("hv-loop-pids");
    auto store = SessionStore::open(dir.path() / "s");
    ASSERT_TRUE(store);
    auto& st = **store;
    ASSERT_TRUE(st.create(live_session("a")));
    ASSERT_TRUE(st.create(live_session("b")));
    constexpr uint32_t kPids = 5000;
    for (uint32_t i = 0; i < kPids; ++i) st.register_pid_grouped("a", 3'000'000 + i);
    // Again: nothing new.
    st.register_pid_grouped("a", 3'000'000);
    // Every pid is found at once, the oldest too, without the batch being committed.
    for (uint32_t pid : {3'000'000u, 3'002'500u, 3'000'000u + kPids - 1}) {
        EXPECT_EQ(st.live_session_of_pid(pid), "a") << pid;
        auto found = st.find_by_pid(pid);
        ASSERT_TRUE(found) << pid;
        EXPECT_EQ(found->id, "a");
    }
    EXPECT_EQ(st.live_pids("a").size(), kPids);
    auto expect_newest = [&](const Session& s) {
        ASSERT_EQ(s.pids.size(), kMaxStoredPids);
        for (size_t i = 0; i < kMaxStoredPids; ++i)
            EXPECT_EQ(s.pids[i], 3'000'000 + kPids - kMaxStoredPids + i) << i;
    };
    expect_newest(*st.get("a"));
    st.flush_events();
    expect_newest(*st.get("a"));
    // A session that is not live takes no pid.
    ASSERT_TRUE(st.terminate("b"));
    st.register_pid_grouped("b", 4'000'000);
    EXPECT_FALSE(st.live_session_of_pid(4'000'000));
    EXPECT_TRUE(st.live_pids("b").empty());

    // The dead ones go from the live set, the index and the stored list.
    std::vector<uint32_t> dead;
    for (uint32_t i = 0; i < kPids; i += 2) dead.push_back(3'000'000 + i);
    dead.push_back(9'999'999);  // never registered
    const auto gone = st.forget_pids("a", dead);
    EXPECT_EQ(gone.size(), kPids / 2);
    EXPECT_EQ(st.live_pids("a").size(), kPids / 2);
    EXPECT_FALSE(st.live_session_of_pid(3'000'000));
    EXPECT_FALSE(st.pid_index_lookup(3'000'000));
    EXPECT_EQ(st.live_session_of_pid(3'000'001), "a");
    st.flush_events();
    const auto s = st.get("a");
    EXPECT_EQ(s->pids.size(), kMaxStoredPids / 2);
    for (uint32_t p : s->pids) EXPECT_EQ(p % 2, 1u) << p;

    // Reopened: the stored list is the live set; the older pids went with the process.
    store->reset();
    auto again = SessionStore::open(dir.path() / "s");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->live_pids("a").size(), kMaxStoredPids / 2);
}

TEST(LoopChanges, AnEndedSessionLeavesNoPidOrStartTimeBehind) {
    auto store = SessionStore::open_temp();
    ASSERT_TRUE(store);
    auto& st = **store;
    // As start-up wires it: the start times go with the session.
    st.on_session_end([](const std::string& id) { forget_pid_starts(id); });
    ASSERT_TRUE(st.create(live_session("gone")));
    ASSERT_TRUE(st.create(live_session("stays")));
    const size_t starts_before = pid_start_count();
    for (uint32_t i = 0; i < 2000; ++i) {
        st.register_pid_grouped("gone", 5'000'000 + i);
        record_pid_start("gone", 5'000'000 + i, 1000 + i);
    }
    st.register_pid_grouped("stays", 6'000'000);
    record_pid_start("stays", 6'000'000, 7);
    EXPECT_EQ(st.pid_index_size(), 2001u);
    EXPECT_EQ(recorded_pid_starts("gone").size(), 2000u);

    ASSERT_TRUE(st.terminate("gone"));
    EXPECT_EQ(st.pid_index_size(), 1u);
    EXPECT_EQ(st.pid_index_lookup(6'000'000), "stays");
    EXPECT_TRUE(recorded_pid_starts("gone").empty());
    EXPECT_EQ(recorded_pid_start("stays", 6'000'000), 7u);
    EXPECT_EQ(pid_start_count(), starts_before + 1);
    forget_pid_starts("stays");
}

// A start time read before the registration is recorded only when the process still has it
// after; none read (a process already gone) records none, and the pid still joins the session.
TEST(LoopChanges, AStartReadBeforeTheRegistrationIsKeptOnlyIfTheProcessStillHasIt) {
    test::FakeRoot root;
    auto store = SessionStore::open_temp();
    ASSERT_TRUE(store);
    auto& st = **store;
    ASSERT_TRUE(st.create(live_session("starts")));
    root.process(7001, "cc", 1, 500);
    root.process(7002, "cc", 1, 600);
    register_session_pid_grouped(st, "starts", 7001, 500u);
    register_session_pid_grouped(st, "starts", 7002, 599u);  // the pid went to another process since
    register_session_pid_grouped(st, "starts", 7003, std::nullopt);
    EXPECT_EQ(recorded_pid_start("starts", 7001), 500u);
    EXPECT_EQ(recorded_pid_start("starts", 7002), std::nullopt);
    EXPECT_EQ(recorded_pid_start("starts", 7003), std::nullopt);
    for (uint32_t pid : {7001u, 7002u, 7003u}) EXPECT_EQ(st.live_session_of_pid(pid), "starts") << pid;
    forget_pid_starts("starts");
}

TEST(LoopChanges, PrivilegedIsSetOnceAndAFullListSaysSo) {
    auto store = SessionStore::open_temp();
    ASSERT_TRUE(store);
    auto& st = **store;
    ASSERT_TRUE(st.create(live_session("p")));
    EXPECT_TRUE(st.set_privileged_grouped("p", "first"));
    EXPECT_FALSE(st.set_privileged_grouped("p", "second"));
    EXPECT_FALSE(st.set_privileged_grouped("unknown", "x"));
    EXPECT_EQ(st.get("p")->privileged_reason, "first");
    // A session made privileged otherwise is privileged for the loop too.
    ASSERT_TRUE(st.create(live_session("q")));
    ASSERT_TRUE(st.set_privileged("q", std::string_view("by the API")));
    EXPECT_FALSE(st.set_privileged_grouped("q", "loop"));
    ASSERT_TRUE(st.create(live_session("r")));
    st.record_priv_esc_grouped("r", PrivEscEvent{"sudo", "bash", "/usr/bin/sudo", 1, false, time::now()});
    EXPECT_FALSE(st.set_privileged_grouped("r", "loop"));

    for (size_t i = 0; i < kMaxEscalations; ++i) {
        auto e = st.escalate_grouped("p", "t" + std::to_string(i), "r");
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->at_cap) << i;
    }
    // The list is full: each new request takes the place of the oldest, and says so; a repeat
    // of a pending one is a fold, not a new request.
    for (int round = 0; round < 3; ++round) {
        auto e = st.escalate_grouped("p", "new" + std::to_string(round), "r");
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->at_cap);
        EXPECT_FALSE(e->folded);
    }
    auto repeat = st.escalate_grouped("p", "new0", "r");
    ASSERT_TRUE(repeat);
    EXPECT_TRUE(repeat->folded);
    EXPECT_FALSE(repeat->at_cap);
}

// A denial that comes while its request is being resolved makes a request of its own: it never
// folds into the resolved one.
TEST(LoopChanges, ADenialDuringTheResolvingWriteIsNotFoldedIntoIt) {
    std::atomic<bool> armed{false};
    std::shared_ptr<SessionStore> store;
    std::optional<GroupedEscalation> during;
    SessionStore::Hooks hooks;
    hooks.clock = [&] {
        // The store reads its clock as the resolution is being written.
        if (armed.exchange(false)) during = store->escalate_grouped("s", "203.0.113.7:443", "blocked");
        return time::now();
    };
    auto opened = SessionStore::open_temp(hooks);
    ASSERT_TRUE(opened);
    store = *opened;
    ASSERT_TRUE(store->create(live_session("s")));
    auto first = store->escalate_grouped("s", "203.0.113.7:443", "blocked");
    ASSERT_TRUE(first && !first->folded);
    store->flush_events();
    armed = true;
    ASSERT_EQ(store->resolve_escalation("s", first->id, true, "admin"), true);
    ASSERT_TRUE(during);
    EXPECT_FALSE(during->folded);
    EXPECT_NE(during->id, first->id);
    store->flush_events();
    const auto s = store->get("s");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->escalations.size(), 2u);
    EXPECT_TRUE(s->escalations[0].resolved());
    EXPECT_FALSE(s->escalations[0].count) << "a denial folded into the resolved request";
    EXPECT_FALSE(s->escalations[1].resolved());
    // Later repeats fold into the new pending request.
    auto later = store->escalate_grouped("s", "203.0.113.7:443", "blocked");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->folded);
    EXPECT_EQ(later->id, during->id);
}

}  // namespace
}  // namespace hv::session
