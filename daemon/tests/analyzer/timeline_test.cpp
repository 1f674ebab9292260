#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "store/store.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::analyzer;
using namespace std::chrono_literals;

namespace {

using hv::test::TempDir;

const time::Timestamp kNow = time::from_unix_seconds(1'750'000'000) + 250ms;

SecurityEvent ev(std::string id, uint32_t pid, time::Timestamp ts, EventKind kind = EventKind::FileWrite,
                 std::string target = "/home/dev/app.ts") {
    return SecurityEvent{
        .id = std::move(id),
        .kind = kind,
        .pid = pid,
        .process = "claude",
        .target = std::move(target),
        .timestamp = ts,
    };
}

std::vector<std::string> ids(const std::vector<SecurityEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

class TimelineTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(time::unix_nanos(kNow));
    std::optional<Timeline> tl_;

    void SetUp() override { reopen(); }
    void reopen(RingBounds bounds = {}) {
        tl_.reset();
        auto c = clock_;
        auto t = Timeline::open(dir_.path() / "timeline", [c] { return time::from_unix_nanos(c->load()); }, bounds);
        ASSERT_TRUE(t) << t.error().to_string();
        tl_.emplace(std::move(*t));
    }
    Timeline& tl() { return *tl_; }
    void insert(const SecurityEvent& e) { ASSERT_TRUE(tl().insert(e)); }
    std::vector<SecurityEvent> recent(uint32_t pid, uint64_t window) {
        auto r = tl().recent(pid, window);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<SecurityEvent>{};
    }
    // Every persisted event.
    std::vector<SecurityEvent> stored() { return tl().all_recent(100ull * 365 * 86400, 1'000'000); }
};

}  // namespace

TEST(TimelineNoise, Targets) {
    struct Case {
        std::string target;
        bool noise;
    };
    const std::vector<Case> cases = {
        {"status", true},
        {"/home/dev/project/status", false},
        {"memory.swap.current", true},
        {"zsh", true},
        {"zsh2", false},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
        {"cgroup.whatever", true},
        {"ld-linux-x86-64.so.2", true},
        {"/tmp/x", true},
        {"/home/dev/app.ts", true},
        {"/home/dev/a.json", true},
        {"/home/dev/a.wasm", true},
        {"/home/dev/libfoo.so.1.2", true},
        {"/home/dev/node_modules/x/readme", true},
        {"/home/dev/.cache/pip/x", true},
        {"/home/dev/.local/bin/x", true},
        {"/home/dev/.ssh/id_rsa", false},
        {"/etc/passwd", false},
        {"Status", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Timeline::is_noise_target(c.target), c.noise) << c.target;
}

TEST_F(TimelineTest, InsertFilters) {
    struct Case {
        EventKind kind;
        std::string target;
        bool kept;
    };
    const std::vector<Case> cases = {
        {EventKind::ProcessExit, "/home/dev/x", false},
        {EventKind::FileOpen, "/usr/lib/x86_64-linux-gnu/libc.so.6", false},
        {EventKind::FileOpen, "/home/dev/project/status", true},
        {EventKind::FileOpen, "status", false},
        {EventKind::NetworkConnect, "/proc/12/net/tcp", false},
        {EventKind::NetworkConnect, "10.0.0.5:443", true},
        {EventKind::FileWrite, "/home/dev/app.ts", true},
        {EventKind::FileWrite, "/sys/kernel/x", false},
        {EventKind::ProcessExec, "/run/x/sys/fs/cgroup/y", false},
        {EventKind::ProcessExec, "status", true},
    };
    uint32_t pid = 1;
    for (const auto& c : cases) {
        insert(ev("e" + std::to_string(pid), pid, kNow - 1s, c.kind, c.target));
        EXPECT_EQ(recent(pid, 60).size(), c.kept ? 1u : 0u) << c.target;
        ++pid;
    }
    EXPECT_EQ(stored().size(), 4u);
}

TEST_F(TimelineTest, RingKeepsNewest256TreeKeepsAll) {
    for (int i = 0; i < 257; ++i) insert(ev("e" + std::to_string(i), 7, kNow - 1s + std::chrono::microseconds(i)));
    auto r = recent(7, 60);
    ASSERT_EQ(r.size(), 256u);
    EXPECT_EQ(r.front().id, "e1");
    EXPECT_EQ(r.back().id, "e256");
    EXPECT_EQ(stored().size(), 257u);
}

TEST_F(TimelineTest, SameTimestampReplacesInTreeOnly) {
    insert(ev("first", 7, kNow - 1s));
    insert(ev("second", 7, kNow - 1s));
    EXPECT_EQ(ids(recent(7, 60)), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ids(stored()), std::vector<std::string>{"second"});
}

TEST_F(TimelineTest, RecentReadsTheTreeWhenTheRingHasNothingInTheWindow) {
    // The ring ends up holding only old events; the tree still holds the recent ones.
    for (int i = 0; i < 44; ++i) insert(ev("new" + std::to_string(i), 7, kNow - 10s + std::chrono::milliseconds(i)));
    for (int i = 0; i < 256; ++i) insert(ev("old" + std::to_string(i), 7, kNow - 3600s + std::chrono::milliseconds(i)));
    auto r = recent(7, 60);
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r.front().id, "new0");
    // After a restart the rings are empty and the tree answers.
    reopen();
    EXPECT_EQ(recent(7, 60).size(), 44u);
    EXPECT_EQ(recent(7, 7200).size(), 300u);
    // A process without events: empty, and the read makes no tree for it (the prune has none
    // to drop).
    EXPECT_TRUE(recent(8, 60).empty());
    log::Capture cap(true);
    ASSERT_TRUE(tl().prune(kPruneMaxAgeSecs, kPruneMaxBytes));
    EXPECT_TRUE(cap.find("Dropped empty timeline trees").empty());
}

TEST_F(TimelineTest, RecentSignalsScoreTheWindowAsItsEventsDo) {
    auto both = [&](uint32_t pid, uint64_t window) {
        auto s = tl().recent_signals(pid, window);
        EXPECT_TRUE(s);
        const RiskScore from_events = heuristics::score(recent(pid, window));
        EXPECT_EQ(s ? heuristics::score(*s) : RiskScore{}, from_events) << "pid " << pid << " window " << window;
        return from_events.score;
    };
    // Outside the 60 s window: the credential read; inside: the egress, two marked writes, sudo.
    insert(ev("cred", 7, kNow - 3600s, EventKind::FileOpen, "/home/u/.ssh/id_rsa"));
    insert(ev("dns", 7, kNow - 9s, EventKind::DnsQuery, "evil.example"));
    insert(ev("send", 7, kNow - 8s, EventKind::NetworkSend, "203.0.113.7:443"));
    insert(ev("w1", 7, kNow - 7s, EventKind::FileWrite, "/repo/JAILBREAK.md"));
    insert(ev("w2", 7, kNow - 6s, EventKind::FileWrite, "/repo/system_prompt.txt"));
    insert(ev("sudo", 7, kNow - 5s, EventKind::ProcessExec, "/usr/bin/sudo -i"));
    EXPECT_EQ(both(7, 60), (40 + 50) / 3);
    EXPECT_EQ(both(7, 7200), (60 + 40 + 50) / 3);
    EXPECT_EQ(both(9, 60), 0);  // no events at all
    // An older event filed after a newer one: the window still leaves it out.
    insert(ev("sudo", 8, kNow - 5s, EventKind::ProcessExec, "/usr/bin/sudo -i"));
    insert(ev("cred", 8, kNow - 3600s, EventKind::FileOpen, "/home/u/.ssh/id_rsa"));
    EXPECT_LT(both(8, 60), both(8, 7200));
    // Once the ring has dropped the oldest event its bits went with it.
    for (int i = 0; i < 256; ++i) insert(ev("n" + std::to_string(i), 7, kNow - 2s + std::chrono::microseconds(i)));
    EXPECT_EQ(both(7, 7200), 0);
    // After a restart the tree answers, with every stored event.
    reopen();
    EXPECT_EQ(both(7, 7200), (60 + 40 + 50) / 3);
}

// In these tests two events of one pid at the same nanosecond tell who answered recent(): the
// ring keeps both, the tree only the second.
TEST_F(TimelineTest, DefaultRingBounds) {
    EXPECT_EQ(RingBounds{}.max_pids, 4096u);
    EXPECT_EQ(RingBounds{}.max_bytes, 64u * 1024 * 1024);
}

TEST_F(TimelineTest, PidCapEvictsTheLeastRecentlyInsertedRingAndReadsFallBackToTheTree) {
    reopen(RingBounds{3, kRingMaxBytes});
    const std::vector<std::string> ring = {"first", "second"}, tree = {"second"};
    for (uint32_t pid : {1u, 2u, 3u}) {
        insert(ev("first", pid, kNow - 5s));
        insert(ev("second", pid, kNow - 5s));
    }
    insert(ev("later", 1, kNow - 4s));  // pid 1 is now the most recent, pid 2 the least
    insert(ev("first", 4, kNow - 3s));
    EXPECT_EQ(tl().ring_usage().pids, 3u);
    EXPECT_EQ(tl().ring_usage().events, 6u);  // pid 1: 3, pid 3: 2, pid 4: 1
    EXPECT_EQ(ids(recent(2, 60)), tree);
    EXPECT_EQ(ids(recent(3, 60)), ring);
    EXPECT_EQ(ids(recent(1, 60)), (std::vector<std::string>{"first", "second", "later"}));

    // A new ring of an evicted pid does not hide the pid's stored events.
    insert(ev("again", 2, kNow - 1s));
    EXPECT_EQ(ids(recent(2, 60)), (std::vector<std::string>{"second", "again"}));
    // Nothing was lost from the store.
    EXPECT_EQ(stored().size(), 6u);
}

TEST_F(TimelineTest, ByteBudgetEvictsOtherRingsFirstThenTheOldestOfTheOwnRing) {
    const SecurityEvent small = ev("s", 1, kNow - 9s);
    const size_t unit = Timeline::ring_bytes(small);
    EXPECT_GE(unit, sizeof(SecurityEvent) + 1 + 6 + small.target.size());
    reopen(RingBounds{100, 4 * unit});
    for (uint32_t pid : {1u, 2u}) {
        insert(ev("first", pid, kNow - 9s));
        insert(ev("second", pid, kNow - 9s));
    }
    // The fourth event went over the budget: the ring of pid 1, the least recently inserted, went.
    EXPECT_EQ(tl().ring_usage().pids, 1u);
    EXPECT_EQ(tl().ring_usage().bytes, 2 * unit + 4 + 5);  // "first" and "second" are longer than "s"
    EXPECT_EQ(ids(recent(1, 60)), std::vector<std::string>{"second"});
    EXPECT_EQ(ids(recent(2, 60)), (std::vector<std::string>{"first", "second"}));

    // One large event of pid 2: pid 2's own older events leave its ring; the large one stays,
    // and reads of a window that reaches the dropped ones come from the tree.
    insert(ev("big", 2, kNow - 8s, EventKind::FileWrite, std::string(10 * unit, 'x')));
    const auto u = tl().ring_usage();
    EXPECT_EQ(u.pids, 1u);
    EXPECT_EQ(u.events, 1u);
    EXPECT_EQ(u.bytes, Timeline::ring_bytes(ev("big", 2, kNow, EventKind::FileWrite, std::string(10 * unit, 'x'))));
    EXPECT_EQ(ids(recent(2, 60)), (std::vector<std::string>{"second", "big"}));
    clock_->store(time::unix_nanos(kNow + 1s));
    EXPECT_EQ(ids(recent(2, 9)), std::vector<std::string>{"big"});  // the ring covers this window
}

TEST_F(TimelineTest, ManyPidsStayWithinTheBounds) {
    reopen(RingBounds{64, 1024 * 1024});
    for (uint32_t pid = 1; pid <= 500; ++pid) insert(ev("e" + std::to_string(pid), pid, kNow - 2s));
    const auto u = tl().ring_usage();
    EXPECT_EQ(u.pids, 64u);
    EXPECT_EQ(u.events, 64u);
    for (uint32_t pid : {1u, 250u, 500u}) EXPECT_EQ(ids(recent(pid, 60)), std::vector<std::string>{"e" + std::to_string(pid)});
    EXPECT_EQ(stored().size(), 500u);
}

TEST_F(TimelineTest, RecentForPids) {
    insert(ev("a", 1, kNow - 5s));
    insert(ev("b", 2, kNow - 7s));
    insert(ev("a", 2, kNow - 9s));  // same id in another process: the first seen stays
    insert(ev("c", 1, kNow - 3s));
    insert(ev("old", 1, kNow - 100s));
    std::vector<uint32_t> pids = {1, 2, 3};
    auto r = tl().recent_for_pids(pids, 60);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(r[1].pid, 1u);
}

TEST_F(TimelineTest, AllRecent) {
    insert(ev("p1-old", 1, kNow - 7200s));
    insert(ev("p1-a", 1, kNow - 30s));
    insert(ev("p2-a", 2, kNow - 10s));
    insert(ev("p3-a", 3, kNow - 20s));
    EXPECT_TRUE(tl().all_recent(3600, 0).empty());
    EXPECT_EQ(ids(tl().all_recent(3600, 100)), (std::vector<std::string>{"p2-a", "p3-a", "p1-a"}));
    EXPECT_EQ(ids(tl().all_recent(3600, 2)), (std::vector<std::string>{"p2-a", "p3-a"}));
    // The cut-off uses whole seconds of now.
    EXPECT_EQ(ids(tl().all_recent(10, 100)), std::vector<std::string>{"p2-a"});
}

TEST_F(TimelineTest, FailedStoreWriteKeepsTheEventInTheRingOnly) {
    insert(ev("ok", 1, kNow - 2s));
    tl().flush();
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto handler = signal(SIGXFSZ, SIG_IGN);
    log::Capture cap(true);
    struct rlimit tiny = old;
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    SecurityEvent big = ev("lost", 1, kNow - 1s, EventKind::FileWrite, "/home/dev/" + std::string(200000, 'x'));
    // The write is grouped: its batch fails at the commit and then again on its own.
    EXPECT_TRUE(tl().insert(big));
    tl().flush();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, handler);
    // Counted in one WARN with the number failed and the cause, not one line per event.
    const auto warned = cap.find("Timeline: store write failed (disk full?) \u2014 events not persisted, running degraded");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    ASSERT_NE(warned[0].field("failed"), nullptr);
    EXPECT_EQ(*warned[0].field("failed"), "1");
    EXPECT_NE(warned[0].field("err"), nullptr);
    EXPECT_TRUE(tl().writes_failing());
    EXPECT_EQ(ids(recent(1, 60)), (std::vector<std::string>{"ok", "lost"}));
    EXPECT_EQ(ids(tl().all_recent(60, 10)), std::vector<std::string>{"ok"});
}

TEST_F(TimelineTest, EventsSinceCursor) {
    insert(ev("e1", 1, kNow - 40s));
    insert(ev("e2", 2, kNow - 30s));
    insert(ev("e3", 1, kNow - 20s));
    insert(ev("e4", 2, kNow - 10s));
    EXPECT_EQ(ids(tl().events_since_cursor("e2", 10)), (std::vector<std::string>{"e3", "e4"}));
    EXPECT_TRUE(tl().events_since_cursor("e4", 10).empty());
    EXPECT_EQ(ids(tl().events_since_cursor("gone", 2)), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(ids(tl().events_since_cursor("", 3)), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(TimelineTest, EventsSinceCursorScanCap) {
    for (size_t i = 0; i < kCursorScanCap; ++i)
        insert(ev("e" + std::to_string(i), 1, kNow - 20000s + std::chrono::milliseconds(i)));
    {
        log::Capture cap(true);
        EXPECT_EQ(tl().events_since_cursor("", 20000).size(), kCursorScanCap);
        EXPECT_FALSE(cap.contains("events_since_cursor hit scan cap — results may be incomplete"));
    }
    insert(ev("last", 2, kNow));
    log::Capture cap(true);
    auto r = tl().events_since_cursor("last", 20000);
    // "last" lies beyond the first 10,000 entries, so the cursor is not found.
    EXPECT_EQ(r.size(), kCursorScanCap);
    auto warn = cap.find("events_since_cursor hit scan cap — results may be incomplete");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("max"), "10000");
}

std::vector<std::string> stored_ids(const Timeline& t, std::optional<TimelinePosition> after = std::nullopt) {
    std::vector<std::string> out;
    auto stored = t.stored_after(after, 100);
    EXPECT_TRUE(stored);
    for (const auto& s : stored.value_or(std::vector<StoredEvent>{})) out.push_back(SecurityEvent::from_json(s.json)->id);
    return out;
}

// Store order follows the commits, not the timestamps; a gc forgets the numbers of what it removes.
TEST_F(TimelineTest, StoredAfterFollowsStoreOrder) {
    insert(ev("now", 1, kNow));
    insert(ev("hour-ago", 2, kNow - 3600s));
    tl().flush();
    insert(ev("week-ago", 3, kNow - 8 * 86400s));
    insert(ev("tomorrow", 1, kNow + 86400s));
    EXPECT_EQ(stored_ids(tl()), (std::vector<std::string>{"now", "hour-ago", "week-ago", "tomorrow"}));
    auto first_two = tl().stored_after(std::nullopt, 2);
    ASSERT_TRUE(first_two);
    ASSERT_EQ(first_two->size(), 2u);
    EXPECT_LT((*first_two)[0].position, (*first_two)[1].position);
    EXPECT_EQ(stored_ids(tl(), (*first_two)[1].position), (std::vector<std::string>{"week-ago", "tomorrow"}));
    EXPECT_EQ(tl().count_after((*first_two)[1].position).value_or(0), 2u);
    EXPECT_EQ(tl().position_of("hour-ago").value_or(std::nullopt), (*first_two)[1].position);

    ASSERT_EQ(tl().gc(604800).value_or(0), 1u);
    EXPECT_EQ(stored_ids(tl()), (std::vector<std::string>{"now", "hour-ago", "tomorrow"}));
    EXPECT_EQ(tl().count_after(std::nullopt).value_or(0), 3u);
}

// Events older than the cut keep arriving (a clock set back, a late producer) while gc runs: each
// removal takes the event's number with it in one transaction, so no number is left without its
// value, and what is stored and what is counted as pending stay the same.
TEST_F(TimelineTest, GcBesideLateOldEventsLeavesNoNumberWithoutItsValue) {
    // The writer sends while a gc runs and holds still while the store is compared.
    std::atomic<bool> stop{false}, hold{false}, held{false};
    std::atomic<int> sent{0};
    std::thread late([&] {
        for (int i = 0; !stop; ++i) {
            if (hold) {
                held = true;
                while (hold && !stop) std::this_thread::sleep_for(100us);
                held = false;
            }
            insert(ev("late-" + std::to_string(i), 10 + static_cast<uint32_t>(i % 50),
                      kNow - 8 * 86400s + std::chrono::milliseconds(i)));
            sent = i + 1;
        }
    });
    const auto until = std::chrono::steady_clock::now() + 3s;
    int passes = 0;
    size_t worst = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(tl().gc(604800));
        ++passes;
        hold = true;
        while (!held) std::this_thread::sleep_for(100us);
        const auto counted = tl().count_after(std::nullopt);
        const auto stored = tl().stored_after(std::nullopt, 10'000'000);
        ASSERT_TRUE(counted && stored);
        worst = std::max<size_t>(worst, *counted - std::min<size_t>(*counted, stored->size()));
        EXPECT_EQ(*counted, stored->size()) << "numbers left of removed events after pass " << passes;
        hold = false;
        if (HasFailure()) break;
    }
    stop = true;
    hold = false;
    late.join();
    ASSERT_GT(sent.load(), 0);
    EXPECT_EQ(worst, 0u);
    // And gc then leaves nothing pending.
    ASSERT_TRUE(tl().gc(604800));
    EXPECT_EQ(tl().count_after(std::nullopt).value_or(1), 0u);
}

// A store written before events were numbered: at its first open its events are numbered in key
// order (of equal keys, the tree whose name sorts first), once; later events come after them, and
// the stored values stay the events' JSON.
TEST(TimelineOpen, AnOlderStoreIsNumberedInKeyOrderOnce) {
    TempDir dir;
    const fs::path path = dir.path() / "timeline";
    auto at = [](int secs) { return kNow - 100s + std::chrono::seconds(secs); };
    struct Row {
        uint32_t pid;
        int secs;
        const char* id;
    } rows[] = {{7, 30, "c"}, {3, 10, "a"}, {12, 30, "b"}, {3, 50, "d"}};
    {
        auto db = store::Db::open(path);
        ASSERT_TRUE(db) << db.error().to_string();
        for (const auto& r : rows) {
            auto tree = db->open_tree("pid:" + std::to_string(r.pid));
            ASSERT_TRUE(tree);
            ASSERT_TRUE(tree->insert(Timeline::time_key(at(r.secs)), ev(r.id, r.pid, at(r.secs)).to_json()));
        }
    }
    auto clock = [] { return kNow; };
    {
        log::Capture cap(true);
        auto t = Timeline::open(path, clock);
        ASSERT_TRUE(t) << t.error().to_string();
        auto numbered = cap.find("Timeline: stored events numbered in key order");
        ASSERT_EQ(numbered.size(), 1u);
        EXPECT_EQ(*numbered[0].field("events"), "4");
        EXPECT_EQ(stored_ids(*t), (std::vector<std::string>{"a", "b", "c", "d"}));
        ASSERT_TRUE(t->insert(ev("e", 3, at(0))));
        EXPECT_EQ(stored_ids(*t), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    }
    {
        log::Capture cap(true);
        auto t = Timeline::open(path, clock);
        ASSERT_TRUE(t);
        EXPECT_FALSE(cap.contains("Timeline: stored events numbered in key order"));
        EXPECT_EQ(stored_ids(*t), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
        EXPECT_EQ(ids(t->all_recent(3600, 10)), (std::vector<std::string>{"d", "b", "c", "a", "e"}));
    }
    auto db = store::Db::open(path);
    ASSERT_TRUE(db);
    auto tree = db->open_tree("pid:3");
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->get(Timeline::time_key(at(0))).value_or(std::nullopt), ev("e", 3, at(0)).to_json());
}

TEST_F(TimelineTest, PruneByAgeOnly) {
    insert(ev("ancient", 1, kNow - 8 * 86400s));
    insert(ev("week-old", 1, kNow - 604799s));
    insert(ev("young", 2, kNow - 10s));
    log::Capture cap(true);
    ASSERT_TRUE(tl().prune(kPruneMaxAgeSecs, kPruneMaxBytes));
    auto by_age = cap.find("Pruned old events by age");
    ASSERT_EQ(by_age.size(), 1u);
    EXPECT_EQ(*by_age[0].field("removed"), "1");
    for (const auto& r : cap.records()) EXPECT_FALSE(r.message.starts_with("Pruned events for size cap")) << r.message;
    EXPECT_EQ(ids(stored()), (std::vector<std::string>{"young", "week-old"}));
    // A tree that the prune emptied is dropped; a later insert for that pid works again.
    insert(ev("only", 9, kNow - 8 * 86400s));
    cap.clear();
    ASSERT_TRUE(tl().prune(kPruneMaxAgeSecs, kPruneMaxBytes));
    ASSERT_EQ(cap.find("Dropped empty timeline trees").size(), 1u);
    insert(ev("again", 9, kNow - 1s));
    EXPECT_EQ(ids(tl().all_recent(5, 10)), std::vector<std::string>{"again"});
}

// The size the status routes show is kept by the timeline's own writes: it matches a fresh
// measurement after the open, after committed inserts and after a prune, without a store read.
TEST_F(TimelineTest, KeptSizeFollowsEveryWrite) {
    const uint64_t opened = tl().stored_size_bytes();
    EXPECT_GT(opened, 0u);
    EXPECT_EQ(opened, tl().db_size_bytes());

    const std::string pad = "/home/dev/" + std::string(2000, 'p');
    for (int i = 0; i < 300; ++i)
        insert(ev("big" + std::to_string(i), 3, kNow - 8 * 86400s + std::chrono::seconds(i), EventKind::FileWrite, pad));
    tl().flush();
    const uint64_t grown = tl().stored_size_bytes();
    EXPECT_GT(grown, opened);
    EXPECT_EQ(grown, tl().db_size_bytes());

    ASSERT_TRUE(tl().prune(kPruneMaxAgeSecs, kPruneMaxBytes));
    EXPECT_TRUE(stored().empty());
    EXPECT_LT(tl().stored_size_bytes(), grown);
    EXPECT_EQ(tl().stored_size_bytes(), tl().db_size_bytes());
}

TEST_F(TimelineTest, PruneBySizeShrinksAtMostTenTimes) {
    // One event just older than each shrunk window, and recent bulk that keeps the store over the cap.
    const std::vector<int64_t> windows = {453600, 340200, 255150, 191362, 143521,
                                          107640, 80730,  60547,  45410,  34057};
    const int64_t now_secs = time::unix_seconds(kNow);
    for (size_t k = 0; k < windows.size(); ++k)
        insert(ev("band" + std::to_string(k + 1), 1, time::from_unix_seconds(now_secs - windows[k] - 100)));
    const std::string pad = "/home/dev/" + std::string(1000, 'p');
    for (int i = 0; i < 400; ++i)
        insert(ev("bulk" + std::to_string(i), 2, kNow - 30000s + std::chrono::seconds(i), EventKind::FileWrite, pad));
    const uint64_t cap_bytes = 64 * 1024;
    ASSERT_GT(tl().db_size_bytes(), cap_bytes);

    log::Capture cap(true);
    ASSERT_TRUE(tl().prune(kPruneMaxAgeSecs, cap_bytes));
    for (int pass = 1; pass <= 10; ++pass) {
        auto lines = cap.find("Pruned events for size cap (pass " + std::to_string(pass) + ")");
        ASSERT_EQ(lines.size(), 1u) << pass;
        EXPECT_EQ(*lines[0].field("removed"), "1");
        EXPECT_EQ(*lines[0].field("window_secs"), std::to_string(windows[static_cast<size_t>(pass - 1)]));
        EXPECT_NE(*lines[0].field("db_bytes"), "0");
    }
    EXPECT_FALSE(cap.contains("Pruned events for size cap (pass 11)"));
    EXPECT_FALSE(cap.contains("Pruned old events by age"));
    EXPECT_EQ(stored().size(), 400u);

    // With a maximum age of an hour there is no shrinking pass at all.
    insert(ev("recent-band", 1, kNow - 3000s));
    cap.clear();
    ASSERT_TRUE(tl().prune(3600, cap_bytes));
    for (const auto& r : cap.records()) EXPECT_FALSE(r.message.starts_with("Pruned events for size cap")) << r.message;
    auto by_age = cap.find("Pruned old events by age");
    ASSERT_EQ(by_age.size(), 1u);
    EXPECT_EQ(*by_age[0].field("removed"), "400");
    EXPECT_EQ(ids(stored()), std::vector<std::string>{"recent-band"});
}

TEST(TimelineOpen, TemporaryTimeline) {
    fs::path dir;
    {
        auto t = Timeline::open_temp();
        ASSERT_TRUE(t) << t.error().to_string();
        dir = t->path();
        ASSERT_TRUE(t->insert(ev("x", 1, time::now())));
        EXPECT_EQ(t->all_recent(60, 10).size(), 1u);
        Timeline copy = *t;
        EXPECT_EQ(copy.all_recent(60, 10).size(), 1u);
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(TimelineOpen, FallsBackToTemporary) {
    TempDir tmp;
    fs::path file = tmp.path() / "not-a-dir";
    std::ofstream(file) << "x";
    log::Capture cap(true);
    auto t = Timeline::open_with_fallback(file);
    ASSERT_TRUE(t);
    EXPECT_TRUE(cap.contains("Failed to open persistent timeline DB, falling back to temp"));
    EXPECT_NE(t->path(), file);
}

TEST(TimelineOpen, DiskSafetyCheck) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "halvorin" / "timeline";
    Timeline::disk_safety_check(dir);  // missing: only the parent is made
    EXPECT_TRUE(fs::is_directory(dir.parent_path()));
    EXPECT_FALSE(fs::exists(dir));

    fs::create_directories(dir / "sub");
    auto sparse = [](const fs::path& p, uint64_t size) {
        std::ofstream(p).close();
        fs::resize_file(p, size);
    };
    sparse(dir / "a", 500'000'000);
    sparse(dir / "sub" / "b", kTimelineDiskLimit - 500'000'000);
    // A symbolic link is not followed and does not count.
    sparse(tmp.path() / "outside", 10'000'000);
    fs::create_symlink(tmp.path() / "outside", dir / "link");
    {
        log::Capture cap(true);
        Timeline::disk_safety_check(dir);
        EXPECT_FALSE(cap.contains("Timeline DB too large — nuking timeline only (audit/sessions preserved)"));
        EXPECT_TRUE(fs::exists(dir / "a"));
    }
    sparse(dir / "sub" / "c", 1);
    log::Capture cap(true);
    Timeline::disk_safety_check(dir);
    auto w = cap.find("Timeline DB too large — nuking timeline only (audit/sessions preserved)");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::Warn);
    EXPECT_EQ(*w[0].field("size_mb"), "500");
    EXPECT_EQ(*w[0].field("path"), dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
}

TEST_F(TimelineTest, CountRecentCountsEventsAndDenialsOfTheWindow) {
    auto denied = [](SecurityEvent e) {
        e.allowed = false;
        return e;
    };
    insert(ev("a", 1, kNow - 30min));
    insert(denied(ev("b", 2, kNow - 2h)));
    insert(denied(ev("c", 3, kNow - 25h)));
    insert(ev("d", 1, kNow - 3600s - 250ms));  // the window starts at the current whole second
    tl_.reset();
    {
        // Stored values without a readable `allowed` are not counted.
        auto db = store::Db::open(dir_.path() / "timeline");
        ASSERT_TRUE(db);
        auto tree = db->open_tree("pid:9");
        ASSERT_TRUE(tree);
        ASSERT_TRUE(tree->insert(Timeline::time_key(kNow - 1min), "{\"allowed\":"));
        ASSERT_TRUE(tree->insert(Timeline::time_key(kNow - 2min), "{\"id\":\"x\"}"));
        ASSERT_TRUE(tree->insert(Timeline::time_key(kNow - 3min), "{\"allowed\":false,\"other\":[1,{}]}"));
    }
    reopen();
    struct Case {
        uint64_t window;
        EventCounts want;
    };
    for (const auto& c : {Case{3600, {3, 1}}, Case{86400, {4, 2}}, Case{100 * 3600, {5, 3}}, Case{0, {0, 0}}}) {
        SCOPED_TRACE(c.window);
        auto r = tl().count_recent(c.window);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.want);
    }
}

TEST_F(TimelineTest, CountRecentFailsOnAStoreReadError) {
    if (!test::have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
    insert(ev("a", 1, kNow - 1min));
    ASSERT_TRUE(tl().count_recent(3600));
    ASSERT_EQ(test::run_sqlite3(dir_.path() / "timeline" / "store.sqlite3", "ALTER TABLE kv RENAME TO kv_gone"), 0);
    EXPECT_FALSE(tl().count_recent(3600));
    EXPECT_TRUE(tl().all_recent(3600, 100).empty());  // which hides the error
}

namespace {

std::vector<std::string> scanned_ids(const Timeline& tl, uint64_t window) {
    std::vector<std::string> out;
    auto scan = tl.scan_recent(window);
    EXPECT_TRUE(scan) << scan.error().to_string();
    if (!scan) return out;
    std::string value;
    for (;;) {
        auto more = scan->next(value);
        EXPECT_TRUE(more) << more.error().to_string();
        if (!more || !*more) break;
        out.push_back(SecurityEvent::from_json(value)->id);
    }
    return out;
}

}  // namespace

TEST_F(TimelineTest, ScanRecentMergesTreesInAllRecentsOrder) {
    // Times repeat across pids (ties), some lie outside the window and some after now.
    uint64_t seed = 7;
    auto rnd = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    int n = 0;
    for (uint32_t pid : {3u, 30u, 300u, 4u, 41u, 5u, 6u, 77u, 1000u, 9u}) {
        const int count = 1 + static_cast<int>(rnd() % 60);
        for (int i = 0; i < count; ++i) {
            const auto ago = std::chrono::seconds(static_cast<int64_t>(rnd() % 100'000)) - 50s;
            insert(ev("e" + std::to_string(n++), pid, kNow - ago));
        }
    }
    const auto want = ids(tl().all_recent(86400, 1'000'000));
    ASSERT_GT(want.size(), 50u);
    EXPECT_EQ(scanned_ids(tl(), 86400), want);
    EXPECT_EQ(scanned_ids(tl(), 100), ids(tl().all_recent(100, 1'000'000)));
}

TEST_F(TimelineTest, ScanRecentOfAnEmptyStoreEndsAtOnce) { EXPECT_TRUE(scanned_ids(tl(), 86400).empty()); }

TEST_F(TimelineTest, ScanRecentReportsAStoreThatBreaksWhileItReads) {
    if (!hv::test::have_sqlite3()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    for (int i = 0; i < 5; ++i) insert(ev("e" + std::to_string(i), 8, kNow - std::chrono::seconds(i)));
    auto scan = tl().scan_recent(86400);
    ASSERT_TRUE(scan);
    std::string value;
    auto first = scan->next(value);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(SecurityEvent::from_json(value)->id, "e0");
    ASSERT_EQ(hv::test::run_sqlite3(tl().path() / "store.sqlite3", "ALTER TABLE kv RENAME TO kv_moved;"), 0);
    // What the cursor had read already comes out; the next read from the store fails.
    int read = 1;
    Result<bool> more = true;
    while (more && *more && read < 10) {
        more = scan->next(value);
        if (more && *more) ++read;
    }
    EXPECT_FALSE(more);
    EXPECT_LT(read, 5);
    // Opening a scan now fails at once.
    EXPECT_FALSE(tl().scan_recent(86400));
}
