// The cloud sync against an HTTPS stub console, over a temporary timeline.
#include "cloud_sync/cloud_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analyzer/timeline.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "support/runtime.hpp"
#include "support/stub_server.hpp"

namespace hv {
namespace {

using namespace std::chrono_literals;
using cloud_sync::CloudSync;
using cloud_sync::SyncCursor;
using test::StubReply;
using test::StubRequest;
using test::StubServer;

struct StopLoop : std::runtime_error {
    StopLoop() : std::runtime_error("stop") {}
};

// The waits the loop asked for; the loop ends (by an exception) at the wait after `stop_after`.
struct RecordedWaits {
    std::mutex mu;
    std::vector<long> ms;
    size_t stop_after = 0;
    std::function<void()> on_wait;

    std::function<async::Task<void>(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds d) -> async::Task<void> {
            {
                std::lock_guard lk(mu);
                ms.push_back(static_cast<long>(d.count()));
                if (ms.size() > stop_after) throw StopLoop();
            }
            if (on_wait) on_wait();
            co_return;
        };
    }
};

SecurityEvent make_event(std::string id, uint32_t pid, time::Timestamp at, std::string target = "/home/dev/a.txt") {
    SecurityEvent e;
    e.id = std::move(id);
    e.kind = EventKind::FileOpen;
    e.pid = pid;
    e.uid = 1000;
    e.process = "claude";
    e.target = std::move(target);
    e.timestamp = at;
    return e;
}

json::Value body_of(const StubRequest& r) { return json::Value::parse(r.body); }

std::vector<std::string> ids_of(const StubRequest& r) {
    std::vector<std::string> out;
    const auto body = body_of(r);
    for (const auto& e : body["events"]) out.push_back(e["id"].get<std::string>());
    return out;
}

class CloudSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = analyzer::Timeline::open_temp();
        ASSERT_TRUE(t) << t.error().to_string();
        timeline_ = std::make_shared<analyzer::Timeline>(std::move(*t));
    }

    std::shared_ptr<CloudSync> make(std::string url, std::chrono::milliseconds timeout = 30s) {
        CloudSync::Options o;
        o.ca_file = stub_.ca()->cert_file();
        o.blocking = rt_.blocking();
        o.sleep = waits_.sleeper();
        o.request_timeout = timeout;
        o.hostname = "devbox";
        return CloudSync::create(timeline_, std::move(url), "t", 60, std::move(o));
    }
    std::shared_ptr<CloudSync> make() { return make(stub_.url("")); }

    // `n` events one millisecond apart, ids "e{i}", pids cycling through `pids`.
    std::vector<std::string> fill(size_t n, uint32_t pids = 1, time::Timestamp base = time::now() - 1h) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < n; ++i) {
            ids.push_back("e" + std::to_string(i));
            auto r = timeline_->insert(make_event(ids.back(), 100 + static_cast<uint32_t>(i % pids),
                                                  base + std::chrono::milliseconds(i)));
            EXPECT_TRUE(r);
        }
        timeline_->flush();
        return ids;
    }

    Result<uint64_t> batch(CloudSync& s, SyncCursor& c) { return rt_.run(s.sync_batch(c)); }

    void run_loop(const std::shared_ptr<CloudSync>& s, size_t waits) {
        waits_.stop_after = waits;
        EXPECT_THROW(rt_.run(CloudSync::run(s)), StopLoop);
    }

    void console_ok() { stub_.on("POST", "/api/v1/ingest", StubReply{.body = R"({"status":"ok"})"}); }

    log::Capture cap_{true};
    test::TestRuntime rt_{1, 2};
    StubServer stub_{StubServer::Options{.tls = true}};
    std::shared_ptr<analyzer::Timeline> timeline_;
    RecordedWaits waits_;
};

TEST(CloudSyncId, InstanceIdIsStablePerHost) {
    const auto a = CloudSync::instance_id_for("devbox");
    EXPECT_EQ(a, CloudSync::instance_id_for("devbox"));
    EXPECT_NE(a, CloudSync::instance_id_for("other"));
    ASSERT_EQ(a.size(), 19u);
    EXPECT_EQ(a.substr(0, 3), "hv-");
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_EQ(a, "hv-48f405b20bd67ad8");
    EXPECT_EQ(CloudSync::instance_id_for("unknown"), "hv-4b571fd9c74f904f");
}

TEST_F(CloudSyncTest, TwoHundredFiftyEventsGoInBatchesOf100_100_50) {
    console_ok();
    const auto ids = fill(250, 7);
    auto sync = make();
    run_loop(sync, 4);  // first delay, three intervals, then the empty cycle's interval ends the run

    const auto reqs = stub_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::vector<size_t> sizes = {100, 100, 50};
    size_t next = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].target, "/api/v1/ingest");
        EXPECT_EQ(reqs[i].header("Authorization").value_or(""), "Bearer t");
        EXPECT_EQ(reqs[i].header("Content-Type").value_or(""), "application/json");
        const auto body = body_of(reqs[i]);
        std::vector<std::string> keys;
        for (const auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"instance_id", "events", "cursor", "sequence"}));
        EXPECT_EQ(body["instance_id"], sync->instance_id());
        EXPECT_EQ(body["sequence"].get<uint64_t>(), i + 1);
        const auto got = ids_of(reqs[i]);
        ASSERT_EQ(got.size(), sizes[i]);
        for (const auto& id : got) EXPECT_EQ(id, ids[next++]);
        EXPECT_EQ(body["cursor"], got.back());
    }
    EXPECT_EQ(waits_.ms, (std::vector<long>{45000, 60000, 60000, 60000, 60000}));
    const auto st = sync->status()->snapshot();
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.events_synced, 250u);
    EXPECT_EQ(st.events_pending, 0u);
    EXPECT_TRUE(st.last_sync);
    EXPECT_FALSE(st.last_error);
    for (const auto& r : cap_.records()) EXPECT_EQ(r.line.find("Bearer"), std::string::npos) << r.line;
}

TEST_F(CloudSyncTest, TwelveThousandEventsAreEachSentOnceAlsoAfterTheCursorEventIsPruned) {
    console_ok();
    // The first half old enough for the seven-day prune, the rest recent.
    const auto old_ids = fill(6000, 300, time::now() - std::chrono::days(8));
    std::vector<std::string> ids = old_ids;
    for (size_t i = 0; i < 6000; ++i) {
        ids.push_back("n" + std::to_string(i));
        ASSERT_TRUE(timeline_->insert(
            make_event(ids.back(), 100 + static_cast<uint32_t>(i % 300), time::now() - 1h + std::chrono::milliseconds(i))));
    }
    timeline_->flush();
    auto sync = make();
    SyncCursor cur;
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(batch(*sync, cur).value_or(0), 100u);
    ASSERT_EQ(cur.cursor, "e2999");
    auto removed = timeline_->gc(604800);
    ASSERT_TRUE(removed);
    ASSERT_EQ(*removed, 6000u);
    for (;;) {
        auto n = batch(*sync, cur);
        ASSERT_TRUE(n) << n.error().to_string();
        if (*n == 0) break;
    }
    for (const auto& r : stub_.requests())
        for (auto& id : ids_of(r)) sent.push_back(std::move(id));
    std::vector<std::string> expected(ids.begin(), ids.begin() + 3000);
    expected.insert(expected.end(), ids.begin() + 6000, ids.end());
    EXPECT_EQ(sent, expected);
}

TEST_F(CloudSyncTest, FailuresKeepThePositionAndBackOffUntilASuccess) {
    fill(3);
    int calls = 0;
    stub_.handle([&](const StubRequest&) {
        switch (calls++) {
            case 0: return StubReply{.body = R"({"status":"error"})"};
            case 1: return StubReply{.status = 500, .body = R"({"status":"ok"})"};
            case 2: return StubReply{.body = "not json"};
            default: return StubReply{.body = R"({"status":"ok","message":null,"cursor":null})"};
        }
    });
    auto sync = make();
    std::vector<std::optional<std::string>> errors;
    waits_.on_wait = [&] { errors.push_back(sync->status()->snapshot().last_error); };
    run_loop(sync, 5);

    EXPECT_EQ(waits_.ms, (std::vector<long>{45000, 5000, 10000, 20000, 60000, 60000}));
    using E = std::optional<std::string>;
    EXPECT_EQ(errors, (std::vector<E>{std::nullopt, "Cloud sync error: unknown",
                                      "Cloud sync returned HTTP 500 Internal Server Error",
                                      "Failed to parse sync response", std::nullopt}));
    const auto reqs = stub_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(body_of(reqs[i])["sequence"].get<uint64_t>(), i + 1);
        EXPECT_EQ(ids_of(reqs[i]), (std::vector<std::string>{"e0", "e1", "e2"}));
    }
    EXPECT_EQ(cap_.find("Cloud sync failed").size(), 3u);
    EXPECT_EQ(sync->status()->snapshot().events_synced, 3u);
    const auto j = json::Value::parse(sync->status()->to_json());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "connected", "last_sync", "events_synced", "events_pending",
                                              "last_error", "console_url"}));
    EXPECT_TRUE(j["last_error"].is_null());
    for (const auto& r : cap_.records()) EXPECT_EQ(r.line.find("Bearer"), std::string::npos) << r.line;
}

TEST_F(CloudSyncTest, PlainHttpIsRefusedEveryCycleWithoutARequest) {
    fill(2);
    auto sync = make("http://127.0.0.1:" + std::to_string(stub_.port()));
    run_loop(sync, 9);
    EXPECT_EQ(waits_.ms, (std::vector<long>{45000, 5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
    EXPECT_EQ(stub_.request_count(), 0u);
    const auto st = sync->status()->snapshot();
    EXPECT_EQ(st.last_error, "Console URL must be HTTPS");
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.events_pending, 0u);  // the timeline is never read
}

TEST_F(CloudSyncTest, EmptyTimelineSendsNothing) {
    console_ok();
    auto sync = make();
    run_loop(sync, 2);
    EXPECT_EQ(stub_.request_count(), 0u);
    const auto st = sync->status()->snapshot();
    EXPECT_FALSE(st.connected);
    EXPECT_FALSE(st.last_sync);
    EXPECT_EQ(st.console_url, stub_.url(""));
}

TEST_F(CloudSyncTest, ReplyFailuresByTable) {
    fill(1);
    struct Case {
        const char* name;
        StubReply reply;
        std::string error;
    };
    std::vector<Case> cases = {
        {"401", StubReply{.status = 401}, "Cloud sync returned HTTP 401 Unauthorized"},
        {"10 MiB", StubReply{.body = R"({"status":"ok","message":")" + std::string(10u << 20, 'x') + "\"}"},
         "Failed to parse sync response"},
        {"duplicate", StubReply{.body = R"({"status":"ok","status":"ok"})"}, "Failed to parse sync response"},
        {"no status", StubReply{.body = R"({"cursor":"e0"})"}, "Failed to parse sync response"},
        {"message", StubReply{.body = R"({"status":"busy","message":"try later"})"}, "Cloud sync error: try later"},
        {"cut body", StubReply{.body = R"({"status":"ok"})", .truncate_at = 5}, "Failed to POST event batch"},
        {"stall", StubReply{.never = true}, "Failed to POST event batch"},
    };
    // Only the stall waits for the request time-out; the 10 MiB reply must not run into it.
    auto sync = make(stub_.url(""));
    auto stalling = make(stub_.url(""), 700ms);
    SyncCursor cur;
    uint64_t seq = 0;
    for (auto& c : cases) {
        stub_.on("POST", "/api/v1/ingest", c.reply);
        auto n = batch(c.reply.never ? *stalling : *sync, cur);
        ASSERT_FALSE(n) << c.name;
        EXPECT_EQ(n.error().message(), c.error) << c.name;
        EXPECT_EQ(cur.sequence, ++seq) << c.name;
        EXPECT_FALSE(cur.position) << c.name;
    }
}

TEST_F(CloudSyncTest, TrailingSlashesAreStrippedAndTheConsoleCursorIsFollowed) {
    fill(6);
    std::string reply = R"({"status":"ok","cursor":"e3"})";
    stub_.handle([&](const StubRequest&) { return StubReply{.body = reply}; });
    auto sync = make(stub_.url("") + "//");
    SyncCursor cur;
    ASSERT_EQ(batch(*sync, cur).value_or(0), 6u);
    EXPECT_EQ(cur.cursor, "e3");
    reply = R"({"status":"ok","cursor":"gone"})";
    ASSERT_EQ(batch(*sync, cur).value_or(0), 2u);  // after e3
    EXPECT_EQ(cur.cursor, "gone");
    reply = R"({"status":"ok"})";
    ASSERT_EQ(batch(*sync, cur).value_or(0), 6u);  // an unknown event: from the oldest
    ASSERT_EQ(batch(*sync, cur).value_or(1), 0u);
    const auto reqs = stub_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r.target, "/api/v1/ingest");
    EXPECT_EQ(ids_of(reqs[1]), (std::vector<std::string>{"e4", "e5"}));
}

TEST_F(CloudSyncTest, AnEventOverOneMebibyteIsSkippedAndPassed) {
    console_ok();
    const auto base = time::now() - 1h;
    ASSERT_TRUE(timeline_->insert(make_event("a", 5, base)));
    ASSERT_TRUE(timeline_->insert(make_event("huge", 5, base + 1ms, "/home/dev/" + std::string(1100000, 'x'))));
    ASSERT_TRUE(timeline_->insert(make_event("b", 6, base + 2ms)));
    // Two of about 600 KiB: the second waits for the next batch.
    ASSERT_TRUE(timeline_->insert(make_event("c", 6, base + 3ms, "/home/dev/" + std::string(600000, 'c'))));
    ASSERT_TRUE(timeline_->insert(make_event("d", 6, base + 4ms, "/home/dev/" + std::string(600000, 'd'))));
    timeline_->flush();
    auto sync = make();
    SyncCursor cur;
    ASSERT_EQ(batch(*sync, cur).value_or(0), 3u);
    ASSERT_EQ(batch(*sync, cur).value_or(0), 1u);
    ASSERT_EQ(batch(*sync, cur).value_or(1), 0u);
    const auto reqs = stub_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(ids_of(reqs[0]), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids_of(reqs[1]), (std::vector<std::string>{"d"}));
    const auto warn = cap_.find("Cloud sync: event over 1 MiB skipped");
    ASSERT_EQ(warn.size(), 1u);
    ASSERT_TRUE(warn[0].field("id"));
    EXPECT_EQ(*warn[0].field("id"), "huge");
    ASSERT_TRUE(warn[0].field("bytes"));
}

// Producers stamp an event before they store it, so events reach the timeline out of time order:
// each one is sent once, in the order it was stored, and counted as pending until then.
TEST_F(CloudSyncTest, EventsStoredOutOfTimeOrderAreEachSentOnce) {
    console_ok();
    auto sync = make();
    SyncCursor cur;
    const auto now = time::now();
    struct Stamp {
        const char* id;
        uint32_t pid;
        std::chrono::milliseconds offset;
    } stamps[] = {
        {"a", 1, 0ms},         {"b", 2, -60'000ms},       {"c", 1, 1ms},          {"future", 3, 3 * 3'600'000ms},
        {"past", 3, -5 * 3'600'000ms}, {"beside-b", 2, -60'000ms + 1ms}, {"d", 4, 2ms},
    };
    std::vector<std::string> want;
    for (const auto& s : stamps) {
        ASSERT_TRUE(timeline_->insert(make_event(s.id, s.pid, now + s.offset)));
        timeline_->flush();
        want.emplace_back(s.id);
        rt_.run(sync->update_pending(cur));
        EXPECT_EQ(sync->status()->snapshot().events_pending, 1u) << s.id;
        ASSERT_EQ(batch(*sync, cur).value_or(0), 1u) << s.id;
        rt_.run(sync->update_pending(cur));
        EXPECT_EQ(sync->status()->snapshot().events_pending, 0u) << s.id;
    }
    ASSERT_EQ(batch(*sync, cur).value_or(1), 0u);
    std::vector<std::string> sent;
    for (const auto& r : stub_.requests())
        for (auto& id : ids_of(r)) sent.push_back(std::move(id));
    EXPECT_EQ(sent, want);
}

// A stored event replaced before it was sent (same pid and time) goes once, in its new form.
TEST_F(CloudSyncTest, AnEventReplacedBeforeItWasSentGoesOnce) {
    console_ok();
    const auto at = time::now() - 1s;
    ASSERT_TRUE(timeline_->insert(make_event("first", 7, at)));
    ASSERT_TRUE(timeline_->insert(make_event("other", 8, at + 1ms)));
    timeline_->flush();
    ASSERT_TRUE(timeline_->insert(make_event("replacement", 7, at)));
    timeline_->flush();
    auto sync = make();
    SyncCursor cur;
    rt_.run(sync->update_pending(cur));
    EXPECT_EQ(sync->status()->snapshot().events_pending, 2u);
    ASSERT_EQ(batch(*sync, cur).value_or(0), 2u);
    ASSERT_EQ(batch(*sync, cur).value_or(1), 0u);
    ASSERT_EQ(stub_.request_count(), 1u);
    EXPECT_EQ(ids_of(stub_.requests()[0]), (std::vector<std::string>{"other", "replacement"}));
}

// The interval between cycles is the configured one held to 10 s ... 7 days, with one WARN when it
// had to be moved.
TEST_F(CloudSyncTest, TheIntervalIsHeldToTenSecondsToSevenDays) {
    struct Case {
        uint64_t configured;
        long wait_ms;
        bool warned;
    } cases[] = {{0, 10'000, true},          {9, 10'000, true},          {10, 10'000, false},
                 {604'800, 604'800'000, false}, {604'801, 604'800'000, true}, {UINT64_MAX, 604'800'000, true}};
    for (const auto& c : cases) {
        cap_.clear();
        waits_.ms.clear();
        CloudSync::Options o;
        o.ca_file = stub_.ca()->cert_file();
        o.blocking = rt_.blocking();
        o.sleep = waits_.sleeper();
        auto sync = CloudSync::create(timeline_, stub_.url(""), "t", c.configured, std::move(o));
        EXPECT_EQ(sync->sync_interval_secs(), static_cast<uint64_t>(c.wait_ms / 1000)) << c.configured;
        run_loop(sync, 2);  // the first delay, then two empty cycles
        EXPECT_EQ(waits_.ms, (std::vector<long>{45'000, c.wait_ms, c.wait_ms})) << c.configured;
        const auto warned = cap_.find("Cloud sync interval out of range — clamped");
        ASSERT_EQ(warned.size(), c.warned ? 1u : 0u) << c.configured;
        if (c.warned) EXPECT_EQ(*warned[0].field("configured_secs"), std::to_string(c.configured));
    }
}

TEST_F(CloudSyncTest, PendingCountsStoredEventsAfterThePosition) {
    fill(150, 3);
    console_ok();
    auto sync = make();
    run_loop(sync, 1);  // one cycle
    EXPECT_EQ(sync->status()->snapshot().events_pending, 50u);
    EXPECT_EQ(sync->status()->snapshot().events_synced, 100u);
}

}  // namespace
}  // namespace hv
