// The compliance report routes over HTTP, on real stores and engines under a temporary root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <algorithm>
#include <regex>
#include <string>

#include "analyzer/intent_diff.hpp"
#include "analyzer/timeline.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "policy/intent_policy.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"
#include "server_fixture.hpp"
#include "session/store.hpp"
#include "support/sqlite_cli.hpp"

using namespace hv;
using namespace std::chrono_literals;

namespace {

const time::Timestamp kReportNow = time::from_unix_seconds(1'750'000'000);

class ComplianceRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = std::make_unique<log::Capture>(true);
        root_ = std::make_unique<test::ApiRoot>();
        test::ApiServer::Options opt;
        auto clock = clock_;
        opt.timeline_clock = [clock] { return time::from_unix_nanos(clock->load()); };
        api_ = std::make_unique<test::ApiServer>(std::move(opt));
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
        cap_.reset();
    }

    // The report with the read-only token; "generated_at" is checked and taken out.
    json::Value report(std::string_view name) {
        auto r = api_->call("GET", "/api/v1/compliance/" + std::string(name), {}, false, &api_->read_only);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
        auto doc = json::Value::parse(r.body);
        const std::string at = doc.value("generated_at", "");
        EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << at;
        doc.erase("generated_at");
        return doc;
    }

    void store_session(std::string id, session::SessionState state, bool privileged = false,
                       session::AgentType type = session::AgentType(session::AgentType::Kind::Claude)) {
        auto s = session::Session::make(std::move(id), std::move(type), "alice", {}, std::nullopt);
        s.state = state;
        s.privileged = privileged;
        ASSERT_TRUE(api_->sessions->create(std::move(s)));
    }
    void event(std::string id, time::Timestamp at, bool allowed) {
        SecurityEvent e{.id = std::move(id), .kind = EventKind::FileWrite, .pid = 4242, .process = "claude",
                        .target = "/home/dev/app.rs", .timestamp = at};
        e.allowed = allowed;
        ASSERT_TRUE(api_->timeline->insert(e));
    }

    std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(time::unix_nanos(kReportNow));
    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<test::ApiRoot> root_;
    std::unique_ptr<test::ApiServer> api_;
};

TEST_F(ComplianceRoutes, FreshStoresGiveTheCleanDocuments) {
    struct Case {
        std::string_view route;
        std::string_view body;  // without "generated_at"
    };
    const Case cases[] = {
        {"summary",
         R"({"overall_status":"GREEN","frameworks":{"SOC2_Type_II":"PASS","NIST_AI_RMF":"IMPLEMENTED","ISO_27001_2022":"CONFORMANT"},)"
         R"("metrics":{"sessions_total":0,"sessions_active":0,"sessions_privileged":0,"events_last_hour":0,"threats_last_24h":0,)"
         R"("audit_chain_valid":true,"intent_diffs_total":0,"jit_grants_total":0}})"},
        {"soc2",
         R"({"framework":"SOC 2 Type II","product":"Halvorin Security","controls":{)"
         R"("CC6_1_logical_access":{"control":"Logical and physical access to the system is restricted to authorized users.",)"
         R"("evidence":{"total_sessions":0,"active_sessions":0,"privileged_sessions":0,"jit_provisions":0},"status":"PASS"},)"
         R"("CC6_2_user_identification":{"control":"Prior to issuing credentials, subjects are registered and authorized.",)"
         R"("evidence":{"audit_log_entries":0,"chain_integrity":true,"first_invalid_seq":null},"status":"PASS"},)"
         R"("CC6_3_access_removal":{"control":"Access is removed when no longer required.",)"
         R"("evidence":{"terminated_sessions":0,"resolved_escalations":0},"status":"PASS"},)"
         R"("CC7_2_monitoring":{"control":"The system is monitored to detect anomalies.",)"
         R"("evidence":{"events_in_last_hour":0,"threats_detected":0},"status":"PASS"}},)"
         R"("audit_log_integrity":{"valid":true,"entry_count":0}})"},
        {"nist",
         R"({"framework":"NIST AI RMF 1.0","product":"Halvorin Security","functions":{)"
         R"("GOVERN":{"description":"Organizational practices for AI risk management.",)"
         R"("evidence":{"policy_rules_active":false,"intent_policy_enabled":true,"audit_log_integrity":true},"status":"IMPLEMENTED"},)"
         R"("MAP":{"description":"Identifies and classifies AI risks.",)"
         R"("evidence":{"session_count":0,"agent_types":[],"privileged_sessions":0},"status":"IMPLEMENTED"},)"
         R"("MEASURE":{"description":"Analyzes and assesses AI risks.",)"
         R"("evidence":{"events_tracked":0,"escalation_requests":0,"intent_diffs":0},"status":"IMPLEMENTED"},)"
         R"("MANAGE":{"description":"Prioritizes and treats AI risks.",)"
         R"("evidence":{"jit_grants_total":0,"blocks_enforced":0,"escalations_resolved":0},"status":"IMPLEMENTED"}}})"},
        {"iso27001",
         R"({"framework":"ISO/IEC 27001:2022","product":"Halvorin Security","clauses":{)"
         R"("A_5_15_access_control":{"clause":"Access to information and associated assets should be controlled.",)"
         R"("evidence":{"active_sessions":0,"session_jit_total":0,"network_mode":"low"},"status":"CONFORMANT"},)"
         R"("A_8_15_logging":{"clause":"Logs recording user activities and events should be produced, stored and protected.",)"
         R"("evidence":{"audit_entries":0,"chain_valid":true,"first_invalid":null},"status":"CONFORMANT"},)"
         R"("A_8_16_monitoring":{"clause":"Networks, systems and applications should be monitored.",)"
         R"("evidence":{"events_24h":0,"threats_24h":0,"intent_diffs":0},"status":"CONFORMANT"},)"
         R"("A_5_18_access_rights":{"clause":"Access rights to information should be provisioned and de-provisioned.",)"
         R"("evidence":{"privileged_sessions":0,"terminated":0},"status":"CONFORMANT"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(report(c.route).dump(), c.body);
    }
    // The generated time comes first in the summary and second in the reports.
    auto summary = json::Value::parse(api_->get("/api/v1/compliance/summary").body);
    EXPECT_EQ(summary.begin().key(), "generated_at");
    // Query and body are not read; the token still is.
    EXPECT_EQ(api_->call("GET", "/api/v1/compliance/soc2?limit=abc", "{not json").status, 200u);
    EXPECT_EQ(test::http_request(api_->port, "GET", "/api/v1/compliance/summary", {}, {})->status, 401u);
}

TEST_F(ComplianceRoutes, SessionFiguresFollowStatesGrantsAndEscalations) {
    using S = session::SessionState;
    store_session("s1", S::Pending);
    store_session("s2", S::WaitingApproval);
    store_session("s3", S::Expired, /*privileged=*/true);
    store_session("s4", S::Terminated, false, session::AgentType::custom("my \"agent\"\n\x01"));
    const std::string big(64 * 1024, 'x');
    ASSERT_TRUE(api_->sessions->update("s1", [&](session::Session& s) {
        s.agent_type = session::AgentType::custom(big);
        for (int i = 0; i < 3; ++i)
            s.jit_identities.push_back({.id = "j" + std::to_string(i), .scope = "read", .revoked = i == 0});
        s.escalations.push_back({.id = "e1", .approved = std::nullopt});
        s.escalations.push_back({.id = "e2", .approved = false});
        s.escalations.push_back({.id = "e3", .approved = true});
    }));
    // A stored value that is no session is left out of every count.
    const auto db = paths::temp_dir() / "sessions" / "store.sqlite3";
    if (test::have_sqlite3())
        ASSERT_EQ(test::run_sqlite3(db, "INSERT INTO kv SELECT tree, CAST('s9' AS BLOB), CAST('{\"id\":' AS BLOB) "
                                        "FROM kv LIMIT 1"),
                  0);

    auto summary = report("summary")["metrics"];
    EXPECT_EQ(summary["sessions_total"], 4);
    EXPECT_EQ(summary["sessions_active"], 2);
    EXPECT_EQ(summary["sessions_privileged"], 1);
    EXPECT_EQ(summary["jit_grants_total"], 3);

    auto soc2 = report("soc2")["controls"];
    EXPECT_EQ(soc2["CC6_1_logical_access"]["status"], "REVIEW");
    EXPECT_EQ(soc2["CC6_1_logical_access"]["evidence"].dump(),
              R"({"total_sessions":4,"active_sessions":2,"privileged_sessions":1,"jit_provisions":3})");
    EXPECT_EQ(soc2["CC6_3_access_removal"]["evidence"].dump(), R"({"terminated_sessions":2,"resolved_escalations":2})");
    EXPECT_EQ(soc2["CC6_2_user_identification"]["status"], "PASS");

    auto iso = report("iso27001")["clauses"];
    EXPECT_EQ(iso["A_5_15_access_control"]["evidence"]["active_sessions"], 2);
    EXPECT_EQ(iso["A_5_18_access_rights"]["evidence"].dump(), R"({"privileged_sessions":1,"terminated":2})");
    EXPECT_EQ(iso["A_5_18_access_rights"]["status"], "CONFORMANT");

    auto nist = report("nist")["functions"];
    EXPECT_EQ(nist["MAP"]["evidence"]["session_count"], 4);
    auto types = nist["MAP"]["evidence"]["agent_types"].get<std::vector<std::string>>();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"claude", "my \"agent\"\n\x01", big}));
    EXPECT_EQ(nist["MEASURE"]["evidence"]["escalation_requests"], 3);
    EXPECT_EQ(nist["MANAGE"]["evidence"].dump(),
              R"({"jit_grants_total":3,"blocks_enforced":0,"escalations_resolved":2})");
}

TEST_F(ComplianceRoutes, AlteredAuditEntryTurnsTheChainVerdicts) {
    if (!test::have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(api_->audit->append(audit::AuditEntryType::PolicyChange, {{"n", i}}));
    EXPECT_EQ(report("soc2")["audit_log_integrity"].dump(), R"({"valid":true,"entry_count":6})");

    const auto db = api_->audit->path() / "store.sqlite3";
    ASSERT_EQ(test::run_sqlite3(db, "UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), '{\"n\":3}', '{\"n\":33}') "
                                    "AS BLOB) WHERE key = x'0000000000000003'"),
              0);
    auto summary = report("summary");
    EXPECT_EQ(summary["overall_status"], "RED");
    EXPECT_EQ(summary["frameworks"].dump(),
              R"({"SOC2_Type_II":"FAIL","NIST_AI_RMF":"IMPLEMENTED","ISO_27001_2022":"NON-CONFORMANT"})");
    EXPECT_EQ(summary["metrics"]["audit_chain_valid"], false);

    auto soc2 = report("soc2")["controls"];
    EXPECT_EQ(soc2["CC6_2_user_identification"]["evidence"].dump(),
              R"({"audit_log_entries":6,"chain_integrity":false,"first_invalid_seq":3})");
    EXPECT_EQ(soc2["CC6_2_user_identification"]["status"], "FAIL");
    EXPECT_EQ(soc2["CC6_3_access_removal"]["status"], "PASS");
    EXPECT_EQ(soc2["CC7_2_monitoring"]["status"], "PASS");
    auto iso = report("iso27001")["clauses"]["A_8_15_logging"];
    EXPECT_EQ(iso["evidence"]["first_invalid"], 3);
    EXPECT_EQ(iso["status"], "NON-CONFORMANT");
    EXPECT_EQ(report("nist")["functions"]["GOVERN"]["evidence"]["audit_log_integrity"], false);

    // An entry that cannot be read: the chain is invalid from that record (named by its key), and
    // the entry is not counted.
    ASSERT_EQ(test::run_sqlite3(db, "UPDATE kv SET value = CAST('garbage' AS BLOB) WHERE key = x'0000000000000001'"), 0);
    soc2 = report("soc2");
    EXPECT_EQ(soc2["controls"]["CC6_2_user_identification"]["evidence"].dump(),
              R"({"audit_log_entries":5,"chain_integrity":false,"first_invalid_seq":1})");
    EXPECT_EQ(soc2["audit_log_integrity"].dump(), R"({"valid":false,"entry_count":5})");
}

TEST_F(ComplianceRoutes, DeniedEventsWithinTheDayTurnTheSummaryAmber) {
    event("old-denied", kReportNow - 25h, false);    // outside both windows
    event("day-denied", kReportNow - 23h, false);    // the day only
    event("hour-allowed", kReportNow - 10min, true);  // both windows
    EXPECT_EQ(report("summary")["overall_status"], "AMBER");
    auto soc2 = report("soc2")["controls"]["CC7_2_monitoring"]["evidence"];
    EXPECT_EQ(soc2.dump(), R"({"events_in_last_hour":1,"threats_detected":1})");
    auto iso = report("iso27001")["clauses"]["A_8_16_monitoring"]["evidence"];
    EXPECT_EQ(iso.dump(), R"({"events_24h":2,"threats_24h":1,"intent_diffs":0})");
    EXPECT_EQ(report("nist")["functions"]["MANAGE"]["evidence"]["blocks_enforced"], 1);

    // Once the denied event is older than a day the summary is green again.
    clock_->store(time::unix_nanos(kReportNow + 2h));
    EXPECT_EQ(report("summary")["overall_status"], "GREEN");
}

TEST_F(ComplianceRoutes, OneDeniedEventHalfAnHourOld) {
    event("denied", kReportNow - 30min, false);
    auto summary = report("summary");
    EXPECT_EQ(summary["overall_status"], "AMBER");
    EXPECT_EQ(summary["metrics"]["events_last_hour"], 1);
    EXPECT_EQ(summary["metrics"]["threats_last_24h"], 1);
}

TEST_F(ComplianceRoutes, UnreadableTimelineIsNotHealth) {
    if (!test::have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
    event("denied", kReportNow - 30min, false);
    event("allowed", kReportNow - 20min, true);
    ASSERT_EQ(test::run_sqlite3(api_->timeline->path() / "store.sqlite3", "ALTER TABLE kv RENAME TO kv_gone"), 0);

    auto summary = report("summary");
    EXPECT_EQ(summary["overall_status"], "AMBER");
    EXPECT_EQ(summary["metrics"]["events_last_hour"], 0);
    EXPECT_EQ(summary["metrics"]["threats_last_24h"], 0);
    auto warns = cap_->find("Compliance: timeline unreadable");
    ASSERT_EQ(warns.size(), 1u);  // once per request
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_NE(warns[0].field("err"), nullptr);

    auto soc2 = report("soc2")["controls"]["CC7_2_monitoring"];
    EXPECT_EQ(soc2.dump(), R"({"control":"The system is monitored to detect anomalies.",)"
                           R"("evidence":{"events_in_last_hour":0,"threats_detected":0},"status":"REVIEW"})");
    auto iso = report("iso27001")["clauses"]["A_8_16_monitoring"];
    EXPECT_EQ(iso["evidence"].dump(), R"({"events_24h":0,"threats_24h":0,"intent_diffs":0})");
    EXPECT_EQ(iso["status"], "NON-CONFORMANT");
    EXPECT_EQ(report("nist")["functions"]["MANAGE"]["evidence"]["blocks_enforced"], 0);

    // A broken chain stays red.
    ASSERT_TRUE(api_->audit->append(audit::AuditEntryType::PolicyChange, {{"n", 0}}));
    ASSERT_EQ(test::run_sqlite3(api_->audit->path() / "store.sqlite3", "UPDATE kv SET value = CAST('x' AS BLOB)"), 0);
    EXPECT_EQ(report("summary")["overall_status"], "RED");
}

TEST_F(ComplianceRoutes, PolicyAndEngineStateShowInTheEvidence) {
    api_->network_policy->set_mode(NetworkMode::High);
    EXPECT_EQ(report("iso27001")["clauses"]["A_5_15_access_control"]["evidence"]["network_mode"], "high");

    auto govern = [&] { return report("nist")["functions"]["GOVERN"]; };
    EXPECT_EQ(govern()["evidence"]["policy_rules_active"], false);
    api_->acl->insert_policy("claude", policy::SkillPolicy{});
    EXPECT_EQ(govern()["evidence"]["policy_rules_active"], true);

    // Every intent rule set to allow: the intent policy enforces nothing.
    EXPECT_EQ(govern()["evidence"]["intent_policy_enabled"], true);
    for (int c = 0; c <= static_cast<int>(policy::BusinessCategory::Unknown); ++c)
        api_->intent_policy->set_rule(
            {.category = static_cast<policy::BusinessCategory>(c), .action = policy::IntentAction::Allow});
    auto g = govern();
    EXPECT_EQ(g["evidence"]["intent_policy_enabled"], false);
    EXPECT_EQ(g["status"], "IMPLEMENTED");

    // Intent diffs are counted where the documents show them.
    for (const char* target : {"/home/u/.ssh/id_rsa", "/home/u/.aws/credentials"}) {
        SecurityEvent e{.id = target, .kind = EventKind::FileOpen, .pid = 7, .process = "claude", .target = target,
                        .timestamp = time::now()};
        ASSERT_TRUE(api_->intent_diff->check_event(e, "s1"));
    }
    EXPECT_EQ(report("summary")["metrics"]["intent_diffs_total"], 2);
    EXPECT_EQ(report("nist")["functions"]["MEASURE"]["evidence"]["intent_diffs"], 2);
    EXPECT_EQ(report("iso27001")["clauses"]["A_8_16_monitoring"]["evidence"]["intent_diffs"], 2);
}

}  // namespace
