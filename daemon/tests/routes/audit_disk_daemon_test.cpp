// The real daemon with its audit store on a small tmpfs that the test fills up: audited changes
// that widen what an agent may do are refused with 503 and change nothing while the disk is full;
// once space returns they go through, numbered on without a gap; and a gap made by hand is
// reported. Ending a session goes ahead on a full disk, and its entry is stored once it can be.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "common/json.hpp"
#include "support.hpp"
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

// The whole state of a root daemon on a tmpfs filled to the last byte (as an agent sharing the
// file system can fill it): ending a live session still kills its processes and answers 200 with
// "audit": "pending", health reads degraded, a change that widens what an agent may do is refused;
// once space is freed the entry is stored in order with its own time, and the chain verifies, also
// after a restart.
TEST(AuditDiskDaemon, TerminateGoesAheadOnAFullDiskAndItsEntryFollows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and to signal the test's processes";
    if (!fs::exists(test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::unique_ptr<test::SmallTmpfs> disk;
    std::string why;
    test::ApiDaemon::Options o{.drop_to_nobody = false, .real_proc = true};
    o.before_start = [&](const fs::path& dir) {
        disk = test::SmallTmpfs::mount(dir / "root/var/lib/halvorin", 24u << 20, 0, 0, 0755, why);
    };
    test::ApiDaemon daemon(o);
    if (!disk) GTEST_SKIP() << why;
    ASSERT_TRUE(daemon.start()) << daemon.log();

    test::Family fam;
    fam.start(false);
    auto created = daemon.call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = disk_test_json(created)["id"];
    auto posted = daemon.call("POST", "/api/v1/sessions/" + id + "/events",
                              R"({"process":"agent","target":"/tmp","allowed":true,"pid":)" +
                                  std::to_string(fam.parent.pid()) + "}");
    ASSERT_EQ(posted.status, 201u) << posted.body;
    // The timeline stores the event on its own writer a moment later: before the disk is full,
    // or its failure would keep the health degraded after space returns (no later event clears it).
    bool stored = false;
    for (int i = 0; i < 200 && !stored; ++i) {
        stored = !disk_test_json(daemon.call("GET", "/api/v1/events")).empty();
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(stored) << "the timeline never stored the event";
    const size_t before = disk_test_json(daemon.call("GET", "/api/v1/audit")).size();

    ASSERT_TRUE(disk->fill());
    auto ended = daemon.call("DELETE", "/api/v1/sessions/" + id);
    EXPECT_EQ(ended.status, 200u) << ended.body;
    EXPECT_EQ(ended.body, R"({"ok":true,"message":"Session terminated — processes killed","audit":"pending"})");
    auto st = fam.parent.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_TRUE(test::wait_gone(fam.child));
    EXPECT_TRUE(daemon.wait_log("Audit append failed — protective action taken without its audit entry"));
    auto widened = daemon.call("POST", "/api/v1/sessions", R"({"actor":"bob"})");
    EXPECT_EQ(widened.status, 503u) << widened.body;
    auto health = disk_test_json(daemon.call("GET", "/api/v1/health/components"));
    EXPECT_EQ(health["components"][0]["status"], "degraded") << json::dump(health);
    EXPECT_EQ(health["components"][0]["detail"].get<std::string>().rfind("1 audit entries held in memory", 0), 0u)
        << json::dump(health);
    EXPECT_EQ(disk_test_json(daemon.call("GET", "/api/v1/audit")).size(), before);

    disk->unfill();
    json::Value entries;
    for (int i = 0; i < 200; ++i) {
        entries = disk_test_json(daemon.call("GET", "/api/v1/audit"));
        if (entries.size() > before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries[0]["entry_type"], "access_denied");
    EXPECT_EQ(entries[0]["payload"]["session_id"], id);
    EXPECT_EQ(entries[0]["seq"], before);
    const std::string verified = R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})";
    EXPECT_EQ(daemon.call("GET", "/api/v1/audit/verify").body, verified);
    // The stored entry is read back a moment before the health's count of held entries is down.
    json::Value back;
    for (int i = 0; i < 200; ++i) {
        back = disk_test_json(daemon.call("GET", "/api/v1/health/components"));
        if (back["components"][0]["status"] == "ok") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(back["components"][0]["status"], "ok") << json::dump(back);
    ASSERT_TRUE(daemon.restart()) << daemon.log();
    EXPECT_EQ(daemon.call("GET", "/api/v1/audit/verify").body, verified);
    EXPECT_EQ(disk_test_json(daemon.call("GET", "/api/v1/audit")).size(), before + 1);
}

}  // namespace
