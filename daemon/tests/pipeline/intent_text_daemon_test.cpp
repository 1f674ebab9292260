// A declared intent of a megabyte against the real daemon: every event it does not cover is a
// diff that is logged and kept, and neither the log nor the daemon grows with the intent's length.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/time.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;

constexpr std::string_view kMismatch = "Intent vs behavior mismatch detected";

std::string open_line(uint32_t pid, const std::string& path) {
    return R"({"process":"claude","pid":)" + std::to_string(pid) + R"(,"event_type":1,"path":")" + path +
           R"(","uid":1000,"blocked":0})" + "\n";
}

size_t count_of(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(IntentTextDaemon, AMegabyteIntentThenAThousandEventsKeepLogAndMemorySmall) {
    test::ApiDaemon::Options o;
    o.real_proc = true;
    test::ApiDaemon daemon(o);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    test::Child agent({"sleep", "300"});
    const uint32_t pid = agent.upid();

    // The agent's session exists before the intent comes.
    ASSERT_EQ(daemon.feed("kernel-feed.sock", open_line(pid, "/tmp/warm-up")), "");
    ASSERT_TRUE(daemon.wait_log(std::string(kMismatch))) << daemon.log();

    const std::string intent(1'000'000, 'x');
    const std::string now = time::format_z(time::now());
    ASSERT_EQ(daemon.ask(R"({"type":"record_intent","record":{"session_id":"s","tool_name":"t","intent":")" + intent +
                         R"(","risk_level":"low","timestamp":")" + now + R"(","allowed":true}})" + "\n"),
              "{\"type\":\"ok\"}\n");
    const size_t log_before = daemon.log().size();
    const size_t mismatches_before = count_of(daemon.log(), kMismatch);
    const auto rss_before = daemon.rss_kib();
    ASSERT_TRUE(rss_before);

    constexpr int kEvents = 1000;
    constexpr size_t kLogGrowthLimit = 20u << 20;
    constexpr uint64_t kRssGrowthLimitKib = 50u << 10;
    uint64_t rss_peak = *rss_before;
    size_t seen = 0;
    for (int batch = 0; batch < kEvents / 50; ++batch) {
        std::string lines;
        for (int i = 0; i < 50; ++i) lines += open_line(pid, "/tmp/f-" + std::to_string(batch * 50 + i));
        ASSERT_EQ(daemon.feed("kernel-feed.sock", lines), "");
        // Each batch is handled before the next is sent; a log that outgrows the limit ends the
        // test at once rather than filling the machine.
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::string log = daemon.log();
            seen = count_of(log, kMismatch) - mismatches_before;
            if (auto rss = daemon.rss_kib()) rss_peak = std::max(rss_peak, *rss);
            ASSERT_LT(log.size() - log_before, kLogGrowthLimit) << "after " << seen << " diffs";
            ASSERT_LT(rss_peak - *rss_before, kRssGrowthLimitKib) << "after " << seen << " diffs";
            if (seen >= static_cast<size_t>((batch + 1) * 50)) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "diffs seen: " << seen;
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(seen, static_cast<size_t>(kEvents));
    // Every line names the intent, cut.
    const std::string tail = daemon.log().substr(log_before);
    EXPECT_EQ(count_of(tail, "declared=" + std::string(4093, 'x') + "\u2026"), static_cast<size_t>(kEvents));
    // The diffs are all kept and name the intent as cut.
    auto diffs = daemon.call("GET", "/api/v1/intent-diffs");
    EXPECT_EQ(diffs.status, 200u);
    EXPECT_GE(count_of(diffs.body, std::string(4093, 'x') + "\u2026"), static_cast<size_t>(kEvents));
    EXPECT_EQ(count_of(diffs.body, std::string(4094, 'x')), 0u);
}

}  // namespace
