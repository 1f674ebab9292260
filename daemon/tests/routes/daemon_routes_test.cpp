// The session routes of the real halvorin-daemon (running as root on temporary paths), over HTTP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "api/routes/procfs.hpp"
#include "common/json.hpp"
#include "support.hpp"
#include "support/http_client.hpp"

using namespace hv;
using hv::test::Child;
namespace fs = std::filesystem;

namespace {

uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class RealDaemon {
public:
    RealDaemon() {
        dir_ = hv::test::make_temp_dir("hv-routes-daemon");
        root_ = dir_ / "root";
        fs::create_directories(root_);
        fs::create_directories(dir_ / "home");
        fs::create_symlink("/proc", root_ / "proc");
        port_ = free_port();
        hv::test::write_file(dir_ / "daemon.toml", "[daemon]\nsocket_path = \"" + (dir_ / "d.sock").string() +
                                                       "\"\n\n[http_api]\nbind = \"127.0.0.1:" +
                                                       std::to_string(port_) + "\"\n");
        const std::string log = (dir_ / "daemon.log").string();
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "TMPDIR=" + dir_.string(),
                                        "HOME=" + (dir_ / "home").string(),
                                        "HALVORIN_TEST_ROOT=" + root_.string(),
                                        "HALVORIN_CONFIG=" + (dir_ / "daemon.toml").string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = std::string(HV_BIN_DIR) + "/halvorin-daemon";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(120);
            char* argv[] = {bin.data(), nullptr};
            ::execve(bin.c_str(), argv, envp.data());
            ::_exit(122);
        }
    }
    ~RealDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string log() const { return hv::test::read_file(dir_ / "daemon.log"); }
    bool wait_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool start() {
        if (!wait_log("HTTP management API listening")) return false;
        for (const auto& p : {root_ / "var/lib/halvorin/api-token", root_ / "root/.config/halvorin/api-token"})
            if (fs::exists(p)) token_ = hv::test::read_file(p);
        return !token_.empty();
    }
    test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
        test::Headers h{{"Authorization", "Bearer " + token_}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        auto r = test::http_request(port_, method, target, h, body);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : test::HttpResponse{};
    }
    pid_t pid() const { return pid_; }

private:
    fs::path dir_, root_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string token_;
};

json::Value parsed(const test::HttpResponse& r) { return json::Value::parse(r.body); }

// A python3 process with a `sleep` child; the parent may ignore SIGTERM.
struct Family {
    Child parent;
    uint32_t child = 0;
    void start(bool ignore_term) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string code = "import signal,subprocess,time\n";
        if (ignore_term) code += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n";
        code += "c=subprocess.Popen(['sleep','300'])\nprint(c.pid,flush=True)\ntime.sleep(300)\n";
        parent.start({hv::test::python3(), "-c", code}, fds[1]);
        ::close(fds[1]);
        std::string line;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        ::close(fds[0]);
        ASSERT_FALSE(line.empty());
        child = static_cast<uint32_t>(std::stoul(line));
    }
    ~Family() {
        if (child) ::kill(static_cast<pid_t>(child), SIGKILL);
        parent.stop();
        if (child) hv::test::wait_gone(child);
    }
};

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
        if (!fs::exists(std::string(HV_BIN_DIR) + "/halvorin-daemon")) GTEST_SKIP() << "halvorin-daemon is not built";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        d_ = std::make_unique<RealDaemon>();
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

    std::unique_ptr<RealDaemon> d_;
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

TEST_F(DaemonRoutes, DeleteKillsTheTreeAndRefusesMisfits) {
    Family fam;
    fam.start(false);
    Child misfit({"sleep", "300"});
    for (int i = 0; i < 400 && api::procfs::read_file("/proc/" + std::to_string(misfit.pid()) + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
