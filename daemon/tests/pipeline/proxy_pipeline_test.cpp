// The proxy-event pipeline in process: counters, the SIEM copy, the broadcast, and its quiet end.
#include <gtest/gtest.h>

#include <future>

#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline_fixture.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;

SecurityEvent proxy_event(std::string id, EventKind kind, bool allowed) {
    SecurityEvent e;
    e.id = std::move(id);
    e.kind = kind;
    e.pid = 900;
    e.process = "claude";
    e.target = "api.anthropic.com:443";
    e.allowed = allowed;
    e.timestamp = time::now();
    return e;
}

using ProxyPipeline = test::PipelineFixture;

TEST_F(ProxyPipeline, CountsForwardsAndBroadcastsEachEventThenEndsQuietly) {
    log::Capture cap(true);
    auto total = std::make_shared<std::atomic<uint64_t>>(0);
    auto blocked = std::make_shared<std::atomic<uint64_t>>(0);
    auto [tx, rx] = async::make_queue<SecurityEvent>(rt_->executor(), 256);
    auto done = boost::asio::co_spawn(
        rt_->executor(), pipeline::proxy_event_pipeline(std::move(rx), socket_.timeline, total, blocked, siem_, socket_.ipc),
        boost::asio::use_future);

    const SecurityEvent a = proxy_event("gw-req-1", EventKind::LlmRequest, true);
    const SecurityEvent b = proxy_event("ssl-req-2", EventKind::DlpPii, false);
    ASSERT_EQ(tx.try_send(a), async::TrySend::Sent);
    ASSERT_EQ(tx.try_send(b), async::TrySend::Sent);
    EXPECT_EQ(next_line(), R"({"type":"event","payload":)" + a.to_json() + "}");
    EXPECT_EQ(next_line(), R"({"type":"event","payload":)" + b.to_json() + "}");
    EXPECT_EQ(total->load(), 2u);
    EXPECT_EQ(blocked->load(), 1u);
    std::string s1 = next_siem(), s2 = next_siem();
    if (s1 != a.to_json()) std::swap(s1, s2);
    EXPECT_EQ(s1, a.to_json());
    EXPECT_EQ(s2, b.to_json());

    const auto warned = cap.find("Proxy event → pipeline");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("kind"), "LlmRequest");
    EXPECT_EQ(*warned[1].field("kind"), "DlpPii");
    EXPECT_EQ(*warned[1].field("target"), "api.anthropic.com:443");
    auto stored = socket_.timeline->recent(900, 3600);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);

    // Every sender gone and the queue empty: the task ends without a line.
    const auto lines_before = cap.records().size();
    tx.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cap.records().size(), lines_before);
}

TEST_F(ProxyPipeline, WithoutSiemTargetEventsQueueNothingForTheForwarder) {
    siem_->update_config({});
    auto total = std::make_shared<std::atomic<uint64_t>>(0);
    auto blocked = std::make_shared<std::atomic<uint64_t>>(0);
    auto [tx, rx] = async::make_queue<SecurityEvent>(rt_->executor(), 256);
    auto done = boost::asio::co_spawn(
        rt_->executor(), pipeline::proxy_event_pipeline(std::move(rx), socket_.timeline, total, blocked, siem_, socket_.ipc),
        boost::asio::use_future);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(tx.try_send(proxy_event("gw-req-" + std::to_string(i), EventKind::LlmResponse, true)),
                  async::TrySend::Sent);
    tx.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(total->load(), 200u);
    const auto stats = siem_->stats();
    EXPECT_EQ(stats.events_offered + stats.events_dropped, 0u);
}

}  // namespace
