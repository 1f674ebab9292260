// An agent that keeps being denied, against the real daemon: kernel messages through the test
// feed, a child of this test that the feed calls "claude", the loop's progress seen by a socket
// subscriber, the session read back over HTTP, and the daemon's memory from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

using namespace hv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kListFull = "Session escalation list full \u2014 oldest entries dropped";

std::string flood_line(const std::string& process, uint32_t pid, uint32_t type, const std::string& path,
                       int blocked = 0) {
    return R"({"process":")" + process + R"(","pid":)" + std::to_string(pid) + R"(,"event_type":)" +
           std::to_string(type) + R"(,"path":")" + path + R"(","uid":1000,"blocked":)" + std::to_string(blocked) +
           "}\n";
}

std::string flood_connect_line(uint32_t pid, const std::string& ip, int blocked) {
    return R"({"process":"claude","pid":)" + std::to_string(pid) + R"(,"event_type":20,"dest_ip":")" + ip +
           R"(","dest_port":443,"uid":1000,"blocked":)" + std::to_string(blocked) + "}\n";
}

// The i-th of up to 2^24 distinct addresses.
std::string flood_ip(uint32_t i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

size_t flood_count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Reads broadcast lines until an event with `target` comes or the deadline passes.
bool flood_wait_event(test::UnixClient& sub, const std::string& target, Clock::time_point deadline) {
    const std::string needle = R"("target":")" + target + "\"";
    while (Clock::now() < deadline) {
        const std::string line = sub.read_line();
        if (line.empty()) continue;  // a quiet spell: read again until the deadline
        if (line.find(R"("type":"event")") != std::string::npos && line.find(needle) != std::string::npos) return true;
    }
    return false;
}

test::ApiDaemon::Options flood_options() {
    test::ApiDaemon::Options o;
    o.real_proc = true;
    // The daemon keeps the test's own user, as a root daemon can probe its agents: as nobody it
    // could not signal this test's child, and the session reaper would end the session after its
    // first 30 s in the middle of a slow run.
    o.drop_to_nobody = false;
    return o;
}

TEST(DeniedFloodDaemon, TwentyThousandDeniedConnectsKeepTheLoopMovingAndTheRecordBounded) {
    test::ApiDaemon daemon(flood_options());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    test::UnixClient sub(daemon.socket_path(), std::chrono::seconds(2));
    ASSERT_TRUE(sub.send("{\"type\":\"subscribe\"}\n"));
    ASSERT_EQ(sub.read_line(), "{\"type\":\"subscribed\"}\n");
    test::Child agent({"sleep", "600"});
    const uint32_t p = agent.upid();
    const std::string id = "auto-claude-" + std::to_string(p);

    constexpr uint32_t kDenials = 20'000;
    std::string lines;
    lines.reserve(kDenials * 110);
    for (uint32_t i = 0; i < kDenials; ++i) lines += flood_connect_line(p, flood_ip(i), 1);
    lines += flood_line("claude", p, 1, "/tmp/flood-marker");
    ASSERT_EQ(daemon.feed("kernel-feed.sock", lines), "");
    // The loop takes every denial in turn; generous for a loaded machine (the bench holds the rate).
    ASSERT_TRUE(flood_wait_event(sub, "/tmp/flood-marker", Clock::now() + std::chrono::seconds(90)))
        << "the marker did not come through; the daemon's log ends:\n"
        << [&] {
               const std::string log = daemon.log();
               return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
           }();

    const auto got = daemon.call("GET", "/api/v1/sessions/" + id);
    ASSERT_EQ(got.status, 200u);
    EXPECT_LT(got.body.size(), 1u << 20);
    const auto s = json::Value::parse(got.body);
    const auto& escalations = s["escalations"];
    ASSERT_TRUE(escalations.is_array());
    EXPECT_EQ(escalations.size(), 1000u);
    size_t pending = 0;
    for (const auto& e : escalations) pending += e["approved"].is_null();
    EXPECT_EQ(pending, 1000u);
    // The newest are kept, oldest first.
    EXPECT_EQ(escalations[0]["tool_name"], flood_ip(kDenials - 1000) + ":443");
    EXPECT_EQ(escalations[999]["tool_name"], flood_ip(kDenials - 1) + ":443");
    EXPECT_EQ(s["event_count"], kDenials + 1);

    // The daemon's log is written behind the loop: wait for the last denial's line.
    std::string log = daemon.log();
    for (const auto deadline = Clock::now() + std::chrono::seconds(30);
         flood_count(log, "Auto-escalation created for blocked access") < kDenials && Clock::now() < deadline;
         log = daemon.log())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(flood_count(log, kListFull), 1u);
    EXPECT_EQ(flood_count(log, std::string(kListFull) + " session_id=" + id + "\n"), 1u);
    EXPECT_EQ(flood_count(log, "Auto-created session for detected AI agent"), 1u);
    EXPECT_EQ(flood_count(log, "Auto-escalation created for blocked access"), kDenials);

    // Every session route still answers whole JSON.
    for (const std::string& path : {std::string("/api/v1/sessions"), std::string("/api/v1/escalations"),
                                     "/api/v1/sessions/" + id + "/events"}) {
        const auto r = daemon.call("GET", path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_TRUE(json::parse(r.body)) << path;
    }
    const auto listed = json::Value::parse(daemon.call("GET", "/api/v1/escalations").body);
    EXPECT_EQ(listed.size(), 1000u);
}

TEST(DeniedFloodDaemon, EndedAutoSessionsLeaveNoAnalyzerStateBehind) {
    // Pids far above those in use: the daemon finds no such process to signal when a session is
    // ended, and every pid gets a session of its own.
    constexpr uint32_t kFirstPid = 3'100'000;
    constexpr int kSessions = 1000, kRound = 100, kEventsEach = 30;
    test::ApiDaemon::Options options;
    // Large blocks always come from their own mappings and go back at once (large stored values
    // leave no heap behind to hide what the sessions keep), and one heap serves every
    // thread (so that RSS follows what is kept, not how many threads once held some of it).
    options.env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=1";
    test::ApiDaemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    // Under /proc/ the timeline leaves the events out, and a memory-protection event is no intent,
    // observer or baseline matter: besides the session record's event tree they reach only the
    // session's correlation window, which is what the test weighs.
    auto target = [](uint32_t pid, int n) {
        return "/proc/" + std::to_string(pid) + "/maps-" + std::to_string(n) + "-" + std::string(400, 'm');
    };

    // First the stores' page caches fill (about 40 MiB of events in one session), so that what
    // follows weighs what the sessions leave behind. The events are of an ordinary size: a store
    // lookup that passes a row of some hundred KiB reads it whole, and rows like that made every
    // session creation of the rounds slow enough on a busy machine for the reaper to come first.
    const uint32_t warm = kFirstPid - 1;
    for (int chunk = 0; chunk < 4; ++chunk) {
        std::string lines;
        for (int i = 0; i < 2560; ++i)
            lines += flood_line("claude", warm, 25,
                                "/proc/warm/" + std::to_string(chunk * 2560 + i) + std::string(4000, 'w'));
        ASSERT_EQ(daemon.feed("kernel-feed.sock", lines), "");
    }
    auto event_count = [&](const std::string& id) -> uint64_t {
        const auto r = daemon.call("GET", "/api/v1/sessions/" + id);
        if (r.status != 200) return 0;
        return json::Value::parse(r.body)["event_count"].get<uint64_t>();
    };
    auto wait_events = [&](const std::string& id, uint64_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (event_count(id) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    const std::string warm_id = "auto-claude-" + std::to_string(warm);
    ASSERT_TRUE(wait_events(warm_id, 4 * 2560)) << daemon.log();
    ASSERT_EQ(daemon.call("DELETE", "/api/v1/sessions/" + warm_id).status, 200u);

    // The sessions of one round are live together, each under a name that neither contains nor is
    // contained in another (so that no event joins another's session by name); rounds reuse them.
    auto name = [](int i) { return std::string("claude-") + char('0' + i / 10) + char('0' + i % 10); };
    auto pid_of = [&](int round, int i) { return kFirstPid + static_cast<uint32_t>(round * kRound + i); };
    auto id_of = [&](int round, int i) { return "auto-" + name(i) + "-" + std::to_string(pid_of(round, i)); };
    // Round after round of the same load: the rounds of the first 10 s (twice the time the loop's
    // de-duplication remembers a key; the warm-up's keys are gone then too) set up what the load
    // itself keeps; RSS is read after them, then 1,000 more sessions are made and ended.
    auto run_round = [&](int round) -> std::string {
        std::string lines;
        for (int i = 0; i < kRound; ++i)
            for (int n = 0; n < kEventsEach; ++n)
                lines += flood_line(name(i), pid_of(round, i), 25, target(pid_of(round, i), n));
        EXPECT_EQ(daemon.feed("kernel-feed.sock", lines), "");
        if (!wait_events(id_of(round, kRound - 1), kEventsEach))
            return "the last session of round " + std::to_string(round) + " did not get its events";
        for (int i = 0; i < kRound; ++i) {
            // On a slow machine the reaper may have ended a session first (its pid never lived):
            // it ends the same way.
            const auto r = daemon.call("DELETE", "/api/v1/sessions/" + id_of(round, i));
            if (r.status != 200 && !(r.status == 404 && r.body.find("already ended") != std::string::npos))
                return "DELETE of " + id_of(round, i) + ": " + std::to_string(r.status) + " " + r.body;
        }
        return std::string();
    };
    int round = 0;
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (round < 3 || Clock::now() < settle) ASSERT_EQ(run_round(round++), "");
    const auto start = daemon.rss_kib();
    for (int measured = 0; measured < kSessions / kRound; ++measured)
        ASSERT_EQ(run_round(round++), "");
    const auto end = daemon.rss_kib();
    ASSERT_TRUE(start && end);
    EXPECT_LE(*end, *start + 10 * 1024) << "RSS went from " << *start << " KiB to " << *end << " KiB";
}

}  // namespace
