// The package check task against an OSV stub on 127.0.0.1: the threat on the socket and at the
// SIEM receiver, then its audit entry; a clean reply and a failing database raise nothing.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "config/vendor.hpp"
#include "pipeline/osv_check.hpp"
#include "pipeline_fixture.hpp"
#include "support/stub_server.hpp"

namespace {

using namespace hv;
using scanner::osv::Ecosystem;
using test::StubReply;
using test::StubServer;

class OsvCheckTask : public test::PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        config::vendor::set_osv_origin_override(stub_.url(""));
        log::set_filter("debug");
    }
    void TearDown() override {
        log::set_filter("info");
        config::vendor::set_osv_origin_override(std::nullopt);
        PipelineFixture::TearDown();
    }
    void check_left_pad() {
        run(pipeline::osv_check_task({"left-pad", std::nullopt, Ecosystem::Npm}, "4242-1740824400123000000",
                                     socket_.ipc, siem_, audit_));
    }
    // A marker threat: the first line after a check that raised nothing.
    std::string marker_line() {
        socket_.ipc->broadcast_threat(json::Value{{"marker", true}});
        return next_line();
    }

    StubServer stub_{StubServer::Options{.tls = true}};
    test::EnvGuard cert_file_{"SSL_CERT_FILE", stub_.ca()->cert_file().string()};
};

TEST_F(OsvCheckTask, VulnerableInstallIsBroadcastForwardedThenAudited) {
    stub_.on("POST", "/v1/query",
             StubReply{200,
                       {{"Content-Type", "application/json"}},
                       R"({"vulns":[{"id":"GHSA-1","aliases":["GHSA-1","CVE-2024-0001","CVE-2024-0002"],)"
                       R"("severity":[{"type":"CVSS_V3","score":"9.8"}]}]})"});
    log::Capture cap(true);
    check_left_pad();

    const std::string payload =
        R"({"event":"vulnerable_package_install","package":"left-pad","version":null,"ecosystem":"npm",)"
        R"("vuln_count":1,"cve_ids":["CVE-2024-0001"],"highest_cvss":9.800000190734863,)"
        R"("summary":"left-pad@latest: 1 vuln(s) [CVE-2024-0001]","event_id":"4242-1740824400123000000"})";
    EXPECT_EQ(next_line(), R"({"type":"threat","payload":)" + payload + "}");
    EXPECT_EQ(next_siem(), payload);
    EXPECT_EQ(audit_payloads(), std::vector<std::string>{"threat_detected " + payload});

    ASSERT_EQ(stub_.request_count(), 1u);
    EXPECT_EQ(stub_.requests()[0].body, R"({"package":{"name":"left-pad","ecosystem":"npm"}})");
    const auto warned = cap.find("OSV: vulnerable package install detected!");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("package"), "left-pad");
    EXPECT_EQ(*warned[0].field("vulns"), "1");
    EXPECT_EQ(*warned[0].field("cvss"), "Some(9.8)");
}

TEST_F(OsvCheckTask, CleanAndFailingRepliesRaiseNothing) {
    const struct {
        StubReply reply;
        const char* message;
        log::Level level;
    } cases[] = {
        {{200, {}, "{}"}, "OSV: package clean", log::Level::Debug},
        {{200, {}, R"({"vulns":[]})"}, "OSV: package clean", log::Level::Debug},
        {{500, {}, "oops"}, "OSV: non-success response", log::Level::Warn},
        {{200, {}, R"({"vulns":[],"vulns":[]})"}, "OSV: failed to parse response", log::Level::Warn},
    };
    for (const auto& c : cases) {
        stub_.on("POST", "/v1/query", c.reply);
        stub_.clear_requests();
        log::Capture cap(true);
        check_left_pad();
        EXPECT_EQ(stub_.request_count(), 1u) << c.message;  // no retry
        std::vector<log::Record> osv;
        for (auto& r : cap.records())
            if (r.message.starts_with("OSV")) osv.push_back(r);
        ASSERT_EQ(osv.size(), 1u) << c.message;
        EXPECT_EQ(osv[0].message, c.message);
        EXPECT_EQ(osv[0].level, c.level) << c.message;
        EXPECT_EQ(marker_line(), R"({"type":"threat","payload":{"marker":true}})") << c.message;
    }
    EXPECT_TRUE(audit_payloads().empty());
}

}  // namespace
