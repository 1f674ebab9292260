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

#include "common/cgroup.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;

// A directory the unprivileged daemon can write to.
struct TempDir : hv::test::TempDir {
    TempDir() : hv::test::TempDir("hv-daemon-test", "/tmp") { ::chmod(path().c_str(), 0777); }
};

using Daemon = hv::test::DaemonProcess;

Daemon::Options user_env(const TempDir& t) {
    Daemon::Options o;
    o.drop_to_nobody = true;
    o.env = Daemon::env_under(t.path(), t.path() / "daemon.toml");
    o.env["XDG_RUNTIME_DIR"] = (t.path() / "run").string();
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

// Where a daemon started by this test puts its containment groups: the cgroup2 mount, this
// process's "0::" path, then "halvorin".
std::optional<fs::path> containment_base_of_this_process() {
    auto mount = hv::cgroup::cgroup2_mount();
    if (!mount) return std::nullopt;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string rel = line.substr(3);
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        return (rel.empty() ? *mount : *mount / rel) / "halvorin";
    }
    return *mount / "halvorin";
}

// One request line over the local socket and its reply line.
std::string ask(const fs::path& sock, const std::string& line) { return hv::test::unix_ask(sock, line); }

}  // namespace

TEST(DaemonProcess, StartsAsAnOrdinaryUserAndStopsCleanlyOnCtrlC) {
    TempDir t;
    Daemon d(t.path(), user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());

    const auto sock = t.path() / "run" / "halvorin" / "daemon.sock";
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
    // The loader needs root; the skill watcher runs for every user.
    EXPECT_TRUE(d.wait_for("WARN halvorin_daemon::pipeline::tasks: eBPF loader failed — kernel telemetry disabled err="));
    EXPECT_TRUE(d.wait_for("INFO halvorin_daemon::pipeline::skill_watch: Skill install watcher active"));
    // The stores of an ordinary user are in the temporary directory.
    EXPECT_GE(find_from(d.lines(), 0, "Audit log opened path=" + (t.path() / "halvorin-audit").string()), 0);
    EXPECT_TRUE(fs::is_directory(t.path() / "halvorin-sessions"));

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
    auto status = d.wait_exit(5s);
    ASSERT_TRUE(status) << "still running five seconds after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status) << "\n" << d.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << d.output();
    EXPECT_TRUE(d.wait_for("INFO halvorin_daemon::startup: Shutting down", 0ms));
    EXPECT_TRUE(fs::exists(sock)) << "the socket file stays until the next start";
}

TEST(DaemonProcess, KeyRoutesOverTheSocketNeverReachTheLog) {
    TempDir t;
    Daemon d(t.path(), user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    const auto sock = t.path() / "run" / "halvorin" / "daemon.sock";
    const std::string key = "sk-socket-route-" + std::to_string(::getpid()) + "-value";
    EXPECT_EQ(ask(sock, "{\"type\":\"add_key_route\",\"key_name\":\"TEAM_KEY\",\"key_value\":\"" + key +
                            "\",\"destination\":\"api.openai.com\"}\n"),
              R"({"type":"ok"})");
    EXPECT_EQ(ask(sock, "{\"type\":\"remove_key_route\",\"key_name\":\"TEAM_KEY\"}\n"), R"({"type":"ok"})");
    EXPECT_EQ(ask(sock, "{\"type\":\"remove_key_route\",\"key_name\":\"TEAM_KEY\"}\n"),
              R"({"type":"error","message":"No key route named 'TEAM_KEY'"})");
    EXPECT_TRUE(d.wait_for("DLP key route removed via IPC key=TEAM_KEY"));
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    ASSERT_TRUE(d.wait_exit(5s));
    for (const auto& l : d.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

TEST(DaemonProcess, SigtermEndsItAtOnceWithoutALogLine) {
    TempDir t;
    Daemon d(t.path(), user_env(t));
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
    Daemon d(t.path(), user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon starting"));
    // Long before the reload task exists.
    ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    EXPECT_TRUE(d.alive());
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    auto status = d.wait_exit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << d.output();
}

TEST(DaemonProcess, SocketDirectoryThatCannotBeMadeEndsStartUpWithStatus1) {
    TempDir t;
    std::ofstream(t.path() / "blocker") << "a file, not a directory\n";
    std::ofstream(t.path() / "daemon.toml") << "[daemon]\nsocket_path = \"" << (t.path() / "blocker" / "sub" / "d.sock").string()
                                          << "\"\n";
    ::chmod((t.path() / "daemon.toml").c_str(), 0644);
    Daemon d(t.path(), user_env(t));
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
    const auto root = t.path() / "root";
    o.drop_to_nobody = false;  // keep the test's own user (root)
    o.env = {{"TMPDIR", t.path().string()}, {"HALVORIN_TEST_ROOT", root.string()}, {"HOME", (t.path() / "home").string()}};
    Daemon d(t.path(), o);
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    EXPECT_EQ(find_from(d.lines(), 0, "Running as non-root"), -1);
    EXPECT_GE(find_from(d.lines(), 0, "Config not found — using defaults path=" + (root / "etc/halvorin/daemon.toml").string()), 0);
    EXPECT_GE(find_from(d.lines(), 0, "IPC server listening path=" + (root / "var/run/halvorin/daemon.sock").string()), 0);
    EXPECT_GE(find_from(d.lines(), 0, "Audit log opened path=" + (root / "var/lib/halvorin/audit").string()), 0);
    EXPECT_TRUE(fs::is_directory(root / "var/lib/halvorin/sessions"));
    // Containment groups go below the daemon's own cgroup v2 group, on the cgroup2 mount
    // (/sys/fs/cgroup/unified/halvorin on a hybrid host whose daemon sits in the root group).
    if (auto base = containment_base_of_this_process()) {
        EXPECT_GE(find_from(d.lines(), 0, "Containment cgroup base resolved base=" + base->string()), 0)
            << ::testing::PrintToString(d.lines());
    }
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    auto status = d.wait_exit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(DaemonProcess, NoStoreEvenInTheTemporaryDirectoryStopsWithStatus101) {
    TempDir t;
    auto o = user_env(t);
    o.env["TMPDIR"] = (t.path() / "missing" / "deeper").string();
    Daemon d(t.path(), o);
    auto status = d.wait_exit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_GE(find_from(d.lines(), 0, "WARN halvorin_daemon::startup: Failed to open persistent session store, using temporary err="), 0);
    std::string err = d.stderr_text();
    EXPECT_NE(err.find("temp session store"), std::string::npos) << err;
    EXPECT_EQ(find_from(d.lines(), 0, "Halvorin Security daemon ready"), -1);
}

TEST(DaemonProcess, UpdatePolicyOverTheSocket) {
    TempDir t;
    Daemon d(t.path(), user_env(t));
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready")) << ::testing::PrintToString(d.lines());
    const auto sock = t.path() / "run" / "halvorin" / "daemon.sock";
    EXPECT_EQ(ask(sock, "{\"type\":\"update_policy\",\"action\":\"block_domain\",\"value\":\"evil.example\"}\n"),
              R"({"type":"ok"})");
    EXPECT_EQ(ask(sock, "{\"type\":\"update_policy\",\"action\":\"drop_tables\",\"value\":true}\n"),
              R"({"type":"error","message":"Unknown action: drop_tables"})");
    EXPECT_TRUE(d.alive());
}
