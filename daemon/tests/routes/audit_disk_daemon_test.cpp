// The real daemon with its audit store on a small tmpfs that the test fills up: audited changes
// are refused with 503 and change nothing while the disk is full; once space returns they go
// through, numbered on without a gap; and a gap made by hand is reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/sqlite_cli.hpp"
#include "support/tmpfs.hpp"

namespace {

using namespace hv;
namespace fs = std::filesystem;

json::Value disk_test_json(const test::HttpResponse& r) { return json::Value::parse(r.body); }

TEST(AuditDiskDaemon, FullDiskRefusesChangesAndTheNumberingGoesOnAfter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (!fs::exists(test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    std::unique_ptr<test::SmallTmpfs> disk;
    std::string why;
    test::ApiDaemon::Options o;
    // The daemon runs as nobody: its audit store is "halvorin-audit" in its temporary directory.
    o.before_start = [&](const fs::path& dir) {
        disk = test::SmallTmpfs::mount(dir / "halvorin-audit", 4u << 20, 65534, 65534, 0700, why);
    };
    test::ApiDaemon daemon(o);
    if (!disk) GTEST_SKIP() << why;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_NE(daemon.log().find("Audit log opened"), std::string::npos) << daemon.log();

    ASSERT_EQ(daemon.call("POST", "/api/v1/policy", R"({"action":"block_domain","value":"before.example"})").status, 200u);
    const std::string policy = daemon.call("GET", "/api/v1/policy").body;

    ASSERT_TRUE(disk->fill());
    for (const char* body : {R"({"action":"block_domain","value":"evil.example"})", R"({"action":"set_enforce","value":false})"}) {
        auto r = daemon.call("POST", "/api/v1/policy", body);
        EXPECT_EQ(r.status, 503u) << r.body;
        EXPECT_EQ(r.body.rfind(R"({"error":"Audit log unavailable: )", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("full"), std::string::npos) << r.body;
    }
    EXPECT_EQ(daemon.call("GET", "/api/v1/policy").body, policy);
    auto session = daemon.call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    EXPECT_EQ(session.status, 503u) << session.body;
    EXPECT_EQ(daemon.call("GET", "/api/v1/sessions").body, "[]");

    disk->unfill();
    EXPECT_EQ(daemon.call("POST", "/api/v1/policy", R"({"action":"block_domain","value":"evil.example"})").status, 200u);
    EXPECT_EQ(daemon.call("POST", "/api/v1/policy", R"({"action":"set_enforce","value":false})").status, 200u);
    EXPECT_NE(daemon.call("GET", "/api/v1/policy").body, policy);
    auto entries = disk_test_json(daemon.call("GET", "/api/v1/audit"));
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["seq"], entries.size() - 1 - i);
    EXPECT_EQ(entries[0]["payload"]["action"], "set_enforce");
    EXPECT_EQ(daemon.call("GET", "/api/v1/audit/verify").body,
              R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})");

    // The newest entry moved from 2 to 4 by hand: 2 and 3 are missing.
    if (!test::have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    ASSERT_EQ(test::run_sqlite3(disk->path() / "store.sqlite3",
                                "UPDATE kv SET key = x'0000000000000004', value = CAST(replace(CAST(value AS TEXT), "
                                "'\"seq\":2', '\"seq\":4') AS BLOB) WHERE key = x'0000000000000002';"),
              0);
    EXPECT_EQ(daemon.call("GET", "/api/v1/audit/verify").body,
              "{\"valid\":false,\"first_invalid\":2,\"message\":\"CHAIN TAMPERED \u2014 see first_invalid_seq.\"}");
}

}  // namespace
