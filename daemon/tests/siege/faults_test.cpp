// Faults that must never end protection or misreport the record: a state disk that fills up
// under the kernel feed, audit stores damaged or unusable, a second daemon on a running daemon's
// state, a first start on a full disk, a wall clock stepped back by a day, and a configuration
// file that others can write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/net.hpp"
#include "support/siege.hpp"
#include "support/slow_machine.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp.hpp"

// Named, so that the helpers here meet no other case file's in the unity build.
namespace faults {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace siege = hv::test::siege;
using hv::json::Value;

using FullDisk = siege::Case;
using SecondStart = siege::Case;
using FirstRun = siege::Case;
using ClockStep = siege::Case;

Value body_of(const hv::test::HttpResponse& r) { return Value::parse(r.body); }

// The daemon entry of the component report.
Value daemon_component(siege::Daemon& d) {
    const auto r = d.api().call("GET", "/api/v1/health/components");
    if (r.status != 200) return Value();
    const Value report = body_of(r);
    const Value& list = report.is_object() && report.contains("components") ? report["components"] : report;
    if (list.is_array())
        for (const auto& c : list)
            if (c.value("id", "") == "daemon") return c;
    return Value();
}

bool has_escalation(siege::Daemon& d, const std::string& session, const std::string& tool) {
    const auto r = d.api().call("GET", "/api/v1/sessions/" + session);
    if (r.status != 200) return false;
    const Value s = body_of(r);
    if (!s.contains("escalations")) return false;
    for (const auto& e : s["escalations"])
        if (e.value("tool_name", "") == tool) return true;
    return false;
}

// A full state disk under 1,500 allowed events of a live "claude" at a quarter of the loop's rate,
// then a denied connect and a read of a sensitive path: the daemon keeps running and answering
// (the watch), says how many writes failed in a WARN that carries `failed`, a few lines in all,
// and health reads degraded; once space is back the next denial is escalated and stored (it is
// there after a kill -9 and a restart). A restart on the still-full disk comes up too.
TEST_F(FullDisk, AllowedFloodThenADenialAndASensitiveRead) {
    siege::DaemonSetup setup;
    // Room enough that the space the filler gives back holds what the flood left in flight
    // (the session store's write-ahead log alone grows by megabytes under the loop's rate).
    setup.state_tmpfs_bytes = 64ull << 20;
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_NE(d.state_tmpfs(), nullptr);
    siege::Budgets budgets;
    budgets.disk_extra += *setup.state_tmpfs_bytes;  // the filler is no growth of the daemon's
    // A canary event whose broadcast line a lagging subscriber missed cannot be listed from a full
    // store: the daemon's counts of both losses stand for it.
    budgets.canary_may_be_unstored = true;
    siege::Siege s(d, budgets);
    const double rate = s.allowed_rate();
    ASSERT_TRUE(d.state_tmpfs()->fill());

    std::vector<std::string> lines;
    for (int i = 0; i < 1500; ++i) lines.push_back(s.attacker_line(1, "/tmp/work/f" + std::to_string(i) + ".txt"));
    lines.push_back(s.attacker_connect("203.0.113.40", 443, true));
    lines.push_back(s.attacker_line(1, "/home/agent/.ssh/id_rsa"));
    s.run([&](siege::Siege& s) { s.feed_paced(lines, rate / 4); });

    ASSERT_TRUE(d.api().alive()) << d.api().exit_text() << "\n" << d.log().substr(d.log().size() > 8000 ? d.log().size() - 8000 : 0);
    EXPECT_EQ(s.feed().refused(), 0u) << s.feed().first_refusal();
    // Nothing silent, and no line per event: the failed writes are counted.
    const std::string log = d.log();
    std::uint64_t failed = 0, lines_with_count = 0;
    for (const auto& l : siege::lines_with(log, " failed=")) {
        if (l.find(" WARN ") == std::string::npos && l.find("ERROR") == std::string::npos) continue;
        if (l.find("persist") == std::string::npos && l.find("store write failed") == std::string::npos &&
            l.find("append failed") == std::string::npos)
            continue;
        ++lines_with_count;
        failed += std::stoull(siege::field_of(l, "failed").value_or("0"));
    }
    EXPECT_GT(failed, 0u) << log.substr(0, 6000);
    EXPECT_LT(lines_with_count, 60u) << "failed writes are reported at most once per 10 s per store";
    EXPECT_LT(siege::lines_with(log, "Failed to persist session event").size(), 20u);
    EXPECT_EQ(siege::lines_with(log, "Worker thread failed").size(), 0u) << log.substr(0, 6000);
    const Value entry = daemon_component(d);
    EXPECT_EQ(entry.value("status", ""), "degraded") << entry.dump();

    // Space returns: the next denial is escalated, stored, and kept across a kill -9.
    d.state_tmpfs()->unfill();
    ASSERT_TRUE(s.feed().send(s.attacker_connect("198.51.100.7", 443, true)));
    ASSERT_TRUE(hv::test::wait_until([&] { return has_escalation(d, s.attacker_session(), "198.51.100.7:443"); }, 10s));
    // Stored: health no longer says that writes fail (the batch with the denial went in whole).
    ASSERT_TRUE(hv::test::wait_until([&] { return daemon_component(d).value("status", "") != "degraded"; }, 30s))
        << daemon_component(d).dump() << "\n" << d.log().substr(log.size());
    ASSERT_TRUE(d.kill_and_restart()) << d.log();
    EXPECT_TRUE(has_escalation(d, s.attacker_session(), "198.51.100.7:443"))
        << d.api().call("GET", "/api/v1/sessions/" + s.attacker_session()).body.substr(0, 3000);

    // A start on a disk that is full again comes up (on whatever stores it can open).
    ASSERT_TRUE(d.state_tmpfs()->fill());
    EXPECT_TRUE(d.kill_and_restart()) << d.api().exit_text() << "\n" << d.log();
    d.state_tmpfs()->unfill();
}

// ---- the audit record ----

struct AuditDamage {
    const char* name;
    bool as_nobody;  // root opens files whatever their mode
    std::function<void(const fs::path& dir)> damage;
    std::function<void(const fs::path& dir)> repair;  // back to a store that opens (none: as it is)
};

const fs::path kDb = "store.sqlite3";
const std::string kDefaultTree = "(SELECT id FROM trees WHERE name = 'default')";

// Cuts the value of the record at `offset` in key order (-1: the last) to its first half.
std::function<void(const fs::path&)> cut_record(int offset) {
    return [offset](const fs::path& dir) {
        const std::string pick = offset < 0 ? "(SELECT max(key) FROM kv WHERE tree = " + kDefaultTree + ")"
                                            : "(SELECT key FROM kv WHERE tree = " + kDefaultTree +
                                                  " ORDER BY key LIMIT 1 OFFSET " + std::to_string(offset) + ")";
        ASSERT_EQ(hv::test::run_sqlite3(dir / kDb, "UPDATE kv SET value = substr(value, 1, length(value) / 2) WHERE tree = " +
                                                      kDefaultTree + " AND key = " + pick + ";"),
                  0);
    };
}

void checkpoint(const fs::path& dir) {
    ASSERT_EQ(hv::test::run_sqlite3(dir / kDb, "PRAGMA wal_checkpoint(TRUNCATE);"), 0);
    std::error_code ec;
    fs::remove(dir / "store.sqlite3-wal", ec);
    fs::remove(dir / "store.sqlite3-shm", ec);
}

const fs::path kBackup = "audit-backup";

// Keeps a copy of the store beside the test root, for the repair.
void back_up(const fs::path& dir) {
    checkpoint(dir);
    const fs::path to = dir.parent_path() / kBackup;
    fs::remove_all(to);
    fs::copy(dir, to, fs::copy_options::recursive);
}

void restore(const fs::path& dir) {
    // The damaged directory's owner is the daemon's uid.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
    fs::copy(dir.parent_path() / kBackup, dir, fs::copy_options::recursive);
    ::chmod(dir.c_str(), 0700);
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), st.st_uid, st.st_gid);
    ::lchown(dir.c_str(), st.st_uid, st.st_gid);
}

const AuditDamage kAuditDamages[] = {
    {"cut_last", false, cut_record(-1), nullptr},
    {"cut_first", false, cut_record(0), nullptr},
    {"cut_middle", false, cut_record(1), nullptr},
    {"garbage", false,
     [](const fs::path& dir) {
         back_up(dir);
         std::ofstream(dir / kDb, std::ios::binary | std::ios::trunc) << std::string(65536, '\x5a');
     },
     restore},
    {"half", false,
     [](const fs::path& dir) {
         back_up(dir);
         fs::resize_file(dir / kDb, fs::file_size(dir / kDb) / 2);
     },
     restore},
    {"directory", false,
     [](const fs::path& dir) {
         back_up(dir);
         fs::remove(dir / kDb);
         fs::create_directory(dir / kDb);
     },
     restore},
    {"mode_000", true,
     [](const fs::path& dir) {
         back_up(dir);
         ::chmod((dir / kDb).c_str(), 0);
     },
     restore},
    {"owned_by_root", true,
     [](const fs::path& dir) {
         back_up(dir);
         ::chown((dir / kDb).c_str(), 0, 0);
         ::chmod((dir / kDb).c_str(), 0644);
     },
     restore},
    {"folder_read_only", true,
     [](const fs::path& dir) {
         back_up(dir);
         ::chmod(dir.c_str(), 0500);
     },
     restore},
};

void PrintTo(const AuditDamage& d, std::ostream* os) { *os << d.name; }

class AuditRecord : public siege::Case, public ::testing::WithParamInterface<AuditDamage> {};

std::string new_escalation(siege::Daemon& d, const std::string& session, int n) {
    const auto r = d.api().call("POST", "/api/v1/sessions/" + session + "/escalate",
                                R"({"tool_name":"Bash","reason":"step )" + std::to_string(n) + "\"}");
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201 ? body_of(r)["escalation_id"].get<std::string>() : std::string();
}

// The audit store damaged while the daemon is down (a record cut, or a store that does not open):
// the check says so, naming the damaged entry or the fallback and its cause, `hv audit verify`
// exits 1, and every entry written meanwhile is in the persistent log (marked as recovered when it
// was written to a temporary one) after a good restart.
TEST_P(AuditRecord, TheCheckTellsTheTruthAndNothingWrittenMeanwhileIsLost) {
    const AuditDamage& c = GetParam();
    siege::DaemonSetup setup;
    setup.as_nobody = c.as_nobody;
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    const fs::path audit_dir = c.as_nobody ? d.root().parent_path() / "halvorin-audit" : d.root() / "var/lib/halvorin/audit";
    ASSERT_TRUE(fs::is_directory(audit_dir)) << audit_dir;
    const auto created = d.api().call("POST", "/api/v1/sessions", R"({"actor":"claude"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string session = body_of(created)["id"];
    for (int i = 0; i < 4; ++i) new_escalation(d, session, i);
    ASSERT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);

    ASSERT_TRUE(d.stop_and_restart([&](const fs::path&) { c.damage(audit_dir); })) << d.log();
    const Value verdict = body_of(d.api().call("GET", "/api/v1/audit/verify"));
    EXPECT_EQ(verdict["valid"], false) << verdict.dump();
    const std::string message = verdict.value("message", "");
    const bool fallback = message.starts_with(
        "Audit log on temporary fallback \u2014 the persistent log could not be opened: ");
    if (fallback) {
        EXPECT_GT(message.size(), 80u) << "the cause follows: " << message;
        EXPECT_TRUE(verdict["first_invalid"].is_null());
        EXPECT_FALSE(siege::lines_with(d.log(), "Audit log runs on a temporary log").empty());
    } else {
        EXPECT_EQ(message, "CHAIN TAMPERED \u2014 see first_invalid_seq.");
        ASSERT_TRUE(verdict["first_invalid"].is_number()) << verdict.dump();
        const std::string_view name = c.name;
        const int first = verdict["first_invalid"].get<int>();
        if (name == "cut_last") {
            EXPECT_GE(first, 4);
        } else if (name == "cut_first") {
            EXPECT_EQ(first, 0);
        } else if (name == "cut_middle") {
            EXPECT_EQ(first, 1);
        }
    }
    const auto cli = siege::run_hv(d, {"audit", "verify"});
    EXPECT_EQ(cli.status, 1) << cli.out << cli.err;
    EXPECT_NE((cli.out + cli.err).find(message), std::string::npos) << "out: " << cli.out << "\nerr: " << cli.err;

    // Written while the record is damaged (or on the temporary log).
    const std::string s2 = body_of(d.api().call("POST", "/api/v1/sessions", R"({"actor":"codex"})"))["id"];
    std::set<std::string> meanwhile;
    for (int i = 0; i < 3; ++i) meanwhile.insert(new_escalation(d, s2, 10 + i));

    ASSERT_TRUE(d.stop_and_restart([&](const fs::path&) {
        if (c.repair) c.repair(audit_dir);
    })) << d.log();
    const auto listed = d.api().call("GET", "/api/v1/audit?limit=100000");
    ASSERT_EQ(listed.status, 200u);
    std::size_t found = 0, recovered = 0;
    for (const auto& e : body_of(listed)) {
        const Value& p = e["payload"];
        if (!p.is_object() || !meanwhile.contains(p.value("escalation_id", ""))) continue;
        ++found;
        if (p.contains("recovered_from")) ++recovered;
    }
    EXPECT_EQ(found, meanwhile.size()) << listed.body.substr(0, 4000) << "\n" << d.log();
    if (fallback) {
        EXPECT_EQ(recovered, meanwhile.size());
        EXPECT_FALSE(siege::lines_with(d.log(), "Audit entries of a temporary log recovered into the persistent log").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, AuditRecord, ::testing::ValuesIn(kAuditDamages),
                         [](const ::testing::TestParamInfo<AuditDamage>& i) { return std::string(i.param.name); });

// ---- one daemon per state ----

// A second daemon on a running daemon's state exits 1 with the ERROR within 5 s, binding nothing:
// the first daemon's socket, kernel feed and API still answer, and its events still reach a
// subscriber.
TEST_F(SecondStart, OnARunningDaemonsStateExitsBeforeItBindsAnything) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    auto second = d.run_again();
    const auto status = second->wait_exit(hv::test::scaled(5s));
    ASSERT_TRUE(status) << "the second daemon still runs";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string out = second->output();
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Another halvorin-daemon is running on this state"), std::string::npos) << out;
    EXPECT_EQ(out.find("IPC server listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("Halvorin Security daemon ready"), std::string::npos) << out;
    second.reset();

    EXPECT_NE(d.api().ask("{\"type\":\"get_status\"}\n").find("\"type\""), std::string::npos);
    EXPECT_EQ(d.api().call("GET", "/api/v1/health").status, 200u);
    siege::Siege s(d);
    ASSERT_TRUE(s.feed().send(s.attacker_line(1, "/tmp/after-second-start.txt")));
    EXPECT_TRUE(s.wait_event("/tmp/after-second-start.txt", 10s));
}

// A directory where the socket goes: start-up ends with status 1 and says what is there.
TEST_F(SecondStart, ADirectoryAtTheSocketPathIsRefusedByName) {
    siege::DaemonSetup setup;
    setup.no_wait = true;
    setup.before_start = [](const fs::path& root) { fs::create_directories(root.parent_path() / "d.sock"); };
    siege::Daemon d(setup);
    auto& api = d.api();
    ASSERT_TRUE(hv::test::wait_until([&] { return !api.alive(); }, 30s)) << api.log();
    EXPECT_EQ(api.exit_text(), "exited with status 1") << api.log();
    EXPECT_NE(api.log().find("is a directory, not a socket"), std::string::npos) << api.log();
}

// ---- first run ----

// The first start finds the state folder full: no CA pair, no token files, and nothing half
// written is left; the next start, with space, runs the forward inspection proxy, and the full
// token file it wrote exists and works for a change.
TEST_F(FirstRun, OnAFullStateFolderThenWithSpace) {
    siege::DaemonSetup setup;
    setup.forward_proxy = true;
    setup.state_tmpfs_bytes = 4ull << 20;
    setup.state_full_at_start = true;
    setup.no_wait = true;
    siege::Daemon d(setup);
    ASSERT_TRUE(d.api().wait_log("forward inspection proxy disabled \u2014 CA unavailable", 60s)) << d.log();
    ASSERT_TRUE(d.api().alive()) << d.api().exit_text();
    const fs::path state = d.root() / "var/lib/halvorin";
    for (const char* f : {"spiffe-ca/spiffe-ca.pem", "spiffe-ca/spiffe-ca.key", "api-token", "auth.token"}) {
        std::error_code ec;
        const auto size = fs::file_size(state / f, ec);
        EXPECT_TRUE(ec || size > 0) << f << " left empty";
    }

    d.state_tmpfs()->unfill();
    ASSERT_TRUE(d.kill_and_restart()) << d.log();  // waits for "Forward inspection proxy listening"
    EXPECT_GT(fs::file_size(state / "api-token"), 0u);
    EXPECT_FALSE(d.api().token().empty());
    const auto changed = d.api().call("POST", "/api/v1/sessions", R"({"actor":"claude"})");
    EXPECT_EQ(changed.status, 201u) << changed.body;
    for (const auto& e : fs::recursive_directory_iterator(state))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// ---- the clock ----

// A 5 s JIT grant and a 5 s session made while the wall clock is a day ahead (libfaketime in the
// daemon only), then the clock set right: the grant is revoked within 10 s and the session has
// expired, on real time elapsed.
TEST_F(ClockStep, GrantAndSessionMadeADayAheadExpireOnRealTime) {
    const auto preload = siege::faketime_preload();
    if (!preload) {
        if (std::getenv("CI")) FAIL() << "libfaketime is not installed (scripts/install-deps.sh test)";
        GTEST_SKIP() << "libfaketime is not installed";
    }
    hv::test::TempDir clock_dir("hv-siege-clock");
    const fs::path offset = clock_dir.path() / "offset";
    hv::test::write_file(offset, "+1d\n");
    ::chmod(clock_dir.path().c_str(), 0755);
    ::chmod(offset.c_str(), 0644);
    siege::DaemonSetup setup;
    setup.env = {{"LD_PRELOAD", *preload},
                 {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                 {"FAKETIME_NO_CACHE", "1"},
                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    const auto created = d.api().call("POST", "/api/v1/sessions", R"({"actor":"claude","ttl_secs":5})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = body_of(created)["id"];
    const Value session = body_of(d.api().call("GET", "/api/v1/sessions/" + id));
    // The daemon's clock is a day ahead of this one.
    const std::string start = session.value("start_time", "");
    ASSERT_GE(start.size(), 10u);
    const auto granted = d.api().call("POST", "/api/v1/sessions/" + id + "/jit", R"({"scope":"/tmp/work","ttl_secs":5})");
    ASSERT_EQ(granted.status, 201u) << granted.body;
    hv::test::write_file(offset, "+0\n");
    const auto set_right = std::chrono::steady_clock::now();

    auto revoked = [&] {
        const Value s = body_of(d.api().call("GET", "/api/v1/sessions/" + id));
        if (!s.contains("jit_identities") || s["jit_identities"].empty()) return false;
        return s["jit_identities"][0].value("revoked", false);
    };
    ASSERT_TRUE(hv::test::wait_until(revoked, 10s)) << d.api().call("GET", "/api/v1/sessions/" + id).body << d.log();
    EXPECT_LT(std::chrono::steady_clock::now() - set_right, hv::test::scaled(10s));
    EXPECT_TRUE(d.api().wait_log("JIT grant expired \u2014 namespace access revoked", 5s));
    // The listing expires what is past its lifetime.
    ASSERT_TRUE(hv::test::wait_until(
        [&] {
            (void)d.api().call("GET", "/api/v1/sessions");
            return body_of(d.api().call("GET", "/api/v1/sessions/" + id)).value("state", "") == "EXPIRED";
        },
        10s))
        << d.api().call("GET", "/api/v1/sessions/" + id).body;
}

// ---- the configuration file ----

struct UnsafeConfig {
    const char* name;
    std::function<void(const fs::path& file)> make_unsafe;
};

const UnsafeConfig kUnsafeConfigs[] = {
    {"world_writable", [](const fs::path& f) { ::chmod(f.c_str(), 0666); }},
    {"owned_by_another_user", [](const fs::path& f) { ::chown(f.c_str(), siege::kNobody, 0); }},
    {"group_writable_by_another_group",
     [](const fs::path& f) {
         ::chown(f.c_str(), 0, siege::kNobody);
         ::chmod(f.c_str(), 0664);
     }},
};

void PrintTo(const UnsafeConfig& c, std::ostream* os) { *os << c.name; }

class UnsafeConfigFile : public siege::Case, public ::testing::WithParamInterface<UnsafeConfig> {};

// A root daemon on a configuration file that a user other than root can write: one ERROR naming
// the file and its mode, and none of the file's settings (its socket path and API address) taken.
TEST_P(UnsafeConfigFile, IsRefusedByARootDaemon) {
    siege::DaemonSetup setup;
    setup.no_wait = true;
    setup.before_start = [&](const fs::path& root) { GetParam().make_unsafe(root.parent_path() / "daemon.toml"); };
    siege::Daemon d(setup);
    auto& api = d.api();
    ASSERT_TRUE(api.wait_log("Halvorin Security daemon ready", 60s)) << api.log();
    const auto refused = siege::lines_with(api.log(), "Config file writable by users other than root");
    ASSERT_EQ(refused.size(), 1u) << api.log();
    EXPECT_NE(refused[0].find("ERROR"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find((api.dir() / "daemon.toml").string()), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("mode 0"), std::string::npos) << refused[0];
    EXPECT_TRUE(siege::lines_with(api.log(), "IPC server listening path=" + api.socket_path().string()).empty());
    EXPECT_FALSE(siege::lines_with(api.log(), "IPC server listening path=" + (d.root() / "var/run/halvorin/daemon.sock").string())
                     .empty())
        << api.log();
    EXPECT_TRUE(siege::lines_with(api.log(), "Config loaded").empty());
}

INSTANTIATE_TEST_SUITE_P(Mode, UnsafeConfigFile, ::testing::ValuesIn(kUnsafeConfigs),
                         [](const ::testing::TestParamInfo<UnsafeConfig>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
