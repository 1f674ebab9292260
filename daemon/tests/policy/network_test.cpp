// Destination classifiers, the provider address table and the network policy's modes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "policy/network.hpp"

namespace {

using namespace hv;
using namespace hv::policy;

TEST(Classifiers, AlwaysAllowed) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:3000", true},
        {"localhost", true},
        {"127.5.5.5", true},
        {"api.anthropic.com", true},
        {"api.anthropic.com:443", true},
        {"eu.api.openai.com", true},            // a subdomain of a row
        {"xapi.openai.com", false},             // the row's letters without the dot
        {"statsig.anthropic.com:443", true},
        {"registry.npmjs.org:443", true},
        {"github.com", true},
        {"evilgithub.com", false},
        {"example.com", false},
        {"104.18.1.1:443", true},
        {"160.79.104.10", true},
        {"172.64.0.1:443", true},
        {"104.16.0.1", true},
        // Address prefixes and the 127 range count for IPv4 literals only.
        {"127.evil.example", false},
        {"104.18.evil.example", false},
        {"104.18.", false},
        {"127.0.0.1.evil.example", false},
        {"104.18.1.256", false},
        {"", false},
        {"/home/u/.ssh/id_rsa", false},
        {"[::1]:8080", false},
        {"::1", false},
    };
    for (auto [d, want] : cases) EXPECT_EQ(is_whitelisted_destination(d), want) << d;
}

TEST(Classifiers, Infrastructure) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:3000", false},
        {"example.com:53", true},
        {"8.8.8.8:53", true},
        {"[2001:db8::1]:53", true},
        {"example.com:+53", true},
        {"example.com:0053", true},
        {"example.com:53x", false},
        {"example.com:-1", false},
        {"example.com:+", false},
        {"example.com:65536", false},
        {"example.com:99999999999999999999999", false},
        {"[fe80::1]:443", true},
        {"::1", true},
        {"::", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"[::1]]]", true},
        {"fe80::1", true},
        {"2001:db8::1", false},
        {"0.0.0.0:80", true},
        {"169.254.1.1:80", true},
        {"169.254", false},
        {"169.254.evil.example", false},
        {"127.evil.example:80", false},
        {"", true},
        {":443", true},
        {"[", true},
        {"example.com:", false},
        {"203.0.113.9:443", false},
    };
    for (auto [d, want] : cases) EXPECT_EQ(is_infrastructure_destination(d), want) << d;
}

TEST(Classifiers, OddTextsGiveAPlainAnswer) {
    const std::string huge(64 * 1024, '9');
    const std::string texts[] = {huge, huge + ":443", "[" + huge, "\xff\xfe:53", "/données/clé:1", "::::::::", "]:]:"};
    for (const auto& t : texts) {
        (void)is_whitelisted_destination(t);
        (void)is_infrastructure_destination(t);
        LlmAddressTable none;
        EXPECT_FALSE(is_llm_api_destination(t, none));
    }
}

// A pool of one thread for the resolution job, as the blocking pool would run it. The job is held
// until join(), so that what a caller sees while it is still to run does not depend on timing.
class OneJob {
public:
    LlmAddressTable::Poster poster() {
        return [this](std::function<void()> job) {
            ++posted;
            pending_ = std::move(job);
        };
    }
    void join() {
        if (pending_) worker_ = std::thread(std::exchange(pending_, nullptr));
        if (worker_.joinable()) worker_.join();
    }
    ~OneJob() { join(); }
    std::atomic<int> posted{0};

private:
    std::function<void()> pending_;
    std::thread worker_;
};

TEST(LlmAddresses, HostNamesBySubstringAddressesOnceResolved) {
    log::Capture cap(true);
    OneJob pool;
    std::vector<std::string> asked;
    LlmAddressTable table;
    table.configure(pool.poster(), [&](const std::string& host, std::uint16_t port) -> std::vector<std::string> {
        asked.push_back(host + ":" + std::to_string(port));
        if (host == "api.anthropic.com") return {"160.79.104.10", "2607:6bc0::10"};
        if (host == "api.openai.com") return {"162.159.140.245", "160.79.104.10"};
        if (host == "chatgpt.com") throw std::runtime_error("resolver fault");
        return {};
    });

    EXPECT_TRUE(is_llm_api_destination("api.anthropic.com:443", table));
    EXPECT_TRUE(is_llm_api_destination("my.api.openai.com.proxy.example", table));  // substring
    EXPECT_TRUE(is_llm_api_destination("api2geo.cursor.sh", table));
    EXPECT_FALSE(is_llm_api_destination("example.com", table));
    EXPECT_EQ(pool.posted.load(), 0) << "host names never start the resolution";

    // The first address test starts it and does not wait.
    EXPECT_FALSE(is_llm_api_destination("160.79.104.10:443", table));
    EXPECT_FALSE(is_llm_api_destination("162.159.140.245", table));
    pool.join();
    EXPECT_EQ(pool.posted.load(), 1);
    ASSERT_TRUE(table.ready());
    ASSERT_EQ(asked.size(), 14u);
    EXPECT_EQ(asked.front(), "api.anthropic.com:443");
    EXPECT_EQ(asked.back(), "chatgpt.com:443");

    EXPECT_TRUE(is_llm_api_destination("160.79.104.10:443", table));
    EXPECT_TRUE(is_llm_api_destination("162.159.140.245", table));
    EXPECT_FALSE(is_llm_api_destination("203.0.113.9", table));
    EXPECT_FALSE(is_llm_api_destination("2607:6bc0::10", table)) << "the host part ends at the first ':'";
    EXPECT_EQ(pool.posted.load(), 1) << "resolved once";

    auto info = cap.find("Resolved LLM provider IPs for auto-detection");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    EXPECT_EQ(*info[0].field("count"), "3");
}

TEST(LlmAddresses, UnconfiguredOrFailedResolutionAnswersFalse) {
    log::Capture cap(true);
    LlmAddressTable unconfigured;
    EXPECT_FALSE(is_llm_api_destination("160.79.104.10", unconfigured));
    EXPECT_FALSE(unconfigured.ready());

    OneJob pool;
    LlmAddressTable failed;
    failed.configure(pool.poster(), [](const std::string&, std::uint16_t) { return std::vector<std::string>{}; });
    EXPECT_FALSE(is_llm_api_destination("1.2.3.4", failed));
    pool.join();
    EXPECT_TRUE(failed.ready());
    EXPECT_FALSE(is_llm_api_destination("1.2.3.4", failed));
    EXPECT_TRUE(is_llm_api_destination("api.openai.com", failed));
    EXPECT_EQ(*cap.find("Resolved LLM provider IPs for auto-detection").at(0).field("count"), "0");
}

SecurityEvent net_event(std::uint32_t pid, std::string target, std::optional<std::uint32_t> ppid = std::nullopt) {
    return SecurityEvent{.kind = EventKind::NetworkConnect, .pid = pid, .target = std::move(target), .ppid = ppid};
}

TEST(NetworkPolicy, FreshPolicyIsLowAndEnforcing) {
    NetworkPolicy p;
    EXPECT_EQ(p.mode(), NetworkMode::Low);
    EXPECT_EQ(p.enforce_mode(), EnforceMode::Enforce);
    EXPECT_EQ(p.evaluate(net_event(77, "203.0.113.9:443")),
              "Network Low mode: PID 77 not authorized for '203.0.113.9:443'");
    EXPECT_EQ(p.evaluate(net_event(77, "localhost:3000")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(77, "127.0.0.1:8080")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(77, "8.8.8.8:53")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(77, "api.github.com:443")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(77, "127.evil.example:443")),
              "Network Low mode: PID 77 not authorized for '127.evil.example:443'");
}

TEST(NetworkPolicy, ObserveModeLogsInsteadOfAnswering) {
    log::Capture cap(true);
    NetworkPolicy p;
    p.set_enforce_mode(EnforceMode::Observe);
    for (auto m : {NetworkMode::Low, NetworkMode::Medium, NetworkMode::High}) {
        p.set_mode(m);
        EXPECT_EQ(p.evaluate(net_event(77, "203.0.113.9:443")), std::nullopt);
    }
    auto warns = cap.find("Network violation (observe mode — not blocked)");
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("pid"), "77");
    EXPECT_EQ(*warns[0].field("target"), "203.0.113.9:443");
    EXPECT_EQ(*warns[0].field("mode"), "Low");
    EXPECT_EQ(*warns[1].field("mode"), "Medium");
    EXPECT_EQ(*warns[2].field("mode"), "High");
}

TEST(NetworkPolicy, LowChecksThePidAndItsParentOnly) {
    NetworkPolicy p;
    p.register_agent(10);
    p.register_agent(10);
    p.register_fork(11, 10);
    p.register_fork(12, 11);
    const std::string t = "203.0.113.9:443";
    EXPECT_EQ(p.evaluate(net_event(10, t)), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(11, t, 10)), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(12, t, 11)), "Network Low mode: PID 12 not authorized for '203.0.113.9:443'");
    EXPECT_EQ(p.evaluate(net_event(11, t)), "Network Low mode: PID 11 not authorized for '203.0.113.9:443'");
}

TEST(NetworkPolicy, MediumWalksTheRecordedAncestry) {
    NetworkPolicy p;
    p.set_mode(NetworkMode::Medium);
    p.register_agent(10);
    p.register_fork(11, 10);
    p.register_fork(12, 11);
    p.register_fork(13, 99);
    const std::string t = "203.0.113.9:443";
    EXPECT_EQ(p.evaluate(net_event(12, t)), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(13, t, 10)), "Network Medium mode: PID 13 not authorized for '203.0.113.9:443'");
    EXPECT_TRUE(p.is_in_agent_tree(12));
    EXPECT_FALSE(p.is_in_agent_tree(13));
    p.register_fork(12, 20);  // a later parent replaces the earlier one
    EXPECT_FALSE(p.is_in_agent_tree(12));
}

TEST(NetworkPolicy, AncestryWalkEndsOnCyclesAndLongChains) {
    NetworkPolicy p;
    p.register_fork(1, 2);
    p.register_fork(2, 3);
    p.register_fork(3, 1);  // pid reuse made a cycle
    EXPECT_FALSE(p.is_in_agent_tree(1));
    p.register_fork(5, 5);
    EXPECT_FALSE(p.is_in_agent_tree(5));

    NetworkPolicy chain;
    chain.register_agent(1000);
    for (std::uint32_t c = 1001; c <= 1100; ++c) chain.register_fork(c, c - 1);
    EXPECT_TRUE(chain.is_in_agent_tree(1064));   // 64 links up
    EXPECT_FALSE(chain.is_in_agent_tree(1065));  // 65 links: the walk stops
}

TEST(NetworkPolicy, HighAllowsOnlyListedTargets) {
    NetworkPolicy p;
    p.set_mode(NetworkMode::High);
    p.register_agent(10);
    EXPECT_EQ(p.evaluate(net_event(10, "203.0.113.9:443")), "Network High mode: PID 10 not authorized for '203.0.113.9:443'");
    EXPECT_EQ(p.evaluate(net_event(10, "")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(10, "pypi.org:443")), std::nullopt);
    p.allow_destination("203.0.113.9:443");
    EXPECT_EQ(p.evaluate(net_event(55, "203.0.113.9:443")), std::nullopt);
    EXPECT_EQ(p.evaluate(net_event(55, "203.0.113.9")), "Network High mode: PID 55 not authorized for '203.0.113.9'");
}

}  // namespace
