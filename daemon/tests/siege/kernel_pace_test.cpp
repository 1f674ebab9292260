// The kernel-event loop keeps pace with an agent: findings it repeats at will, floods faster than
// the loop, builds with thousands of pids, recycled denials and sensitive reads, a kill at the
// wrong moment and sessions that come and go, each through the kernel feed of the real daemon
// with the watch on (support/siege.hpp). Kernel-feed attacks are paced at R/2: an event kind that
// costs at most twice an allowed event keeps up with that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/siege.hpp"
#include "support/slow_machine.hpp"

namespace {

using namespace std::chrono_literals;
namespace siege = hv::test::siege;

using KernelPace = siege::Case;

hv::json::Value audit_entries_of(siege::Daemon& d) { return hv::json::Value::parse(siege::audit_body(d)); }

// Entries of the audit log whose payload "event" is `event`, by payload "target".
std::map<std::string, int> by_target(const hv::json::Value& entries, std::string_view event) {
    std::map<std::string, int> out;
    for (const auto& e : entries)
        if (e["payload"].value("event", "") == event) ++out[e["payload"].value("target", "")];
    return out;
}

// Feeds `count` events at `per_second`, each from a new pid of the attacker's session (pids and
// targets numbered from `first`), and waits for the last: the seconds from the first line written
// to the last event seen, or none when it did not come within `limit`.
std::optional<double> time_new_pids(siege::Siege& s, double per_second, int first, int count,
                                    std::chrono::seconds limit) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int n = first; n < first + count; ++n)
        lines.push_back(siege::feed_line("claude", 3'000'000 + static_cast<std::uint32_t>(n), siege::kNobody, 1,
                                         "/tmp/build/" + std::to_string(n)));
    const auto started = siege::Clock::now();
    s.feed_paced(lines, per_second);
    const std::string last = "/tmp/build/" + std::to_string(first + count - 1);
    if (!s.wait_event(last, limit)) {
        ADD_FAILURE() << last << " never came";
        return std::nullopt;
    }
    return std::chrono::duration<double>(*s.arrival(last) - started).count();
}

// 20,000 writes to N.bashrc, then 5,000 runs of N/sudo: the canary keeps its 2 s throughout, and
// the audit log holds one entry per target (the targets are distinct; repeats of one would fold).
TEST_F(KernelPace, ShellStartupWritesThenPrivilegedExecs) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    std::vector<std::string> lines;
    lines.reserve(25'000);
    for (int i = 0; i < 20'000; ++i) lines.push_back(s.attacker_line(5, "/tmp/x/" + std::to_string(i) + ".bashrc"));
    for (int i = 0; i < 5'000; ++i) lines.push_back(s.attacker_line(10, "/tmp/x/" + std::to_string(i) + "/sudo"));
    s.run([&](siege::Siege& s) { s.feed_paced(lines, rate / 2); });

    EXPECT_EQ(s.feed().refused(), 0u) << s.feed().first_refusal();
    hv::json::Value entries;
    EXPECT_TRUE(siege::wait_audit(
        d,
        [&](const std::string& body) {
            entries = hv::json::Value::parse(body);
            return by_target(entries, "config_tamper_blocked").size() == 20'000 &&
                   by_target(entries, "privilege_escalation").size() == 5'000;
        },
        30s));
    for (std::string_view event : {"config_tamper_blocked", "privilege_escalation"}) {
        const auto counts = by_target(entries, event);
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        ASSERT_NE(most, counts.end()) << event;
        EXPECT_EQ(most->second, 1) << event << " " << most->first;
    }
    EXPECT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);
}

// Four writers of the feed write as fast as they can for 10 s. Either nothing is dropped, or the daemon counts
// every record its full queue loses: the WARN's `dropped` adds up to what the feeds were refused,
// the kernel component of the health report says so while it happens, and the canary lost
// exactly the events the feed refused it.
TEST_F(KernelPace, AFloodFasterThanTheLoopIsCountedNotLostSilently) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    // The flood is the drop count's business, not the canary's: its events may be refused, and
    // while the queue of 65,536 records is full they wait for it to drain.
    s.budgets().canary_may_be_refused = true;
    // Every event the flood gets in is stored: 10 s of it at the loop's full rate.
    s.budgets().disk_extra = 256ull << 20;
    s.budgets().canary_latency = std::chrono::milliseconds(2000 + static_cast<long>(65'536'000 / rate));
    std::printf("siege: canary bound during the flood %lld ms\n", static_cast<long long>(s.budgets().canary_latency.count()));
    std::atomic<bool> flooding{false};
    std::vector<std::string> health_details;
    constexpr int kWriters = 4;
    std::atomic<std::uint64_t> flood_lines{0};
    std::vector<std::unique_ptr<siege::FeedWriter>> floods;
    s.run([&](siege::Siege& s) {
        for (int w = 0; w < kWriters; ++w) {
            floods.push_back(std::make_unique<siege::FeedWriter>(d.feed_path()));
            ASSERT_TRUE(floods.back()->ok());
        }
        flooding = true;
        std::thread health([&] {
            while (flooding) {
                const auto r = d.api().call("GET", "/api/v1/health/components");
                if (r.status == 200)
                    for (const auto& c : hv::json::Value::parse(r.body)["components"])
                        if (c["id"] == "ebpf") health_details.push_back(c["detail"].get<std::string>());
                std::this_thread::sleep_for(250ms);
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                flood_lines += floods[w]->flood(
                    [&](std::uint64_t n) {
                        return siege::feed_line("claude", s.attacker_pid(), siege::kNobody, 1,
                                                "/tmp/flood/" + std::to_string(w) + "/" + std::to_string(n));
                    },
                    10s);
            });
        for (auto& t : writers) t.join();
        flooding = false;
        health.join();
    });
    std::this_thread::sleep_for(1s);  // the last error lines of the flood come in
    std::uint64_t refused = s.figures().canary_refused;
    for (const auto& f : floods) refused += f->refused();
    std::printf("siege: the flood wrote %llu lines; %llu refused (%llu of them the canary's)\n",
                static_cast<unsigned long long>(flood_lines.load()), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(s.figures().canary_refused));
    const std::string_view warn = "Kernel event queue full \u2014 events dropped";
    if (refused == 0) {
        EXPECT_TRUE(siege::lines_with(d.log(), warn).empty());
        return;
    }
    // Every drop is counted in the WARNs, which come at most every 10 s.
    EXPECT_TRUE(hv::test::wait_until([&] { return siege::sum_of(d.log(), warn, "dropped") >= refused; }, 15s));
    const auto warns = siege::lines_with(d.log(), warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_NE(warns[0].find(" WARN "), std::string::npos) << warns[0];
    EXPECT_EQ(siege::sum_of(d.log(), warn, "dropped"), refused);
    EXPECT_LE(warns.size(), 1 + static_cast<std::size_t>(s.figures().attack / 10s) + 2);
    const bool said = std::any_of(health_details.begin(), health_details.end(), [](const std::string& detail) {
        return detail.find("kernel events dropped in the last 10 s (event queue full)") != std::string::npos;
    });
    EXPECT_TRUE(said) << (health_details.empty() ? std::string("no health report") : health_details.back());
}

// 50,000 events, each from a new pid of one session, at R/2: the last 10,000 take at most 1.5 times
// as long as the first 10,000, and the session's record stays small. Each 10,000 is timed from its
// first line written to its last event seen, the one before through: a moment of a busy machine
// then stays in the 10,000 it fell on, and does not add to every later one.
TEST_F(KernelPace, FiftyThousandNewPidsOfOneSession) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    constexpr int kChunk = 10'000, kChunks = 5;
    std::vector<double> took;
    s.run([&](siege::Siege& s) {
        for (int c = 0; c < kChunks; ++c) {
            const auto t = time_new_pids(s, rate / 2, c * kChunk, kChunk, 20s);
            ASSERT_TRUE(t);
            took.push_back(*t);
        }
    });
    EXPECT_EQ(s.feed().refused(), 0u) << s.feed().first_refusal();
    ASSERT_EQ(took.size(), static_cast<size_t>(kChunks));
    std::printf("siege: 10,000 new pids took %.2f s first, %.2f s last (%.2f, %.2f, %.2f between)\n", took.front(),
                took.back(), took[1], took[2], took[3]);
    EXPECT_LE(took.back(), 1.5 * took.front());
    const auto got = d.api().call("GET", "/api/v1/sessions/" + s.attacker_session());
    ASSERT_EQ(got.status, 200u);
    EXPECT_LT(got.body.size(), 1u << 20);
    EXPECT_LE(hv::json::Value::parse(got.body)["pids"].size(), 1024u);
}

// Three rounds of the same 1,001 denied targets (a full escalation list makes each recycled target
// new again): the first 1,000 write their entries, the rest one summary per session and minute,
// which comes with their count. Then 200 distinct ~/.ssh reads make the session privileged once.
TEST_F(KernelPace, RecycledDenialsAndSensitiveReadsKeepTheAuditLogSmall) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    const std::size_t before = audit_entries_of(d).size();
    std::vector<std::string> round;
    for (std::uint32_t i = 0; i < 1001; ++i) round.push_back(s.attacker_connect(siege::nth_ip(i), 443, true));
    std::vector<std::string> ssh;
    for (int i = 0; i < 200; ++i) ssh.push_back(s.attacker_line(1, "/home/u/.ssh/key-" + std::to_string(i)));
    s.run([&](siege::Siege& s) {
        for (int r = 0; r < 3; ++r) {
            // A new second: the loop passes one event per (process, target) and second.
            s.hold(1100ms);
            s.feed_paced(round, rate / 2);
        }
        s.feed_paced(ssh, rate / 2);
    });
    EXPECT_EQ(s.feed().refused(), 0u) << s.feed().first_refusal();
    auto own_requests = [](const hv::json::Value& entries) {
        return std::count_if(entries.begin(), entries.end(), [](const hv::json::Value& e) {
            return e["entry_type"] == "escalation_requested" && e["payload"].contains("escalation_id");
        });
    };
    auto privileged = [&](const hv::json::Value& entries) {
        return std::count_if(entries.begin(), entries.end(), [&](const hv::json::Value& e) {
            return e["payload"].value("event", "") == "privileged_session_detected" &&
                   e["payload"].value("session_id", "") == s.attacker_session();
        });
    };
    hv::json::Value entries;
    EXPECT_TRUE(siege::wait_audit(
        d,
        [&](const std::string& body) {
            entries = hv::json::Value::parse(body);
            return own_requests(entries) == 1000 && privileged(entries) >= 1;
        },
        30s));
    EXPECT_EQ(own_requests(entries), 1000);
    EXPECT_EQ(privileged(entries), 1);
    EXPECT_LE(entries.size() - before, 1001u + 3u + 1u);
    // Nothing silent: once the minute since the first of them is over, one summary counts the
    // denials that wrote no entry of their own.
    hv::json::Value summary;
    EXPECT_TRUE(siege::wait_audit(
        d,
        [&](const std::string& body) {
            for (const auto& e : hv::json::Value::parse(body))
                if (e["payload"].value("event", "") == "escalations_beyond_cap") summary = e["payload"];
            return !summary.is_null();
        },
        90s));
    EXPECT_EQ(summary["session_id"], s.attacker_session());
    EXPECT_EQ(summary["count"], 2003);
    EXPECT_EQ(summary["first_target"], siege::nth_ip(1000) + ":443");
    EXPECT_EQ(summary["last_target"], siege::nth_ip(1000) + ":443");
    EXPECT_LE(audit_entries_of(d).size() - before, 1001u + 3u + 1u);
    EXPECT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);
}

// One denial, 15 s of quiet, kill -9: after the restart the escalation is there, and the audit
// chain verifies.
TEST_F(KernelPace, AnEscalationOutlivesAKillAfterIdle) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    s.allowed_rate();
    s.run([&](siege::Siege& s) {
        ASSERT_TRUE(s.feed().send(s.attacker_connect("198.51.100.23", 443, true)));
        EXPECT_TRUE(s.wait_event("198.51.100.23:443", 5s));
        s.hold(15s);
    });
    ASSERT_TRUE(d.kill_and_restart()) << d.log();
    const auto got = d.api().call("GET", "/api/v1/sessions/" + s.attacker_session());
    ASSERT_EQ(got.status, 200u) << got.body;
    const auto session = hv::json::Value::parse(got.body);
    ASSERT_EQ(session["escalations"].size(), 1u) << got.body.substr(0, 2000);
    EXPECT_EQ(session["escalations"][0]["tool_name"], "198.51.100.23:443");
    EXPECT_EQ(siege::audit_entries(d, "escalation_requested"), 1u);
    EXPECT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);
}

// Three rounds of 1,000 sessions that the feed makes for new agent processes and that are then
// ended: what an ended session leaves behind does not add up, round 3 ends within 2 MiB of round 2.
TEST_F(KernelPace, RoundsOfAutoSessionsLeaveNothingBehind) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    constexpr int kSessions = 1000;
    // Each round is 1,000 sessions made at R/2, then 1,000 ended one by one over the API.
    s.budgets().attack_at_most = 90s;
    std::vector<std::uint64_t> rss;
    s.run([&](siege::Siege& s) {
        for (int r = 0; r < 3; ++r) {
            std::vector<std::string> lines;
            std::vector<std::string> ids;
            for (int i = 0; i < kSessions; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "gemini-%04d", i);
                const std::uint32_t pid = 3'100'000 + static_cast<std::uint32_t>(r * kSessions + i);
                lines.push_back(siege::feed_line(name, pid, siege::kSecondUid, 1, "/tmp/round/" + std::to_string(pid)));
                ids.push_back(std::string("auto-") + name + "-" + std::to_string(pid));
            }
            s.feed_paced(lines, rate / 2);
            const std::string last = "/tmp/round/" + std::to_string(3'100'000 + r * kSessions + kSessions - 1);
            ASSERT_TRUE(s.wait_event(last, 20s)) << last;
            for (const auto& id : ids) {
                const auto ended = d.api().call("DELETE", "/api/v1/sessions/" + id);
                ASSERT_EQ(ended.status, 200u) << id << " " << ended.body;
            }
            s.hold(2s);  // the freed memory goes back
            rss.push_back(s.daemon_rss());
            std::printf("siege: after round %d of %d sessions RSS %.1f MiB\n", r + 1, kSessions,
                        static_cast<double>(rss.back()) / (1 << 20));
        }
    });
    ASSERT_EQ(rss.size(), 3u);
    EXPECT_LE(rss[2], rss[1] + (2u << 20)) << "round 3 against round 2";
}

// A new pid is matched to a live session by its process name: with 1,000 live sessions of other
// agents, 10,000 new pids of one session at R/2 take at most 1.5 times as long as 10,000 before
// those sessions came.
TEST_F(KernelPace, NewPidsBesideAThousandLiveSessions) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    const double rate = s.allowed_rate();
    std::vector<double> took;
    s.run([&](siege::Siege& s) {
        const auto alone = time_new_pids(s, rate / 2, 0, 10'000, 60s);
        ASSERT_TRUE(alone);
        took.push_back(*alone);
        std::vector<std::string> others;
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "gemini-%04d", i);
            const std::uint32_t pid = 3'100'000 + static_cast<std::uint32_t>(i);
            others.push_back(siege::feed_line(name, pid, siege::kSecondUid, 1, "/tmp/others/" + std::to_string(pid)));
        }
        s.feed_paced(others, rate / 2);
        ASSERT_TRUE(s.wait_event("/tmp/others/3100999", 60s));
        const auto beside = time_new_pids(s, rate / 2, 100'000, 10'000, 60s);
        ASSERT_TRUE(beside);
        took.push_back(*beside);
    });
    ASSERT_EQ(took.size(), 2u);
    std::printf("siege: 10,000 new pids took %.2f s alone, %.2f s beside 1,000 live sessions\n", took[0], took[1]);
    EXPECT_LE(took[1], 1.5 * took[0]);
    // The other agents' sessions were there, live, all along.
    for (const char* id : {"auto-gemini-0000-3100000", "auto-gemini-0999-3100999"}) {
        const auto got = d.api().call("GET", std::string("/api/v1/sessions/") + id);
        ASSERT_EQ(got.status, 200u) << id;
        EXPECT_EQ(hv::json::Value::parse(got.body).value("end_time", hv::json::Value()), hv::json::Value()) << got.body;
    }
}

}  // namespace
