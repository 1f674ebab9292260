// Behaviour baselines: learning, maturity by distinct sessions, and the three findings.
#include <gtest/gtest.h>

#include "analyzer/baseline.hpp"
#include "common/json.hpp"

using namespace hv;
using namespace hv::analyzer;

namespace {

SecurityEvent baseline_event(EventKind kind, std::string target, std::string process = "claude") {
    return SecurityEvent{.id = "e", .kind = kind, .process = std::move(process), .target = std::move(target)};
}

class Baseline : public ::testing::Test {
protected:
    // Five sessions of "claude" make its baseline mature.
    void mature(const std::string& agent = "claude") {
        for (int i = 0; i < 5; ++i) engine_.process(baseline_event(EventKind::DnsQuery, "x", agent), "s" + std::to_string(i));
    }
    time::Timestamp now_ = time::from_unix_seconds(1'700'000'000);
    BaselineEngine engine_{[this] { return now_; }};
};

}  // namespace

TEST(BaselineHelpers, PathsAndDestinations) {
    EXPECT_EQ(baseline::normalize_dest("10.0.0.5:443"), "10.0.0.5");
    EXPECT_EQ(baseline::normalize_dest("[::1]:80"), "[::1]");
    EXPECT_EQ(baseline::normalize_dest("host"), "host");
    EXPECT_EQ(baseline::normalize_dest(""), "");
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"/usr/bin/python3", "python3"},
                                                                           {"/usr/bin/", "bin"},
                                                                           {"make", "make"},
                                                                           {"/", "/"},
                                                                           {"/a/..", "/a/.."},
                                                                           {"", ""},
                                                                           {"/a/b/.", "b"},
                                                                           {"/a/\xff", "\xEF\xBF\xBD"}})
        EXPECT_EQ(baseline::basename(in), out) << in;
    EXPECT_EQ(baseline::parent_dir("/root/.ssh/config"), "/root/.ssh");
    EXPECT_EQ(baseline::parent_dir("/etc"), "/");
    EXPECT_EQ(baseline::parent_dir("name"), "");
    EXPECT_EQ(baseline::parent_dir("a/b/"), "a");
    EXPECT_FALSE(baseline::parent_dir("/").has_value());
    EXPECT_FALSE(baseline::parent_dir("").has_value());
}

TEST_F(Baseline, LearnsUntilMature) {
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::FileOpen, "/root/.ssh/config"), "unknown").has_value());
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::ProcessExec, "/usr/bin/python3"), "s1").has_value());
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::NetworkConnect, "1.2.3.4:443"), "s1").has_value());
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::NetworkSend, ""), "s1").has_value());
    auto list = engine_.profiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (AgentProfileSummary{"claude", 1, 1, 2, 1, false, now_, now_}));
    EXPECT_EQ(json::to_string(list[0]),
              R"J({"agent_name":"claude","session_count":1,"known_dirs":1,"known_destinations":2,"known_children":1,)J"
              R"J("is_mature":false,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})J");
    EXPECT_FALSE(engine_.get_profile("Claude").has_value());
    // The session that makes five is scored already.
    for (int i = 2; i <= 4; ++i) engine_.process(baseline_event(EventKind::DnsQuery, "x"), "s" + std::to_string(i));
    EXPECT_FALSE(engine_.get_profile("claude")->is_mature);
    now_ += std::chrono::seconds(1);
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::FileOpen, "/etc/shadow.bak"), "s5").has_value());  // 25
    auto r = engine_.process(baseline_event(EventKind::FileOpen, "/root/notes"), "s5");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->findings[0].detail, "dir=/root");
    EXPECT_EQ(r->findings[0].score, 50);
    auto p = engine_.get_profile("claude");
    EXPECT_EQ(p->session_count, 5u);
    EXPECT_TRUE(p->is_mature);
    EXPECT_EQ(p->updated_at, now_);
}

TEST_F(Baseline, FindingsOfAMatureBaseline) {
    mature();
    struct Case {
        SecurityEvent event;
        std::optional<uint8_t> report_score;  // none: no report
        std::string detail;
    };
    const std::vector<Case> cases = {
        {baseline_event(EventKind::FileOpen, "/root/.ssh/config"), 50, "dir=/root/.ssh"},
        {baseline_event(EventKind::FileOpen, "/root/.ssh/known_hosts"), std::nullopt, ""},  // learnt
        {baseline_event(EventKind::FileWrite, "/home/u/.config/app/settings.json"), std::nullopt, ""},  // 25
        {baseline_event(EventKind::FileCreate, "/home/u/project/src/a.rs"), std::nullopt, ""},  // no watched marker
        {baseline_event(EventKind::ProcessExec, "/usr/bin/python3"), 40, "process=python3"},
        {baseline_event(EventKind::ProcessExec, "/usr/bin/python3"), std::nullopt, ""},
        {baseline_event(EventKind::ProcessExec, "/usr/bin/SHRED"), 40, "process=SHRED"},
        {baseline_event(EventKind::ProcessExec, "/usr/bin/make"), std::nullopt, ""},
        {baseline_event(EventKind::NetworkConnect, "127.0.0.1:8080"), 55, "dest=127.0.0.1"},
        {baseline_event(EventKind::NetworkSend, "127.0.0.1:9090"), std::nullopt, ""},  // same address, other port
        {baseline_event(EventKind::NetworkConnect, "203.0.113.7:443"), std::nullopt, ""},  // 30
        {baseline_event(EventKind::NetworkConnect, "abc.NGROK.io:443"), 55, "dest=abc.NGROK.io"},
        {baseline_event(EventKind::DnsQuery, "evil.ngrok.io"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = engine_.process(c.event, "s9");
        ASSERT_EQ(r.has_value(), c.report_score.has_value()) << c.event.target;
        if (!r) continue;
        EXPECT_EQ(r->total_score, *c.report_score);
        ASSERT_EQ(r->findings.size(), 1u);
        EXPECT_EQ(r->findings[0].detail, c.detail);
        EXPECT_EQ(r->findings[0].score, *c.report_score);
        EXPECT_TRUE(r->is_medium);
        EXPECT_FALSE(r->is_high);
        EXPECT_EQ(r->agent_name, "claude");
        EXPECT_EQ(r->session_id, "s9");
    }
    auto p = engine_.get_profile("claude");
    EXPECT_EQ(p->known_dirs, 3u);
    EXPECT_EQ(p->known_children, 3u);
    EXPECT_EQ(p->known_destinations, 3u);
    EXPECT_EQ(p->session_count, 6u);
}

TEST_F(Baseline, ReportJson) {
    mature();
    auto r = engine_.process(baseline_event(EventKind::FileOpen, "/root/.ssh/config"), "s1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json::to_string(*r),
              R"J({"agent_name":"claude","session_id":"s1","total_score":50,"is_high":false,"is_medium":true,"findings":[)J"
              R"J({"kind":"new_directory","description":"File access in directory not seen in baseline","score":50,)J"
              R"J("detail":"dir=/root/.ssh"}],"generated_at":"2023-11-14T22:13:20Z"})J");
    auto c = engine_.process(baseline_event(EventKind::ProcessExec, "/bin/bash"), "s1");
    EXPECT_EQ(c->findings[0].description, "Spawned process not seen in baseline");
    EXPECT_EQ(c->findings[0].kind, AnomalyKind::NewChildProcess);
    auto d = engine_.process(baseline_event(EventKind::NetworkConnect, "0.0.0.0:1"), "s1");
    EXPECT_EQ(d->findings[0].description, "Network connection to destination not seen in baseline");
    EXPECT_EQ(d->findings[0].kind, AnomalyKind::NewNetworkDestination);
}

TEST_F(Baseline, UnknownSessionsDoNotCount) {
    for (int i = 0; i < 10; ++i) engine_.process(baseline_event(EventKind::DnsQuery, "x"), "unknown");
    for (int i = 0; i < 10; ++i) engine_.process(baseline_event(EventKind::DnsQuery, "x"), "same");
    EXPECT_EQ(engine_.get_profile("claude")->session_count, 1u);
    EXPECT_FALSE(engine_.process(baseline_event(EventKind::FileOpen, "/root/.ssh/config"), "same").has_value());
}
