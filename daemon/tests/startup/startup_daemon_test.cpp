// The real daemon's start-up tasks on temporary roots: the judge's probe and its texts, the
// warning for an HTTP API off the loopback address, grant expiry across a restart, and the
// SIGHUP reload with a good and a broken file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp.hpp"
#include "support/slow_machine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::test::ApiDaemon;

bool daemon_built() { return fs::exists(hv::test::daemon_binary()); }

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The first logged line holding `needle`, or "".
std::string line_with(const std::string& log, std::string_view needle) {
    const auto at = log.find(needle);
    if (at == std::string::npos) return {};
    const auto start = log.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return log.substr(from, log.find('\n', at) - from);
}

TEST(StartupJudge, LocalModeWithNothingListening) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ApiDaemon::Options opt;
    opt.config = "\n[slm]\nmode = \"local\"\n";
    const hv::test::ReservedPort nobody_listens;
    opt.env["HALVORIN_OLLAMA_URL"] = "http://" + nobody_listens.addr();
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.wait_log("WARN halvorin_daemon::analyzer::slm: SLM local mode — ollama not reachable at 127.0.0.1:11434",
                           10s))
        << d.log();
    EXPECT_LT(std::chrono::steady_clock::now() - from, 6s);
    EXPECT_EQ(d.log().find("SLM local mode — ollama connected"), std::string::npos);
}

TEST(StartupJudge, CloudModeWithAnEmptyKeyHasNoKey) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ApiDaemon::Options opt;
    opt.config = "\n[slm]\nmode = \"cloud\"\ngemini_api_key = \"\"\n";
    opt.env["GEMINI_API_KEY"] = "";
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("WARN halvorin_daemon::analyzer::slm: SLM cloud mode — no GEMINI_API_KEY set (env var or config)"))
        << d.log();
    EXPECT_EQ(d.log().find("SLM cloud mode — Gemini API configured"), std::string::npos);
}

TEST(StartupApi, ABindOffTheLoopbackWarns) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    constexpr std::string_view kWarning = "HTTP API listening on a non-loopback address — tokens travel unencrypted";
    {
        ApiDaemon::Options opt;
        opt.api_host = "0.0.0.0";
        ApiDaemon d(opt);
        ASSERT_TRUE(d.start()) << d.log();
        ASSERT_TRUE(d.wait_log(kWarning)) << d.log();
        const std::string line = line_with(d.log(), kWarning);
        ASSERT_FALSE(line.empty()) << d.log();
        EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
        EXPECT_NE(line.find("addr=0.0.0.0:" + std::to_string(d.port())), std::string::npos) << line;
        EXPECT_EQ(d.call("GET", "/api/v1/sessions").status, 200u);
    }
    ApiDaemon d;
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.log().find(kWarning), std::string::npos) << d.log();
}

// A grant whose expiry passed while the daemon was down is revoked at the next start: stored as
// revoked, an access_denied entry, and (as root, with a process in a mount namespace of its own)
// the fake nsenter re-applies the bind mount after having unmounted it at the grant.
TEST(StartupGrants, AGrantThatExpiredWhileDownIsRevokedAtStart) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    if (!hv::test::have_sqlite3()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    const bool root = ::geteuid() == 0;
    hv::test::TempDir bin("hv-fake-nsenter");
    const fs::path calls = bin.path() / "nsenter.log";
    hv::test::write_file(bin.path() / "nsenter",
                         "#!/bin/sh\n"
                         "line=''\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                         "echo \"${line#|}\" >> \"" + calls.string() + "\"\n");
    ::chmod((bin.path() / "nsenter").c_str(), 0755);
    ::chmod(bin.path().c_str(), 0777);

    ApiDaemon::Options opt;
    opt.drop_to_nobody = false;
    opt.real_proc = true;
    opt.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();

    hv::test::Child agent;
    auto r = d.call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = nlohmann::json::parse(r.body)["id"];
    if (root) {
        agent.start({"unshare", "--mount", "sleep", "300"});
        hv::test::wait_until(
            [&] { return hv::test::read_file("/proc/" + std::to_string(agent.pid()) + "/comm") == "sleep\n"; }, 10s);
        r = d.call("POST", "/api/v1/sessions/" + id + "/events",
                   R"({"process":"agent","target":"/tmp","allowed":true,"pid":)" + std::to_string(agent.pid()) + "}");
        ASSERT_EQ(r.status, 201u) << r.body;
    }
    r = d.call("POST", "/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string jit = nlohmann::json::parse(r.body)["jit_id"];
    auto session = nlohmann::json::parse(d.call("GET", "/api/v1/sessions/" + id).body);
    const std::string expires = session["jit_identities"][0]["expires_at"];
    if (root) {
        // The grant's own bind mount runs on the blocking pool after the reply: let it finish first.
        hv::test::wait_until([&] { return hv::test::read_file(calls).find("mount|--bind|--|") != std::string::npos; },
                             10s);
    }
    ASSERT_TRUE(d.stop()) << d.log();

    // The expiry moves into the past behind the stopped daemon's back.
    fs::path db;
    for (const auto& e : fs::recursive_directory_iterator(d.dir()))
        if (e.path().filename() == "store.sqlite3" && e.path().string().find("sessions") != std::string::npos) db = e.path();
    ASSERT_FALSE(db.empty());
    ASSERT_EQ(hv::test::run_sqlite3(db, "UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), '" + expires +
                                            "', '2001-01-01T00:00:00Z') AS BLOB) WHERE instr(CAST(value AS TEXT), '" +
                                            jit + "') > 0;"),
              0);

    ASSERT_TRUE(d.restart()) << d.log();
    const bool revoked = hv::test::wait_until(
        [&] {
            session = nlohmann::json::parse(d.call("GET", "/api/v1/sessions/" + id).body);
            return session["jit_identities"][0]["revoked"] == true;
        },
        10s);
    EXPECT_TRUE(revoked) << session.dump();
    // The store shows a lapsed grant as revoked from the moment it opens; the expiry itself (audit
    // entry, namespace commands) follows on the blocking pool.
    nlohmann::json audit;
    const bool denied = hv::test::wait_until(
        [&] {
            audit = nlohmann::json::parse(d.call("GET", "/api/v1/audit").body);
            for (const auto& e : audit.is_array() ? audit : audit["entries"])
                if (e["entry_type"] == "access_denied" && e["payload"]["jit_id"] == jit &&
                    e["payload"]["reason"] == "expired")
                    return true;
            return false;
        },
        10s);
    EXPECT_TRUE(denied) << audit.dump();
    if (!root) GTEST_SKIP() << "the namespace commands need root";
    const std::string ran = hv::test::read_file(calls);
    const std::string target = "--mount|--target=" + std::to_string(agent.pid()) + "|--|";
    EXPECT_NE(ran.find(target + "umount|--|/home/u/.aws"), std::string::npos) << ran;
    EXPECT_NE(ran.find(target + "mount|--bind|--|"), std::string::npos) << ran;
}

class StartupReload : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
        ApiDaemon::Options opt;
        opt.config = "\n[dlp]\nenabled = true\n\n[[dlp.key_routes]]\nenv_var = \"HV_RELOAD_KEY\"\n"
                     "destination = \"api.example.test\"\n";
        opt.env["HV_RELOAD_KEY"] = "sk-reload-0123456789abcdef";
        d_ = std::make_unique<ApiDaemon>(opt);
        ASSERT_TRUE(d_->start()) << d_->log();
    }

    // Sends SIGHUP until the reload task answers (it installs its handler after the ready line)
    // and waits for `done` after it.
    bool reload_until(std::string_view done, std::size_t seen_before) {
        for (int i = 0; i < 100; ++i) {
            if (count_of(d_->log(), "SIGHUP received — reloading config") > seen_before) break;
            ::kill(d_->pid(), SIGHUP);
            std::this_thread::sleep_for(100ms);
        }
        return d_->wait_log(done);
    }

    std::unique_ptr<ApiDaemon> d_;
};

TEST_F(StartupReload, AGoodFileIsReappliedAndABrokenOneKeepsTheSettings) {
    ASSERT_TRUE(reload_until("Config reloaded", 0)) << d_->log();
    std::string log = d_->log();
    EXPECT_GE(count_of(log, "DLP route registered from config"), 2u) << log;  // start-up, then the reload
    EXPECT_NE(log.find("DLP routes + PII config reloaded routes=1"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-reload-0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(d_->alive());

    const std::size_t reloads = count_of(log, "Config reloaded");
    const std::size_t sighups = count_of(log, "SIGHUP received — reloading config");
    hv::test::write_file(d_->config_path(), "[dlp\n");
    ASSERT_TRUE(reload_until("Config reload failed — keeping the running settings", sighups)) << d_->log();
    log = d_->log();
    const std::string line = line_with(log, "Config reload failed — keeping the running settings");
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("path=" + d_->config_path().string()), std::string::npos) << line;
    EXPECT_NE(line.find("err="), std::string::npos) << line;
    EXPECT_EQ(count_of(log, "Config reloaded"), reloads) << log;
    EXPECT_EQ(log.find("Config parse error — using defaults"), std::string::npos) << log;
    EXPECT_TRUE(d_->alive());
    EXPECT_EQ(d_->call("GET", "/api/v1/sessions").status, 200u);
}

}  // namespace
