// The compliance summary of the real halvorin-daemon, read with its read-only token.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "support/daemon_test.hpp"
#include "support/http_client.hpp"

using namespace hv;

namespace {

class ComplianceDaemon : public test::ApiDaemonTest {};

TEST_F(ComplianceDaemon, ReadOnlyTokenReadsTheSummary) {
    const std::string ro = d_.read_only_token();
    ASSERT_FALSE(ro.empty()) << d_.log();
    auto r = test::http_request(d_.port(), "GET", "/api/v1/compliance/summary", {{"Authorization", "Bearer " + ro}}, {});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json");
    auto doc = json::Value::parse(r->body);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "overall_status", "frameworks", "metrics"}));
    EXPECT_TRUE(doc["generated_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(doc["frameworks"].dump(),
              R"({"SOC2_Type_II":"PASS","NIST_AI_RMF":"IMPLEMENTED","ISO_27001_2022":"CONFORMANT"})");
    std::vector<std::string> metrics;
    for (auto it = doc["metrics"].begin(); it != doc["metrics"].end(); ++it) metrics.push_back(it.key());
    EXPECT_EQ(metrics, (std::vector<std::string>{"sessions_total", "sessions_active", "sessions_privileged",
                                                 "events_last_hour", "threats_last_24h", "audit_chain_valid",
                                                 "intent_diffs_total", "jit_grants_total"}));
    EXPECT_EQ(doc["metrics"]["audit_chain_valid"], true);
    EXPECT_EQ(doc["metrics"]["sessions_total"], 0);

    // The other three reports answer the same token.
    for (const char* route : {"soc2", "nist", "iso27001"}) {
        auto rr = test::http_request(d_.port(), "GET", std::string("/api/v1/compliance/") + route,
                                     {{"Authorization", "Bearer " + ro}}, {});
        ASSERT_TRUE(rr);
        EXPECT_EQ(rr->status, 200u) << route << ": " << rr->body;
    }
}

}  // namespace
