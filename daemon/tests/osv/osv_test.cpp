// The OSV package check: install commands to packages, the reply's strict reading, what a result
// condenses to, and the query against a loopback HTTPS stub (what is sent, every failure's log
// line, the time limit, the reply cap and the limit on checks at once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "scanner/osv/check.hpp"
#include "scanner/osv/osv.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::scanner::osv {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;

std::optional<std::string> none() { return std::nullopt; }

// --- install commands

TEST(ParseInstallCommand, NamesThePackageOfEachFamily) {
    struct Case {
        std::string process;  // "" : the command's first word
        std::string command;
        std::optional<PackageInstall> want;
    } cases[] = {
        {"", "npm install", std::nullopt},
        {"", "npm install -D eslint", PackageInstall{"eslint", none(), Ecosystem::Npm}},
        {"", "npm i @types/node@18 lodash", PackageInstall{"@types/node", "18", Ecosystem::Npm}},
        {"", "yarn add lodash@", PackageInstall{"lodash", "", Ecosystem::Npm}},
        {"/usr/local/bin/PNPM", "pnpm add left-pad", PackageInstall{"left-pad", none(), Ecosystem::Npm}},
        {"npm", "npm INSTALL lodash", std::nullopt},
        {"cargo", "/opt/bin/npm", std::nullopt},  // npm family, but no subcommand
        {"cargo", "install lodash /usr/bin/npm", PackageInstall{"lodash", none(), Ecosystem::Npm}},
        {"", "pip install -r requirements.txt", PackageInstall{"requirements.txt", none(), Ecosystem::PyPI}},
        {"", "pip install /tmp/pkg.whl requests", PackageInstall{"requests", none(), Ecosystem::PyPI}},
        {"", "pip3 install Django==4.2.1", PackageInstall{"Django", "4.2.1", Ecosystem::PyPI}},
        {"", "pip install requests>=2.31", PackageInstall{"requests", none(), Ecosystem::PyPI}},
        {"", "pip install flask~=2.0", PackageInstall{"flask", none(), Ecosystem::PyPI}},
        {"", "pip install ==1.0", std::nullopt},
        {"uv", "uv pip install flask", PackageInstall{"flask", none(), Ecosystem::PyPI}},
        {"", "cargo install ripgrep --version 14.1.0", PackageInstall{"ripgrep", "14.1.0", Ecosystem::CratesIo}},
        {"", "cargo install ripgrep@14", PackageInstall{"ripgrep", "14", Ecosystem::CratesIo}},
        {"", "cargo install --version 14.1.0 ripgrep", PackageInstall{"14.1.0", "14.1.0", Ecosystem::CratesIo}},
        {"", "cargo install ripgrep --version", PackageInstall{"ripgrep", none(), Ecosystem::CratesIo}},
        {"", "cargo install ripgrep --version=14", PackageInstall{"ripgrep", none(), Ecosystem::CratesIo}},
        {"", "go install exampleorg/tool@latest", std::nullopt},
        {"", "go get exampleorg/tool@latest", PackageInstall{"exampleorg/tool", "latest", Ecosystem::Go}},
        {"", "go get @latest", std::nullopt},
        {"", "gem install rails -v 7.1.0", PackageInstall{"rails", "7.1.0", Ecosystem::RubyGems}},
        {"", "gem install rails@7", PackageInstall{"rails@7", none(), Ecosystem::RubyGems}},
        // Unicode white space separates words; the program name is lower-cased with Unicode rules.
        {"NPM", "npm\u00A0install\u3000lodash", PackageInstall{"lodash", none(), Ecosystem::Npm}},
        {"", "ls -la /tmp", std::nullopt},
        {"", "", std::nullopt},
        {"/usr/bin/", "npm install x", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string process = c.process.empty() ? c.command.substr(0, c.command.find(' ')) : c.process;
        EXPECT_EQ(parse_install_command(process, c.command), c.want) << c.process << " | " << c.command;
    }
}

TEST(ParseInstallCommand, AHugeNonInstallCommandGivesNothing) {
    const std::string command = "sh -c " + std::string(1 << 20, 'x');
    EXPECT_EQ(parse_install_command("sh", command), std::nullopt);
    const std::string install = "npm install " + std::string(1 << 20, 'y');
    auto got = parse_install_command("npm", install);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name.size(), std::size_t{1} << 20);
}

TEST(ParseNameAtVersion, SplitsAtTheFirstAtAfterAScope) {
    using P = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(parse_name_at_version("lodash@4"), (P{"lodash", "4"}));
    EXPECT_EQ(parse_name_at_version("@types/node@18"), (P{"@types/node", "18"}));
    EXPECT_EQ(parse_name_at_version("@types/node"), (P{"@types/node", std::nullopt}));
    EXPECT_EQ(parse_name_at_version("a@b@c"), (P{"a", "b@c"}));
    EXPECT_EQ(parse_name_at_version("a@"), (P{"a", ""}));
}

// --- records

TEST(OsvRecords, TheQueryBodyLeavesOutAnAbsentVersion) {
    EXPECT_EQ(json::to_string(query_for({"lodash", none(), Ecosystem::Npm})),
              R"({"package":{"name":"lodash","ecosystem":"npm"}})");
    EXPECT_EQ(json::to_string(query_for({"lodash", "", Ecosystem::Npm})),
              R"({"package":{"name":"lodash","ecosystem":"npm"},"version":""})");
    EXPECT_EQ(json::to_string(query_for({"serde", "1.0", Ecosystem::CratesIo})),
              R"({"package":{"name":"serde","ecosystem":"crates.io"},"version":"1.0"})");
    const char* names[] = {"npm", "PyPI", "crates.io", "Go", "Maven", "RubyGems", "NuGet", "Packagist"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(osv_name(static_cast<Ecosystem>(i)), names[i]);
}

TEST(OsvRecords, ReadsTheReplyStrictly) {
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {"{}", true},
        {R"({"vulns":[]})", true},
        {R"({"vulns":[{"id":"A","summary":null,"details":"d","aliases":["CVE-1"],"severity":[{"type":"CVSS_V3","score":"7.5"}],
            "references":[{"type":"WEB","url":"u"}],"affected":[{"ranges":[{"type":"SEMVER","events":[{"introduced":"0"},{"fixed":null}]}]}],
            "extra":{"ignored":[null]}}],"next_page_token":"x"}  )",
         true},
        {R"({"vulns":[{"summary":"no id"}]})", false},
        {R"({"vulns":[{"id":"A","id":"B"}]})", false},
        {R"({"vulns":[],"vulns":[]})", false},
        {R"({"vulns":[{"id":"A","aliases":[null]}]})", false},
        {R"({"vulns":[{"id":"A","aliases":null}]})", false},
        {R"({"vulns":[{"id":"A","references":[{"type":"WEB"}]}]})", false},
        {R"({"vulns":[{"id":"A","severity":[{"type":"CVSS_V3","score":7.5}]}]})", false},
        {R"({"vulns":[{"id":5}]})", false},
        {R"({"vulns":{}})", false},
        {R"({"vulns":[]} x)", false},
        {R"({"vulns":[{"id":"A"})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_response(c.body).has_value(), c.ok) << c.body;
    EXPECT_EQ(parse_response(R"({"vulns":[{"id":"A","id":"B"}]})").error(), "duplicate field `id` at line 1 column 24");
}

OsvVulnerability vuln(std::string id, std::vector<std::string> aliases, std::vector<OsvSeverity> severity = {}) {
    OsvVulnerability v;
    v.id = std::move(id);
    v.aliases = std::move(aliases);
    v.severity = std::move(severity);
    return v;
}

TEST(OsvRecords, CveIdsSummaryAndHighestSeverity) {
    VulnCheckResult r{{"lodash", none(), Ecosystem::Npm},
                      {vuln("GHSA-35jh", {"CVE-2021-23337"}), vuln("GHSA-29mw", {})}};
    EXPECT_EQ(collect_cve_ids(r.vulns), (std::vector<std::string>{"CVE-2021-23337"}));
    EXPECT_EQ(r.summary(), "lodash@latest: 2 vuln(s) [CVE-2021-23337]");

    VulnCheckResult clean{{"express", "4", Ecosystem::Npm}, {}};
    EXPECT_EQ(clean.summary(), "express@4: clean");
    EXPECT_EQ(clean.highest_severity(), std::nullopt);

    VulnCheckResult no_cve{{"x", "1", Ecosystem::PyPI}, {vuln("PYSEC-1", {"GHSA-1", "cve-2"}), vuln("PYSEC-2", {})}};
    EXPECT_TRUE(collect_cve_ids(no_cve.vulns).empty());
    EXPECT_EQ(no_cve.summary(), "x@1: 2 vuln(s) [PYSEC-1, PYSEC-2]");

    // The first CVE alias of each vulnerability; duplicates across vulnerabilities stay.
    EXPECT_EQ(collect_cve_ids({vuln("A", {"GHSA-1", "CVE-1", "CVE-2"}), vuln("B", {"CVE-1"})}),
              (std::vector<std::string>{"CVE-1", "CVE-1"}));

    struct Case {
        std::vector<OsvVulnerability> vulns;
        std::optional<float> want;
    } cases[] = {
        {{vuln("A", {}, {{"CVSS_V3", "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}})}, std::nullopt},
        {{vuln("A", {}, {{"CVSS_V3", "7.5"}}), vuln("B", {}, {{"CVSS_V4", "9.8"}})}, 9.8f},
        {{vuln("A", {}, {{"CVSS_V2", "10.0"}, {"cvss_v3", "9.0"}, {"CVSS_V3", "4"}})}, 4.0f},
        {{vuln("A", {}, {{"CVSS_V3", "NaN"}, {"CVSS_V3", "+6.5"}, {"CVSS_V3", " 9"}, {"CVSS_V3", ""}})}, 6.5f},
    };
    for (const auto& c : cases) {
        VulnCheckResult v{{"p", none(), Ecosystem::Npm}, c.vulns};
        EXPECT_EQ(v.highest_severity(), c.want);
    }
    EXPECT_EQ(static_cast<double>(*VulnCheckResult{{"p", none(), Ecosystem::Npm},
                                                   {vuln("A", {}, {{"CVSS_V3", "9.8"}})}}
                                       .highest_severity()),
              9.800000190734863);
}

TEST(OsvRecords, DebugForms) {
    EXPECT_EQ(debug_optional(std::string("4")), "Some(\"4\")");
    EXPECT_EQ(debug_optional(std::string("a\"b")), "Some(\"a\\\"b\")");
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_list({"CVE-1", "CVE-2"}), "[\"CVE-1\", \"CVE-2\"]");
    EXPECT_EQ(debug_list({}), "[]");
}

// --- the query against a stub

class OsvCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = async::Runtime::build(async::Runtime::Options{1, 2});
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
        config::vendor::set_osv_origin_override(stub_.url(""));
    }
    void TearDown() override {
        config::vendor::set_osv_origin_override(std::nullopt);
        if (rt_) rt_->shutdown(2s);
        log::set_filter("info");
    }

    std::optional<VulnCheckResult> check(PackageInstall p) {
        return boost::asio::co_spawn(rt_->executor(), check_package(std::move(p)), boost::asio::use_future).get();
    }

    void reply(StubReply r) { stub_.on("POST", "/v1/query", std::move(r)); }

    static std::vector<log::Record> osv_records(const log::Capture& cap) {
        std::vector<log::Record> out;
        for (auto& r : cap.records())
            if (r.target == "halvorin_daemon::scanner::osv") out.push_back(r);
        return out;
    }

    StubServer stub_{StubServer::Options{.tls = true}};
    test::EnvGuard cert_file_{"SSL_CERT_FILE", stub_.ca()->cert_file().string()};
    std::unique_ptr<async::Runtime> rt_;
};

TEST_F(OsvCheck, AVulnerablePackageIsLoggedAndReturned) {
    reply({200,
           {{"Content-Type", "application/json"}},
           R"({"vulns":[{"id":"GHSA-35jh","aliases":["CVE-2021-23337"]},{"id":"GHSA-29mw"}]})"});
    log::Capture cap(true);
    auto r = check({"lodash", none(), Ecosystem::Npm});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->package, (PackageInstall{"lodash", none(), Ecosystem::Npm}));
    ASSERT_EQ(r->vulns.size(), 2u);
    EXPECT_EQ(r->vulns[1].id, "GHSA-29mw");
    EXPECT_EQ(r->summary(), "lodash@latest: 2 vuln(s) [CVE-2021-23337]");

    ASSERT_EQ(stub_.request_count(), 1u);
    const auto req = stub_.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/query");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"package":{"name":"lodash","ecosystem":"npm"}})");

    const auto recs = osv_records(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].message, "OSV: VULNERABLE PACKAGE DETECTED");
    EXPECT_EQ(*recs[0].field("package"), "lodash");
    EXPECT_EQ(*recs[0].field("version"), "None");
    EXPECT_EQ(*recs[0].field("ecosystem"), "npm");
    EXPECT_EQ(*recs[0].field("vuln_count"), "2");
    EXPECT_EQ(*recs[0].field("cves"), "[\"CVE-2021-23337\"]");
}

TEST_F(OsvCheck, AVersionIsSentAndShownInDebugForm) {
    reply({200, {}, R"({"vulns":[{"id":"X"}]})"});
    log::Capture cap(true);
    auto r = check({"Django", "4.2.1", Ecosystem::PyPI});
    ASSERT_TRUE(r);
    EXPECT_EQ(stub_.requests()[0].body, R"({"package":{"name":"Django","ecosystem":"PyPI"},"version":"4.2.1"})");
    const auto recs = osv_records(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(*recs[0].field("version"), "Some(\"4.2.1\")");
    EXPECT_EQ(*recs[0].field("cves"), "[]");
}

TEST_F(OsvCheck, ACleanReplyLogsOnlyAtDebug) {
    log::set_filter("debug");
    for (const char* body : {"{}", R"({"vulns":[]})"}) {
        reply({200, {}, body});
        log::Capture cap(true);
        auto r = check({"express", "4", Ecosystem::Npm});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->vulns.empty());
        const auto recs = osv_records(cap);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, log::Level::Debug);
        EXPECT_EQ(recs[0].message, "OSV: package clean");
        EXPECT_EQ(*recs[0].field("package"), "express");
        EXPECT_EQ(*recs[0].field("ecosystem"), "npm");
    }
}

TEST_F(OsvCheck, EveryFailureIsOneWarningAndNoResult) {
    struct Case {
        std::string name;
        StubReply reply;
        std::string message;
        std::string field;
        std::string value;  // "" : only present
    } cases[] = {
        {"duplicate id", {200, {}, R"({"vulns":[{"id":"A","id":"B"}]})"}, "OSV: failed to parse response", "err",
         "duplicate field `id` at line 1 column 24"},
        {"500", {500, {}, "oops"}, "OSV: non-success response", "status", "500 Internal Server Error"},
        {"429", {429, {}, ""}, "OSV: non-success response", "status", "429 Too Many Requests"},
        {"truncated JSON", {200, {}, R"({"vulns":[{"id":"A")"}, "OSV: failed to parse response", "err", ""},
        {"trailing text", {200, {}, R"({} {})"}, "OSV: failed to parse response", "err", ""},
        {"missing id", {200, {}, R"({"vulns":[{"aliases":[]}]})"}, "OSV: failed to parse response", "err",
         "missing field `id` at line 1 column 24"},
        {"5 MiB", {200, {}, R"({"vulns":[],"pad":")" + std::string(5u << 20, 'a') + "\"}"},
         "OSV: failed to parse response", "err", "reply body exceeds 4194304 bytes"},
        {"cut on the wire", [] {
             StubReply r{200, {}, R"({"vulns":[{"id":"A"}]})"};
             r.truncate_at = 5;
             return r;
         }(),
         "OSV: failed to parse response", "err", ""},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        stub_.clear_requests();
        log::Capture cap(true);
        EXPECT_FALSE(check({"lodash", none(), Ecosystem::Npm})) << c.name;
        EXPECT_EQ(stub_.request_count(), 1u) << c.name << ": no retry";
        const auto recs = osv_records(cap);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].level, log::Level::Warn) << c.name;
        EXPECT_EQ(recs[0].message, c.message) << c.name;
        EXPECT_EQ(*recs[0].field("package"), "lodash") << c.name;
        ASSERT_NE(recs[0].field(c.field), nullptr) << c.name;
        if (!c.value.empty()) EXPECT_EQ(*recs[0].field(c.field), c.value) << c.name;
    }
}

TEST_F(OsvCheck, NoServerIsAQueryFailure) {
    config::vendor::set_osv_origin_override("https://127.0.0.1:1");
    log::Capture cap(true);
    EXPECT_FALSE(check({"lodash", none(), Ecosystem::Npm}));
    const auto recs = osv_records(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "OSV: query failed");
    EXPECT_FALSE(recs[0].field("err")->empty());
}

TEST_F(OsvCheck, AStalledServerFailsAfterTenSeconds) {
    StubReply never;
    never.never = true;
    reply(never);
    log::Capture cap(true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(check({"lodash", none(), Ecosystem::Npm}));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 11s);
    EXPECT_GE(took, 9s);
    const auto recs = osv_records(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "OSV: query failed");
}

// Starts `n` checks at once on the test's runtime and waits for all of them. One task on the
// runtime starts them all, so every check has begun before any reply is handled.
std::vector<std::optional<VulnCheckResult>> check_many(async::Runtime& rt, std::size_t n) {
    struct Shared {
        std::vector<std::optional<VulnCheckResult>> results;
        std::atomic<std::size_t> left;
        std::promise<void> done;
    };
    auto s = std::make_shared<Shared>();
    s->results.resize(n);
    s->left = n;
    auto finished = s->done.get_future();
    auto spawner = [](std::shared_ptr<Shared> s, async::Executor ex) -> async::Task<void> {
        for (std::size_t i = 0; i < s->results.size(); ++i) {
            auto one = [](std::size_t i, std::shared_ptr<Shared> s) -> async::Task<void> {
                // Named first: g++ 12 destroys a temporary made inside a co_await expression twice.
                PackageInstall p{"pkg" + std::to_string(i), std::nullopt, Ecosystem::Npm};
                auto r = co_await check_package(std::move(p));
                s->results[i] = std::move(r);
                if (s->left.fetch_sub(1) == 1) s->done.set_value();
            };
            boost::asio::co_spawn(ex, one(i, s), boost::asio::detached);
        }
        co_return;
    };
    boost::asio::co_spawn(rt.executor(), spawner(s, rt.executor()), boost::asio::detached);
    finished.wait();
    return std::move(s->results);
}

TEST_F(OsvCheck, AtMostEightChecksTalkToTheDatabaseAtOnce) {
    StubReply slow{200, {}, "{}"};
    slow.delay = 200ms;
    reply(slow);
    log::Capture cap(true);
    const auto results = check_many(*rt_, 20);
    for (const auto& r : results) EXPECT_TRUE(r);
    EXPECT_EQ(stub_.request_count(), 20u);
    EXPECT_LE(stub_.peak_unanswered(), 8u);
    EXPECT_EQ(stub_.connections(), 20u) << "one connection per check, none reused";
}

TEST_F(OsvCheck, BeyondTheWaitingLineAChecksFailsAtOnce) {
    // Plain HTTP keeps a thousand exchanges cheap; the line fills before any exchange ends,
    // since the runtime's one thread starts every check before it handles any reply.
    StubServer plain;
    plain.on("POST", "/v1/query", StubReply{200, {}, "{}"});
    config::vendor::set_osv_origin_override(plain.url(""));
    log::Capture cap(true);
    const auto results = check_many(*rt_, kMaxInFlight + kMaxWaiting + 1);
    std::size_t failed = 0;
    for (const auto& r : results) failed += r ? 0 : 1;
    EXPECT_EQ(failed, 1u);
    EXPECT_FALSE(results.back());
    EXPECT_EQ(plain.request_count(), kMaxInFlight + kMaxWaiting);
    const auto refusals = cap.find("OSV: query failed");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(*refusals[0].field("err"), "too many pending checks");
    EXPECT_EQ(*refusals[0].field("package"), "pkg1032");
}

}  // namespace
}  // namespace hv::scanner::osv
