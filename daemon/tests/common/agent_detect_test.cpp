#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/agent_detect.hpp"
#include "common/paths.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;
using agent_detect::classify_agent;
using agent_detect::detect_agent_for_pid;
using agent_detect::is_agent_by_binary;
using agent_detect::is_ai_agent;

namespace {

// A /proc tree under a temporary HALVORIN_TEST_ROOT.
class AgentDetectProc : public ::testing::Test {
protected:
    void exe(uint32_t pid, const std::string& target) { root_.link(pid, "exe", target); }
    void status(uint32_t pid, std::string_view text) { root_.file(pid, "status", text); }
    void cmdline(uint32_t pid, std::string_view bytes) { root_.file(pid, "cmdline", bytes); }

    hv::test::FakeRoot root_;
};

}  // namespace

TEST(AgentDetect, NameMarkers) {
    struct Case {
        std::string_view name;
        bool agent;
        std::string_view cls;
    } cases[] = {
        {"Claude", true, "claude"},
        {"CURSOR", true, "cursor"},
        {"cursor-agent", true, "cursor"},
        {"Code Helper (Renderer)", true, "custom"},
        {"Code Helper", true, "custom"},
        {"opencode", true, "custom"},
        {"ssh-agent", true, "custom"},
        {"gpg-agent", true, "custom"},
        {"cline", true, "custom"},
        {"continue", true, "custom"},
        {"agy", true, "custom"},
        {"Antigravity", true, "custom"},
        {"claude-cursor", true, "claude"},  // precedence, not position
        {"cursor-claude", true, "claude"},
        {"Cursor Helper", true, "cursor"},
        {"aider-chat", true, "aider"},
        {"GitHub Copilot", true, "copilot"},
        {"codex", true, "codex"},
        {"chatgpt", true, "chatgpt"},
        {"gemini", true, "gemini"},
        {"devin", true, "devin"},
        {"windsurf", true, "windsurf"},
        {"cody", true, "cody"},
        {"TabNine", true, "tabnine"},
        {"openclaw", true, "claw"},
        {"hermes", true, "hermes"},
        {"code helper", true, "custom"},
        {"code  helper", false, "custom"},  // a blank in a marker is one space
        {"node", false, "custom"},
        {"bash", false, "custom"},
        {"", false, "custom"},
        {"claud", false, "custom"},
        {"\xC3\x9C" "BERCLAUDE", true, "claude"},         // non-ASCII name, ICU path
        {"\xCE\xA3\xCE\xA3 CURSOR", true, "cursor"},
        {"\xC3\x84IDER", false, "custom"},                // "äider" holds no "aider"
        {"\xE2\x84\xAA" "laude", false, "custom"},
        {"CLAUDE\xFF", true, "claude"},                   // bad bytes do not hide a marker
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ai_agent(c.name), c.agent) << c.name;
        EXPECT_EQ(classify_agent(c.name), c.cls) << c.name;
    }
    // The class is one of the program's constants.
    EXPECT_EQ(classify_agent("Claude").data(), classify_agent("claude-x").data());
    EXPECT_EQ(classify_agent("node").data(), agent_detect::kCustom.data());
}

TEST_F(AgentDetectProc, CommandLineArguments) {
    struct Case {
        std::string_view name;
        std::string cmdline;
        std::optional<std::string_view> cls;
    } cases[] = {
        {"node", std::string("node\0/usr/local/bin/claude\0--resume\0", 36), "claude"},
        {"env", std::string("env\0aider\0", 10), "aider"},
        {"cmd", std::string("C:\\tools\\Cursor.exe\0", 20), "cursor"},
        {"sh", std::string("/opt/claude/\0", 13), std::nullopt},  // empty base name
        {"python3", std::string("python3\0-m\0/x/aider\0/y/claude", 29), "aider"},  // first accepted decides
        {"node", std::string("node\0\0\0/bin/codex", 17), "codex"},  // empty pieces skipped, no final NUL
        {"node", std::string("node\0/a/\xFF" "Gemini\0", 16), "gemini"},  // bad bytes replaced
        {"node", std::string("node\0script.js\0", 15), std::nullopt},
        {"node", "", std::nullopt},
        // The name decides when it is accepted, whatever the command line says.
        {"aider", std::string("claude\0", 7), "aider"},
    };
    uint32_t pid = 1000;
    for (const auto& c : cases) {
        cmdline(++pid, c.cmdline);
        EXPECT_EQ(detect_agent_for_pid(pid, c.name), c.cls) << testing::PrintToString(c.cmdline);
    }
    // An accepted name needs no /proc entry at all; an unknown pid gives nothing.
    EXPECT_EQ(detect_agent_for_pid(9999, "Cursor Helper"), std::optional<std::string_view>("cursor"));
    EXPECT_EQ(detect_agent_for_pid(9999, "node"), std::nullopt);
}

TEST_F(AgentDetectProc, ExecutablePaths) {
    struct Case {
        std::string target;
        bool agent;
    } cases[] = {
        {"/home/u/.cursor/bin/node", true},
        {"/home/u/.local/bin/claude-code", true},
        {"/usr/bin/node", false},
        {"/opt/Cursor-Agent/run", true},
        {"/home/u/.CODEX/x", true},
        {"/home/u/.claude/local/node", true},
        {"/usr/lib/antigravity/bin", true},
        {"/usr/bin/gemini-cli", true},
        {"/usr/bin/gemini", false},
        {"/opt/copilot/x", true},
        {"/opt/Windsurf/windsurf", true},
        {"/usr/bin/aider", true},
        {"/home/u/.cursor", false},  // ".cursor/" needs the slash
        {"/opt/\xFF" "claude-code", true},
        {"/usr/bin/node (deleted)", false},
    };
    uint32_t pid = 2000;
    for (const auto& c : cases) {
        exe(++pid, c.target);
        EXPECT_EQ(is_agent_by_binary(pid), c.agent) << c.target;
    }
    EXPECT_FALSE(is_agent_by_binary(9999));  // no such process
}

TEST_F(AgentDetectProc, ThreadGroupLeaderFallback) {
    exe(4242, "/home/u/.cursor/bin/cursor");
    exe(7, "/usr/bin/node");
    struct Case {
        std::string status;
        bool agent;
    } cases[] = {
        {"Name:\tcursor\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t3001\n", true},
        {"Tgid: 4242\r\nPid:\t3001\r\n", true},
        {"Tgid:\t+4242\n", true},
        {"Tgid:\t4242", true},                   // no final line feed
        {"Tgid:\t4242 extra\n", true},
        {"Tgid:\xC2\xA0" "4242\n", true},        // a no-break space is whitespace too
        {"Tgid:\t7\n", false},                   // the leader is not an agent
        {"Tgid:\n", false},                      // no number
        {"Tgid:\t\n", false},
        {"Tgid:\tabc\n", false},
        {"Tgid:\t-4242\n", false},
        {"Tgid:\t+\n", false},
        {"Tgid:\t4294967296\n", false},          // above 2^32 - 1
        {"Tgid:\t99999999999999999999\n", false},
        {"Tgid:\t4294967295\n", false},          // fits, but no such process
        {"Tgid:4242\n", false},                  // one piece only
        {"tgid:\t4242\n", false},                // case-sensitive
        {" Tgid:\t4242\n", false},               // must begin the line
        {"Name:\tx\nTgid:\tx\nTgid:\t4242\n", false},  // the first Tgid line decides
        {"Name:\t\xFF\nTgid:\t4242\n", false},   // not UTF-8: unreadable
        {"", false},
    };
    uint32_t pid = 3000;
    for (const auto& c : cases) {
        status(++pid, c.status);
        EXPECT_EQ(is_agent_by_binary(pid), c.agent) << testing::PrintToString(c.status);
    }
    // A kernel thread: no executable link, its own pid as Tgid.
    status(2, "Name:\tkthreadd\nTgid:\t2\n");
    EXPECT_FALSE(is_agent_by_binary(2));
}

namespace {

// A child started from a copy of /bin/sleep in `dir` named "node", stopped by ptrace right after
// its exec, so that its /proc entries show the new image and its arguments while the test reads them.
struct StoppedChild {
    pid_t pid = -1;
    explicit StoppedChild(const fs::path& exe, std::initializer_list<const char*> argv) {
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
            ::execv(exe.c_str(), args.data());
            ::_exit(121);
        }
        if (pid < 0) return;
        int st = 0;
        if (::waitpid(pid, &st, 0) != pid) {
            stop();
            pid = -1;
        } else if (!WIFSTOPPED(st)) {
            pid = -1;  // ptrace refused or exec failed: the child has exited and been reaped
        }
    }
    void stop() {
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
    ~StoppedChild() {
        if (pid > 0) stop();
    }
};

std::string comm_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

}  // namespace

TEST(AgentDetectLive, RecognisesAnAgentScriptRunByNode) {
    // Runs against the real /proc.
    hv::test::EnvGuard no_test_root("HALVORIN_TEST_ROOT", std::nullopt);
    const fs::path tmp = hv::test::make_temp_dir("hv-ad");
    ASSERT_FALSE(tmp.empty());
    fs::create_directories(tmp / "plain");
    fs::create_directories(tmp / ".cursor" / "bin");
    fs::copy_file("/bin/sleep", tmp / "plain" / "node");
    fs::copy_file("/bin/sleep", tmp / ".cursor" / "bin" / "node");

    {
        StoppedChild child(tmp / "plain" / "node", {"node", "/usr/local/bin/claude", "--resume"});
        if (child.pid < 0) {
            fs::remove_all(tmp);
            GTEST_SKIP() << "ptrace is not permitted here";
        }
        const auto pid = static_cast<uint32_t>(child.pid);
        EXPECT_EQ(comm_of(child.pid), "node");
        EXPECT_EQ(detect_agent_for_pid(pid, comm_of(child.pid)), std::optional<std::string_view>("claude"));
        EXPECT_FALSE(is_agent_by_binary(pid));
    }
    {
        StoppedChild child(tmp / ".cursor" / "bin" / "node", {"node", "server.js"});
        ASSERT_GT(child.pid, 0);
        const auto pid = static_cast<uint32_t>(child.pid);
        EXPECT_EQ(detect_agent_for_pid(pid, comm_of(child.pid)), std::nullopt);
        EXPECT_TRUE(is_agent_by_binary(pid));
    }
    fs::remove_all(tmp);
}
