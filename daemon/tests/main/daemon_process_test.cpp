// Starts the real halvorin-daemon as an unprivileged user (nobody, when the tests run as root)
// on temporary paths, and watches its log, socket, threads, signals and exit status.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/hv-daemon-test-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::chmod(path.c_str(), 0777);  // the unprivileged daemon writes here
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class Daemon {
public:
    struct Options {
        bool as_root = false;  // keep the test's own user (root) instead of nobody
        std::map<std::string, std::string> env;
    };

    Daemon(const fs::path& dir, Options opt) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
        for (auto& [k, v] : opt.env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = std::string(HV_BIN_DIR) + "/halvorin-daemon";
        char* argv[] = {bin.data(), nullptr};
        const bool drop = ::geteuid() == 0 && !opt.as_root;

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(120);
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
                ::_exit(121);
            ::execve(bin.c_str(), argv, envp.data());
            ::_exit(122);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Daemon() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // Reads log lines until one contains `text`; the line, or none at the deadline or at EOF.
    std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds limit = 5s) {
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return l;
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto before = lines_.size();
            if (!read_some(deadline)) return std::nullopt;
            for (auto i = before; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return lines_[i];
        }
        return std::nullopt;
    }

    // Waits for the process to end; its wait status, or none at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
        drain();
        return status_;
    }

    bool alive() {
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return false;
        }
        return true;
    }

    std::string stderr_text() {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) all.append(buf, n);
        return all;
    }

private:
    bool read_some(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return true;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, n);
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }
    void drain() {
        while (read_some(Clock::now() + 50ms)) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<int> status_;
    std::vector<std::string> lines_;
    std::string partial_;
};

Daemon::Options user_env(const TempDir& t) {
    Daemon::Options o;
    o.env = {{"TMPDIR", t.path.string()},
             {"XDG_RUNTIME_DIR", (t.path / "run").string()},
             {"HALVORIN_CONFIG", (t.path / "daemon.toml").string()},
             {"HALVORIN_TEST_ROOT", (t.path / "root").string()},
             {"HOME", (t.path / "home").string()}};
    return o;
}

// Index of the first line at or after `from` that contains `text`, or -1.
long find_from(const std::vector<std::string>& lines, size_t from, const std::string& text) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    auto dir = "/proc/" + std::to_string(pid) + "/task";
    for (auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        std::getline(in, n);
        names.push_back(n);
    }
    return names;
}

// One request line over the local socket and its reply line.
std::string ask(const fs::path& sock, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST(DaemonProcess, StartsAsAnOrdinaryUserAndStopsCleanlyOnCtrlC) {
    TempDir t;
    Daemon d(t.path, user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());

    const auto sock = t.path / "run" / "halvorin" / "daemon.sock";
    const std::vector<std::string> expected = {
        " INFO halvorin_daemon::startup: Halvorin Security daemon starting",
        "Config not found — using defaults",
        " WARN halvorin_daemon::socket_path: Running as non-root — using dev socket path",
        "IPC server listening path=" + sock.string(),
        "Pattern hot-reload disabled (enable in config: [pattern_reload] enabled = true)",
        "Auto-update checker disabled (enable in config: [updater] enabled = true)",
        "Cloud sync disabled (enable in config: [cloud_sync] enabled = true)",
        "Halvorin Security daemon ready",
    };
    size_t at = 0;
    for (auto& e : expected) {
        long i = find_from(d.lines(), at, e);
        ASSERT_GE(i, 0) << "missing or out of order: " << e << "\n" << ::testing::PrintToString(d.lines());
        at = static_cast<size_t>(i) + 1;
    }
    // The disabled states of the components that are not built in yet.
    EXPECT_TRUE(d.wait_for("WARN halvorin_daemon::pipeline::tasks: eBPF loader failed — kernel telemetry disabled err="));
    EXPECT_TRUE(d.wait_for("WARN halvorin_daemon::pipeline::tasks: Skill watcher failed to start err="));
    // The stores of an ordinary user are in the temporary directory.
    EXPECT_GE(find_from(d.lines(), 0, "Audit log opened path=" + (t.path / "halvorin-audit").string()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "halvorin-sessions"));

    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, kNobody);
    }

    // The socket answers (the test's own uid, root or the daemon's, is admitted).
    EXPECT_EQ(ask(sock, "{\"type\":\"get_status\"}\n"), R"({"type":"status","payload":{"status":"running"}})");

    auto names = thread_names(d.pid());
    EXPECT_GT(std::count(names.begin(), names.end(), "halvorin-wk"), 1) << ::testing::PrintToString(names);

    // Just after "ready" the reload task takes over SIGHUP; until it has, a SIGHUP is ignored.
    std::optional<std::string> reloading;
    for (int i = 0; i < 50 && !reloading; ++i) {
        ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
        reloading = d.wait_for("SIGHUP received — reloading config", 100ms);
    }
    EXPECT_TRUE(reloading);
    EXPECT_TRUE(d.wait_for("Config reloaded"));

    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    auto status = d.wait_exit(1s);
    ASSERT_TRUE(status) << "still running a second after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(d.wait_for("INFO halvorin_daemon::startup: Shutting down", 0ms));
    EXPECT_TRUE(fs::exists(sock)) << "the socket file stays until the next start";
}

TEST(DaemonProcess, KeyRoutesOverTheSocketNeverReachTheLog) {
    TempDir t;
    Daemon d(t.path, user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    const auto sock = t.path / "run" / "halvorin" / "daemon.sock";
    const std::string key = "sk-socket-route-" + std::to_string(::getpid()) + "-value";
    EXPECT_EQ(ask(sock, "{\"type\":\"add_key_route\",\"key_name\":\"TEAM_KEY\",\"key_value\":\"" + key +
                            "\",\"destination\":\"api.openai.com\"}\n"),
              R"({"type":"ok"})");
    EXPECT_EQ(ask(sock, "{\"type\":\"remove_key_route\",\"key_name\":\"TEAM_KEY\"}\n"), R"({"type":"ok"})");
    EXPECT_EQ(ask(sock, "{\"type\":\"remove_key_route\",\"key_name\":\"TEAM_KEY\"}\n"),
              R"({"type":"error","message":"No key route named 'TEAM_KEY'"})");
    EXPECT_TRUE(d.wait_for("DLP key route removed via IPC key=TEAM_KEY"));
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    ASSERT_TRUE(d.wait_exit(1s));
    for (const auto& l : d.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

TEST(DaemonProcess, SigtermEndsItAtOnceWithoutALogLine) {
    TempDir t;
    Daemon d(t.path, user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready"));
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    auto status = d.wait_exit(5s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(find_from(d.lines(), 0, "Shutting down"), -1);
}

TEST(DaemonProcess, ReloadSignalDuringStartUpDoesNotKillIt) {
    TempDir t;
    Daemon d(t.path, user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon starting"));
    // Long before the reload task exists.
    ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    EXPECT_TRUE(d.alive());
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    auto status = d.wait_exit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(DaemonProcess, SocketDirectoryThatCannotBeMadeEndsStartUpWithStatus1) {
    TempDir t;
    std::ofstream(t.path / "blocker") << "a file, not a directory\n";
    std::ofstream(t.path / "daemon.toml") << "[daemon]\nsocket_path = \"" << (t.path / "blocker" / "sub" / "d.sock").string()
                                          << "\"\n";
    ::chmod((t.path / "daemon.toml").c_str(), 0644);
    Daemon d(t.path, user_env(t));
    auto status = d.wait_exit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string err = d.stderr_text();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("blocker"), std::string::npos) << err;
    // The configured path is used with no warning about the dev path.
    EXPECT_EQ(find_from(d.lines(), 0, "Running as non-root"), -1);
    EXPECT_EQ(find_from(d.lines(), 0, "IPC server listening"), -1);
}

TEST(DaemonProcess, AsRootItUsesTheSystemPaths) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir t;
    Daemon::Options o;
    const auto root = t.path / "root";
    o.as_root = true;
    o.env = {{"TMPDIR", t.path.string()}, {"HALVORIN_TEST_ROOT", root.string()}, {"HOME", (t.path / "home").string()}};
    Daemon d(t.path, o);
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    EXPECT_EQ(find_from(d.lines(), 0, "Running as non-root"), -1);
    EXPECT_GE(find_from(d.lines(), 0, "Config not found — using defaults path=" + (root / "etc/halvorin/daemon.toml").string()), 0);
    EXPECT_GE(find_from(d.lines(), 0, "IPC server listening path=" + (root / "var/run/halvorin/daemon.sock").string()), 0);
    EXPECT_GE(find_from(d.lines(), 0, "Audit log opened path=" + (root / "var/lib/halvorin/audit").string()), 0);
    EXPECT_TRUE(fs::is_directory(root / "var/lib/halvorin/sessions"));
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    auto status = d.wait_exit(1s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(DaemonProcess, NoStoreEvenInTheTemporaryDirectoryStopsWithStatus101) {
    TempDir t;
    auto o = user_env(t);
    o.env["TMPDIR"] = (t.path / "missing" / "deeper").string();
    Daemon d(t.path, o);
    auto status = d.wait_exit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_GE(find_from(d.lines(), 0, "WARN halvorin_daemon::startup: Failed to open persistent session store, using temporary err="), 0);
    std::string err = d.stderr_text();
    EXPECT_NE(err.find("temp session store"), std::string::npos) << err;
    EXPECT_EQ(find_from(d.lines(), 0, "Halvorin Security daemon ready"), -1);
}
