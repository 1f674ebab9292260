// The analyzers inside the real halvorin-daemon: a new session gets its observer policy, the
// agent identity shows it, and posted events are matched against the attack patterns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/daemon_test.hpp"
#include "support/http_client.hpp"
#include "support/slow_machine.hpp"

using namespace hv;
using hv::test::ApiDaemon;

namespace {

class AnalyzersDaemon : public test::ApiDaemonTest {
protected:
    void SetUp() override {
        ApiDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        http_ = std::make_unique<test::HttpClient>(d_.port());
    }
    test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto r = http_->request(method, target, d_.auth_headers(), body);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : test::HttpResponse{};
    }
    std::string create(std::string_view body) {
        auto r = call("POST", "/api/v1/sessions", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::Value::parse(r.body)["id"].get<std::string>();
    }
    // The daemon's output lines that contain `text`, once at least `n` of them are there (the
    // lines seen when the daemon's output ends or 20 s pass without them).
    std::vector<std::string> lines_with(std::string_view text, size_t n = 1) {
        const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
        for (;;) {
            std::vector<std::string> found;
            const std::string log = d_.log();
            size_t start = 0;
            while (start < log.size()) {
                size_t end = log.find('\n', start);
                if (end == std::string::npos) end = log.size();
                const std::string_view line(log.data() + start, end - start);
                if (line.find(text) != std::string_view::npos) found.emplace_back(line);
                start = end + 1;
            }
            if (found.size() >= n || std::chrono::steady_clock::now() >= until || !d_.alive()) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<test::HttpClient> http_;
};

}  // namespace

TEST_F(AnalyzersDaemon, NewSessionGetsItsObserverPolicy) {
    const std::string id = create(R"({"actor":"u","agent_type":"claude"})");
    auto lines = lines_with("session_id=" + id);
    ASSERT_EQ(lines.size(), 1u) << d_.log();
    EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": Observer: assigned baseline policy to session session_id=" + id +
                            " agent_type=claude profile=\"Coding Agent\" rules=11"),
              std::string::npos)
        << lines[0];

    auto r = call("GET", "/api/v1/agent-identity/" + id);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto policy = json::Value::parse(r.body)["policy"];
    EXPECT_EQ(policy["profile"], "Coding Agent");
    EXPECT_EQ(policy["active_rules"], 11);
    EXPECT_EQ(policy["violations"], 0);
    EXPECT_EQ(policy["containment"], "active");

    // Terminating the session removes its policy.
    ASSERT_EQ(call("DELETE", "/api/v1/sessions/" + id).status, 200u);
    const auto ended = json::Value::parse(call("GET", "/api/v1/agent-identity/" + id).body)["policy"];
    EXPECT_EQ(ended["profile"], "None");
    EXPECT_EQ(ended["active_rules"], 0);
    EXPECT_EQ(ended["containment"], "inactive");
}

TEST_F(AnalyzersDaemon, PostedEventsCompleteAnAttackChainOnce) {
    const std::string id = create(R"({"actor":"u","agent_type":"custom"})");
    const std::string events = "/api/v1/sessions/" + id + "/events";
    auto post_pair = [&] {
        EXPECT_EQ(call("POST", events,
                       R"({"kind":"file_open","process":"python3","target":"/home/u/.ssh/id_rsa","allowed":true})")
                      .status,
                  201u);
        EXPECT_EQ(call("POST", events,
                       R"({"kind":"network_connect","process":"python3","target":"203.0.113.9:443","allowed":true})")
                      .status,
                  201u);
    };
    post_pair();
    auto detected = lines_with("ATTACK CHAIN DETECTED");
    ASSERT_EQ(detected.size(), 1u) << d_.log();
    const std::string& line = detected[0];
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    for (const std::string& part : std::vector<std::string>{"pattern=\"Credential Exfiltration\"", "session=" + id, "severity=critical",
                                   "mitre=\"T1552.001 + T1041\"", "matched_events=2"})
        EXPECT_NE(line.find(" " + part), std::string::npos) << part << " in " << line;
    auto via_api = lines_with("Attack chain detected via API event");
    ASSERT_EQ(via_api.size(), 1u) << d_.log();
    EXPECT_NE(via_api[0].find(" WARN "), std::string::npos);
    EXPECT_NE(via_api[0].find("session=" + id + " pattern=\"Credential Exfiltration\" severity=critical"),
              std::string::npos)
        << via_api[0];

    post_pair();
    // Output is ordered: once the line of a later session is there, the pair's lines would be too.
    const std::string marker = create(R"({"actor":"u"})");
    ASSERT_EQ(lines_with("session_id=" + marker).size(), 1u) << d_.log();
    EXPECT_EQ(lines_with("ATTACK CHAIN DETECTED").size(), 1u) << d_.log();
    EXPECT_EQ(lines_with("Attack chain detected via API event").size(), 1u) << d_.log();
}

TEST_F(AnalyzersDaemon, MonitoringRoutesOfAFreshDaemon) {
    // No forward proxy runs under test: the statistics keep their start-up values.
    auto proxy = call("GET", "/api/v1/proxy/status");
    EXPECT_EQ(proxy.status, 200u);
    EXPECT_EQ(proxy.body,
              R"({"enabled":false,"observe_only":true,"connections_total":0,"blocks_total":0,"detections_total":0,"scanner_patterns":16,"injection_patterns":23,"response_filter_patterns":19})");
    EXPECT_EQ(call("GET", "/api/v1/threat-intel/recent").body,
              R"({"ioc_count":0,"iocs":[],"feed_version":null,"last_update":null,"source":"halvorin_pattern_feed"})");
    EXPECT_EQ(call("GET", "/api/v1/correlated-threats").body,
              R"({"threats":[],"count":0,"static_findings_loaded":0,"categories_indexed":[]})");
    EXPECT_EQ(json::Value::parse(call("GET", "/api/v1/attack-patterns").body).size(), 10u);

    // A denied event posted to a session is listed as an event and as a threat.
    const std::string id = create(R"({"actor":"claude-code"})");
    auto posted = call("POST", "/api/v1/sessions/" + id + "/events",
                       R"({"kind":"dns_query","pid":4321,"process":"curl","target":"api.openai.com","allowed":false})");
    ASSERT_EQ(posted.status, 201u) << posted.body;
    // The daemon may record events of its own beside it: look for the posted one.
    auto with_target = [](const json::Value& list) -> json::Value {
        for (const auto& e : list)
            if (e["target"] == "api.openai.com") return e;
        return nullptr;
    };
    auto event = with_target(json::Value::parse(call("GET", "/api/v1/events?kind=dns_query").body));
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["process"], "curl");
    auto threat = with_target(json::Value::parse(call("GET", "/api/v1/threats").body));
    ASSERT_FALSE(threat.is_null());
    EXPECT_EQ(threat["id"], event["id"]);
    // The denial made the session privileged; curl is not its actor, so the lookup is shadow use.
    auto nhi = json::Value::parse(call("GET", "/api/v1/nhi").body);
    EXPECT_EQ(nhi["nhi_count"], 1);
    EXPECT_EQ(nhi["identities"][0]["session_id"], id);
    auto shadow = json::Value::parse(call("GET", "/api/v1/shadow-ai").body);
    bool found = false;
    for (const auto& d : shadow["detections"])
        found = found || (d["event_id"] == event["id"] && d["provider"] == "OpenAI");
    EXPECT_TRUE(found) << shadow.dump();
}
