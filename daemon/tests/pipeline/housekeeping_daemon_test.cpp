// The reaper and the agent process scan in the real daemon, run unprivileged on a temporary root:
// a copy of sleep named claude as the agent, sessions stored before the start, the sessions read
// back over HTTP.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/paths.hpp"
#include "session/store.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "support/slow_machine.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

size_t hk_count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The log line that holds `text`, or "".
std::string hk_line_with(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const size_t b = log.rfind('\n', at);
    const size_t e = log.find('\n', at);
    return log.substr(b == std::string::npos ? 0 : b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

// Polls the session until its body holds `text`.
bool hk_wait_session(const test::ApiDaemon& daemon, const std::string& id, const std::string& text,
                  std::chrono::milliseconds limit, std::string* body) {
    return test::wait_until(
        [&] {
            auto got = daemon.call("GET", "/api/v1/sessions/" + id);
            *body = got.body;
            return got.status == 200 && got.body.find(text) != std::string::npos;
        },
        limit, 100ms);
}

TEST(HousekeepingDaemon, RunningAgentGetsOneScanSessionThatEndsWithIt) {
    test::ApiDaemon::Options o;
    o.real_proc = true;
    o.proc_scan = true;
    test::ApiDaemon daemon(o);
    const fs::path claude = daemon.dir() / "claude";
    fs::copy_file("/bin/sleep", claude);
    fs::permissions(claude, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(daemon.start()) << daemon.log();

    test::Child agent({claude.string(), "60"});
    const std::string p = std::to_string(agent.upid());
    const std::string id = "auto-claude-" + p;
    const std::string fields = "session_id=" + id + " pid=" + p + " agent=claude";
    // The scan runs every 4 s: two periods and room for a loaded machine.
    ASSERT_TRUE(daemon.wait_log(fields, 10s)) << daemon.log();
    const std::string line = hk_line_with(daemon.log(), fields);
    EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    EXPECT_NE(line.find("Registered session from running agent process (/proc scan)"), std::string::npos) << line;

    auto got = daemon.call("GET", "/api/v1/sessions/" + id);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_NE(got.body.find(R"("state":"ACTIVE")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"("actor":"claude")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"("pids":[)" + p + "]"), std::string::npos) << got.body;

    agent.stop();
    std::string body;
    ASSERT_TRUE(hk_wait_session(daemon, id, R"("state":"TERMINATED")", 8500ms, &body)) << body;
    EXPECT_NE(body.find(R"("end_time":")"), std::string::npos) << body;
    // At least one more pass ran meanwhile, and it did not register the process again.
    EXPECT_EQ(hk_count(daemon.log(), fields), 1u) << daemon.log();
}

// Stores the reaper's sessions where the daemon will open its store, as the user it runs as.
int hk_store_sessions(const fs::path& dir, uint32_t dead, uint32_t live) {
    auto made = paths::ensure_private_dir(dir / "halvorin-sessions");
    if (!made) return 3;
    auto store = session::SessionStore::open(*made);
    if (!store) return 4;
    const auto started = time::now() - 60s;
    for (const auto& [id, pid] : {std::pair{"reap-dead", dead}, std::pair{"reap-init", 1u}, std::pair{"keep-live", live}}) {
        auto s = session::Session::make(id, session::AgentType::from_class("claude"), "claude", {}, std::nullopt,
                                        [started] { return started; });
        s.state = session::SessionState::Active;
        s.pids = {pid};
        if (!(*store)->create(s) || !(*store)->register_pid(id, pid)) return 5;
    }
    return 0;
}

TEST(HousekeepingDaemon, ReaperEndsStoredSessionsWhoseProcessesAreGone) {
    test::Child gone({"true"});
    const uint32_t dead = gone.upid();
    gone.wait_exit();
    // The daemon runs as nobody under root: its live process must be one it may signal.
    const bool root = ::geteuid() == 0;
    test::Child live(root ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                     "sleep", "60"}
                          : std::vector<std::string>{"sleep", "60"});
    const uint32_t live_pid = live.upid();
    int rc = -1;
    test::ApiDaemon::Options o;
    o.before_start = [&](const fs::path& dir) {
        rc = root ? test::run_as_nobody([&] { return hk_store_sessions(dir, dead, live_pid); })
                  : hk_store_sessions(dir, dead, live_pid);
    };
    test::ApiDaemon daemon(o);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(daemon.start()) << daemon.log();

    const std::string msg = "Session reaper: all PIDs dead, terminating session";
    ASSERT_TRUE(daemon.wait_log("session_id=reap-init", 11s)) << daemon.log();
    ASSERT_TRUE(daemon.wait_log("session_id=reap-dead", 1s)) << daemon.log();
    const std::string log = daemon.log();
    for (const std::string id : {"reap-dead", "reap-init"}) {
        const std::string line = hk_line_with(log, "session_id=" + id);
        EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
        EXPECT_NE(line.find(msg), std::string::npos) << line;
        std::string body;
        EXPECT_TRUE(hk_wait_session(daemon, id, R"("state":"TERMINATED")", 2s, &body)) << body;
    }
    EXPECT_NE(hk_line_with(log, "session_id=reap-init").find("pids=[1]"), std::string::npos);
    auto kept = daemon.call("GET", "/api/v1/sessions/keep-live");
    EXPECT_NE(kept.body.find(R"("state":"ACTIVE")"), std::string::npos) << kept.body;
    EXPECT_EQ(log.find("session_id=keep-live"), std::string::npos) << log;
}

}  // namespace
