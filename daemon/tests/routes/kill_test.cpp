#include <gtest/gtest.h>

#include <sys/prctl.h>

#include "api/routes/kill.hpp"
#include "api/routes/procfs.hpp"
#include "common/log.hpp"
#include "support.hpp"

using namespace hv;
using namespace hv::api::routes;
using hv::test::Child;
using hv::test::FakeRoot;

namespace {

struct FilterCase {
    std::string_view what;
    uint32_t pid;
    std::optional<std::string_view> comm;  // none: no /proc entry
    std::optional<std::string_view> status;
    std::string_view cmdline;
    std::optional<std::string_view> expected;
    bool allowed;
    std::string_view warn;  // the WARN message, "" for none
};

}  // namespace

TEST(KillFilter, DecidesInOrder) {
    FakeRoot root;
    const FilterCase cases[] = {
        {"pid 1", 1, "alice", std::nullopt, "", "alice", false, "Refusing to kill system PID < 100"},
        {"pid 99", 99, "alice", std::nullopt, "", "alice", false, "Refusing to kill system PID < 100"},
        {"pid 100 gone", 100, std::nullopt, std::nullopt, "", "alice", true, ""},
        {"above pid range", 4294967295u, std::nullopt, std::nullopt, "", "alice", false,
         "Refusing to kill PID outside the process id range"},
        {"2147483648", 2147483648u, std::nullopt, std::nullopt, "", std::nullopt, false,
         "Refusing to kill PID outside the process id range"},
        {"blank name", 5001, " \n", std::nullopt, "", "alice", true, ""},
        {"agent by name", 5002, "claude", std::nullopt, "", "alice", true, ""},
        {"agent by argument", 5003, "bash", std::nullopt, std::string_view("node\0/opt/x/claude\0", 19), "alice",
         true, ""},
        {"no session", 5004, "sshd", std::nullopt, "", std::nullopt, true, ""},
        {"the actor", 5005, "alice", std::nullopt, "", "alice", true, ""},
        {"interpreter", 5006, "python3", std::nullopt, "", "alice", true, ""},
        {"node", 5007, "node", std::nullopt, "", "alice", true, ""},
        {"recycled", 5008, "sshd", "Name:\tsshd\n", "", "alice", false, "PID may have been recycled — refusing to kill"},
        {"interpreter by status", 5009, "worker-1", "Umask:\t0022\nName:\tdeno\n", "", "alice", true, ""},
        {"status unreadable", 5010, "worker-2", std::nullopt, "", "alice", false,
         "PID may have been recycled — refusing to kill"},
        {"name not UTF-8", 5011, "ali\xFF" "ce", std::nullopt, "", "alice", false,
         "PID may have been recycled — refusing to kill"},
        {"case matters", 5012, "Alice", "Name:\tAlice\n", "", "alice", false,
         "PID may have been recycled — refusing to kill"},
    };
    for (const auto& c : cases) {
        if (c.comm) root.file(c.pid, "comm", *c.comm);
        if (c.status) root.file(c.pid, "status", *c.status);
        if (!c.cmdline.empty()) root.file(c.pid, "cmdline", c.cmdline);
        log::Capture cap(true);
        EXPECT_EQ(is_safe_to_kill(c.pid, c.expected), c.allowed) << c.what;
        auto warns = cap.records();
        if (c.warn.empty()) {
            EXPECT_TRUE(warns.empty()) << c.what;
        } else {
            ASSERT_EQ(warns.size(), 1u) << c.what;
            EXPECT_EQ(warns[0].level, log::Level::Warn);
            EXPECT_EQ(warns[0].message, c.warn) << c.what;
            EXPECT_EQ(*warns[0].field("pid"), std::to_string(c.pid));
        }
    }
    // The daemon itself.
    log::Capture cap(true);
    EXPECT_FALSE(is_safe_to_kill(static_cast<uint32_t>(::getpid()), std::nullopt));
    EXPECT_TRUE(cap.contains("Refusing to kill self (daemon PID)"));
    // The recycled-pid line names what was found and what was expected.
    cap.clear();
    EXPECT_FALSE(is_safe_to_kill(5008, "alice"));
    auto r = cap.find("PID may have been recycled — refusing to kill");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(*r[0].field("actual_process"), "sshd");
    EXPECT_EQ(*r[0].field("expected"), "alice");
}

// Real processes: a python3 parent with a `sleep` child, both reaped by this test (subreaper).
class KillPasses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        parent_.start({hv::test::python3(), "-c",
                       "import signal,subprocess,sys,time\n"
                       "c=subprocess.Popen(['sleep','300'])\n"
                       "print(c.pid,flush=True)\n"
                       "time.sleep(300)\n"},
                      fds[1]);
        ::close(fds[1]);
        std::string line;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        ::close(fds[0]);
        ASSERT_GT(parent_.pid(), 0);
        ASSERT_FALSE(line.empty());
        child_ = static_cast<uint32_t>(std::stoul(line));
    }
    void TearDown() override {
        ::kill(static_cast<pid_t>(child_), SIGKILL);
        parent_.stop();
        hv::test::wait_gone(child_);
    }
    bool alive(uint32_t pid) {
        int st;
        ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
        return ::kill(static_cast<pid_t>(pid), 0) == 0 && !hv::test::wait_gone(pid, std::chrono::milliseconds(1));
    }

    Child parent_;
    uint32_t child_ = 0;
};

TEST_F(KillPasses, TermPassEndsProcessAndChildren) {
    log::Capture cap(true);
    const uint32_t pid = parent_.upid();
    auto targets = killable_pids({pid}, "alice", {});
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets[0].fd.valid());
    EXPECT_EQ(targets[0].start_time, api::procfs::start_time(parent_.upid()));
    signal_pass(targets, SIGTERM, "-TERM", "s1", default_runner());
    auto st = parent_.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_EQ(WTERMSIG(*st), SIGTERM);
    EXPECT_TRUE(hv::test::wait_gone(child_));
    auto sent = cap.find("Sent SIGTERM to session process + children");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].field("pid"), std::to_string(pid));
    EXPECT_EQ(*sent[0].field("session"), "s1");
}

TEST_F(KillPasses, ChangedStartTimeLeavesProcessAndChildrenAlone) {
    auto targets = killable_pids({parent_.upid()}, std::nullopt, {});
    ASSERT_EQ(targets.size(), 1u);
    targets[0].start_time += 1;  // as if the pid now named another process
    std::vector<std::vector<std::string>> ran;
    log::Capture cap(true);
    signal_pass(targets, SIGKILL, "-9", "s1", [&](const std::vector<std::string>& argv) -> Result<ExitStatus> {
        ran.push_back(argv);
        return ExitStatus{};
    });
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(cap.contains("Sent SIGKILL to session process + children"));
    EXPECT_TRUE(alive(parent_.upid()));
    EXPECT_TRUE(alive(child_));
}

TEST_F(KillPasses, PkillNamesTheParentAndRunsFirst) {
    auto targets = killable_pids({parent_.upid()}, "alice", {});
    ASSERT_EQ(targets.size(), 1u);
    std::vector<std::vector<std::string>> ran;
    bool parent_alive_when_pkill_ran = false;
    signal_pass(targets, SIGKILL, "-9", "s2", [&](const std::vector<std::string>& argv) -> Result<ExitStatus> {
        ran.push_back(argv);
        parent_alive_when_pkill_ran = ::kill(parent_.pid(), 0) == 0;
        return ExitStatus{};
    });
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{"pkill", "-9", "-P", std::to_string(parent_.upid())}));
    EXPECT_TRUE(parent_alive_when_pkill_ran);
    auto st = parent_.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(WTERMSIG(*st), SIGKILL);
}

TEST_F(KillPasses, RecordedStartTimeMustMatch) {
    log::Capture cap(true);
    const uint32_t pid = parent_.upid();
    auto none = killable_pids({pid}, "alice", [&](uint32_t p) -> std::optional<uint64_t> {
        return p == pid ? std::optional<uint64_t>(12345) : std::nullopt;
    });
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(cap.contains("PID no longer names the registered process — refusing to kill"));
    auto good = killable_pids({pid}, "alice", [&](uint32_t) { return api::procfs::start_time(pid); });
    EXPECT_EQ(good.size(), 1u);
}

TEST(KillList, RefusesMisfitsAndSkipsGonePids) {
    Child sleeper({"sleep", "300"});
    ASSERT_GT(sleeper.pid(), 0);
    // Let exec finish so that comm reads "sleep".
    for (int i = 0; i < 200 && api::procfs::read_file("/proc/" + std::to_string(sleeper.pid()) + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::Capture cap(true);
    auto targets = killable_pids({1, static_cast<uint32_t>(::getpid()), sleeper.upid(), 4294967295u}, "alice", {});
    EXPECT_TRUE(targets.empty());
    EXPECT_TRUE(cap.contains("Refusing to kill system PID < 100"));
    EXPECT_TRUE(cap.contains("Refusing to kill self (daemon PID)"));
    EXPECT_TRUE(cap.contains("PID may have been recycled — refusing to kill"));
    EXPECT_TRUE(sleeper.running());

    // A pid whose process has ended passes the filter but leaves nothing to signal.
    Child gone({"true"});
    const uint32_t gone_pid = gone.upid();
    gone.wait_exit();
    EXPECT_TRUE(killable_pids({gone_pid}, "alice", {}).empty());
}
