// The session routes of the real halvorin-daemon (running as root on temporary paths), over HTTP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "api/routes/procfs.hpp"
#include "common/json.hpp"
#include "support.hpp"
#include "support/api_daemon.hpp"
#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/slow_machine.hpp"
#include "support/temp.hpp"

using namespace hv;
using hv::test::Child;
using hv::test::Family;
namespace fs = std::filesystem;

namespace {

json::Value parsed(const test::HttpResponse& r) { return json::Value::parse(r.body); }

bool start_at_pid(Child& out, pid_t want, const std::vector<std::string>& argv) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    ::flock(fd, LOCK_EX);
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
        const std::string last = std::to_string(want - 1);
        if (::pwrite(fd, last.data(), last.size(), 0) != static_cast<ssize_t>(last.size())) break;
        Child c(argv);
        if (c.pid() == want) {
            out = std::move(c);
            ok = true;
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

class DaemonRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root to signal the test's processes";
        if (!fs::exists(test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        d_ = std::make_unique<test::ApiDaemon>(test::ApiDaemon::Options{.drop_to_nobody = false, .real_proc = true});
        ASSERT_TRUE(d_->start()) << d_->log();
    }
    void TearDown() override { d_.reset(); }
    std::string create() {
        auto r = d_->call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
        EXPECT_EQ(r.status, 201u) << r.body;
        return parsed(r)["id"].get<std::string>();
    }
    void post_pid(const std::string& id, pid_t pid) {
        auto r = d_->call("POST", "/api/v1/sessions/" + id + "/events",
                          R"({"process":"agent","target":"/tmp","allowed":true,"pid":)" + std::to_string(pid) + "}");
        ASSERT_EQ(r.status, 201u) << r.body;
    }
    json::Value audit_of(std::string_view type) {
        json::Value out = json::Value::array();
        for (const auto& e : parsed(d_->call("GET", "/api/v1/audit?limit=1000")))
            if (e["entry_type"] == type) out.push_back(e);
        return out;
    }

    std::unique_ptr<test::ApiDaemon> d_;
};

}  // namespace

TEST_F(DaemonRoutes, CreatePostAndUnknownSession) {
    auto r = d_->call("POST", "/api/v1/sessions", R"({"actor":"alice","agent_type":"claude"})");
    ASSERT_EQ(r.status, 201u);
    auto b = parsed(r);
    EXPECT_EQ(json::dump(b), R"({"id":")" + b["id"].get<std::string>() + R"(","state":"ACTIVE"})");
    const std::string id = b["id"];
    auto granted = audit_of("access_granted");
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(json::dump(granted[0]["payload"]), R"({"session_id":")" + id + R"(","actor":"alice"})");

    r = d_->call("POST", "/api/v1/sessions/" + id + "/events",
                 R"({"process":"cat","target":"/etc/shadow","allowed":false})");
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"event recorded"})");
    auto s = parsed(d_->call("GET", "/api/v1/sessions/" + id));
    EXPECT_EQ(s["privileged"], true);
    EXPECT_EQ(s["privileged_reason"], "Sensitive access: /etc/shadow");

    r = d_->call("GET", "/api/v1/sessions/no-such-session");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"session not found"})");
    EXPECT_EQ(d_->call("GET", "/api/v1/audit/verify").body,
              R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})");
}

// Text an agent controls (here the fields of a hook post) cannot forge a line of the daemon's log
// for a reader that splits lines by Unicode rules: read with Python's str.splitlines, no line of
// the log starts with the fake record that followed a NEL, a line separator or a C1 control.
TEST_F(DaemonRoutes, HookFieldsCannotForgeLogLines) {
    const std::string fake = "2026-01-01T00:00:00.000000Z ERROR halvorin_daemon::audit: chain broken";
    json::Value post = json::Value::object();
    post["hook_event_name"] = "UserPromptSubmit\u0085" + fake;
    post["session_id"] = "s\u2028" + fake;
    post["agent_type"] = "claude\u009b" + fake + "\u2029" + fake + "\u202e";
    post["prompt"] = "hi";
    ASSERT_EQ(d_->call("POST", "/api/v1/hook-event", json::dump(post)).status, 200u);
    ASSERT_TRUE(d_->wait_log("Agent hook event received"));
    test::TempDir dir("hv-log-lines");
    const fs::path file = dir.path() / "daemon.log";
    std::ofstream(file, std::ios::binary) << d_->log();
    auto r = test::run_program({test::python3(), "-c",
                                "import sys\n"
                                "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
                                "print(sum(1 for l in lines if l.startswith(sys.argv[2])))\n"
                                "print(sum(1 for l in lines if 'Agent hook event received' in l))\n",
                                file.string(), fake});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n1\n") << d_->log();
    EXPECT_NE(d_->log().find("\\u{85}" + fake), std::string::npos);
    EXPECT_NE(d_->log().find("\\u{2028}" + fake), std::string::npos);
    EXPECT_NE(d_->log().find("\\u{9b}" + fake), std::string::npos);
    EXPECT_NE(d_->log().find("\\u{202e}"), std::string::npos);
}

TEST_F(DaemonRoutes, DeleteKillsTheTreeAndRefusesMisfits) {
    Family fam;
    fam.start(false);
    Child misfit({"sleep", "300"});
    test::wait_until([&] { return api::procfs::read_file("/proc/" + std::to_string(misfit.pid()) + "/comm") == "sleep\n"; },
                     std::chrono::seconds(10), std::chrono::milliseconds(5));
    const auto id = create();
    const pid_t parent = fam.parent.pid();
    post_pid(id, parent);
    post_pid(id, misfit.pid());
    auto r = d_->call("DELETE", "/api/v1/sessions/" + id);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Session terminated — processes killed"})");
    auto st = fam.parent.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_TRUE(hv::test::wait_gone(fam.child));
    EXPECT_TRUE(misfit.running());
    EXPECT_TRUE(d_->wait_log("PID may have been recycled — refusing to kill"));
    auto denied = audit_of("access_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(json::dump(denied[0]["payload"]), R"({"session_id":")" + id +
                                                    R"(","reason":"terminated_by_admin","pids_killed":[)" +
                                                    std::to_string(parent) + "," + std::to_string(misfit.pid()) + "]}");
    // The forceful pass finds the parent gone; the misfit outlives it too.
    EXPECT_TRUE(d_->wait_log("Session process is gone or its PID was reused — not signalled", std::chrono::seconds(10)));
    EXPECT_TRUE(misfit.running());
}

TEST_F(DaemonRoutes, PidReusedBetweenThePassesIsNotKilled) {
    Family fam;
    fam.start(true);
    const auto id = create();
    const pid_t pid = fam.parent.pid();
    post_pid(id, pid);
    ASSERT_EQ(d_->call("DELETE", "/api/v1/sessions/" + id).status, 200u);
    fam.parent.stop();
    // Within the two seconds another python3 takes the pid, with a child of its own that
    // `pkill -P <pid>` would find.
    Child holder;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::vector<std::string> argv = {hv::test::python3(), "-c",
                                           "import subprocess,time\n"
                                           "c=subprocess.Popen(['sleep','300'])\n"
                                           "open('/dev/fd/" + std::to_string(fds[1]) + "','w').write(str(c.pid)+'\\n')\n"
                                           "time.sleep(300)\n"};
    const bool placed = start_at_pid(holder, pid, argv);
    ::close(fds[1]);
    if (!placed) {
        ::close(fds[0]);
        GTEST_SKIP() << "could not start a process at pid " << pid;
    }
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    ASSERT_FALSE(line.empty());
    const auto newcomer_child = static_cast<pid_t>(std::stoul(line));
    EXPECT_TRUE(d_->wait_log("Session process is gone or its PID was reused — not signalled", std::chrono::seconds(10)))
        << d_->log();
    EXPECT_TRUE(holder.running());
    EXPECT_EQ(::kill(newcomer_child, 0), 0);
    EXPECT_EQ(d_->log().find("Sent SIGKILL to session process + children"), std::string::npos);
    ::kill(newcomer_child, SIGKILL);
    holder.stop();
    hv::test::wait_gone(static_cast<uint32_t>(newcomer_child));
}

// A pid registered with a session and taken over since by another process is not killed when the
// session is ended: the start times recorded at registration are read before the session ends,
// which forgets them.
TEST_F(DaemonRoutes, PidTakenOverSinceItsRegistrationIsNotKilled) {
    const auto id = create();
    const std::vector<std::string> argv = {hv::test::python3(), "-c", "import time; time.sleep(300)"};
    Child first(argv);
    const pid_t pid = first.pid();
    ASSERT_TRUE(test::wait_until(
        [&] { return api::procfs::read_file("/proc/" + std::to_string(pid) + "/comm").value_or("").starts_with("python"); },
        std::chrono::seconds(10), std::chrono::milliseconds(5)));
    const auto registered = api::procfs::start_time(static_cast<uint32_t>(pid));
    ASSERT_TRUE(registered.has_value());
    post_pid(id, pid);
    first.stop();
    // A start time counts clock ticks: a newcomer within the same tick is the same process to
    // anyone reading /proc, so the test lets one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Child holder;
    if (!start_at_pid(holder, pid, argv)) GTEST_SKIP() << "could not start a process at pid " << pid;
    ASSERT_NE(api::procfs::start_time(static_cast<uint32_t>(pid)), registered);
    ASSERT_EQ(d_->call("DELETE", "/api/v1/sessions/" + id).status, 200u);
    EXPECT_TRUE(d_->wait_log("PID no longer names the registered process \u2014 refusing to kill")) << d_->log();
    EXPECT_TRUE(holder.running());
    holder.stop();
}
