#include <gtest/gtest.h>

#include "api/routes/identity.hpp"
#include "support.hpp"

using namespace hv;
using namespace hv::api::agent_identity;
using hv::test::FakeRoot;

TEST(AgentProvider, TableAfterLowerCasing) {
    struct Case {
        std::string_view type, provider;
    } cases[] = {
        {"claude", "anthropic"}, {"CLAUDE", "anthropic"}, {"Claude", "anthropic"}, {"chatgpt", "openai"},
        {"codex", "openai"},     {"gemini", "google"},    {"copilot", "github"},   {"cursor", "cursor"},
        {"deepseek", "deepseek"}, {"devin", "cognition"}, {"aider", "community"},  {"cody", "sourcegraph"},
        {"tabnine", "tabnine"},  {"windsurf", "codeium"}, {"driver", "unknown"},   {"custom", "unknown"},
        {"my-agent", "unknown"}, {"", "unknown"},         {" claude", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_provider(c.type), c.provider) << c.type;
}

TEST(ProcReaders, ReadFakeProc) {
    FakeRoot root;
    root.link(300, "exe", "/usr/bin/cl\xFF" "aude");
    root.link(300, "cwd", "/home/u/project");
    root.file(300, "comm", "  claude \n");
    root.file(300, "status", "Name:\tclaude\r\nPPid:\t +200 \r\nTgid:\t300\n");
    root.file(301, "comm", " \n");
    root.file(301, "status", "Name:\tx\nPPid:\tabc\n");
    root.file(302, "status", "Name:\tx\n");
    EXPECT_EQ(read_exe_path(300), "/usr/bin/cl\xEF\xBF\xBD" "aude");
    EXPECT_EQ(read_cwd(300), "/home/u/project");
    EXPECT_EQ(read_comm(300), "claude");
    EXPECT_EQ(read_ppid(300), 200u);
    EXPECT_EQ(read_comm(301), std::nullopt);
    EXPECT_EQ(read_ppid(301), std::nullopt);
    EXPECT_EQ(read_ppid(302), std::nullopt);
    EXPECT_EQ(read_exe_path(999), std::nullopt);
    EXPECT_EQ(read_cwd(999), std::nullopt);
    EXPECT_EQ(read_comm(999), std::nullopt);
    EXPECT_TRUE(build_process_tree(999).empty());
}

TEST(ProcReaders, ProcessTreeOutermostFirstAndBounded) {
    FakeRoot root;
    root.process(1, "systemd", 0);
    root.process(500, "bash", 1);
    root.process(501, "claude", 500);
    EXPECT_EQ(build_process_tree(501), (std::vector<std::string>{"systemd", "bash", "claude"}));
    // A parent that is the process itself ends the walk.
    root.process(600, "loop", 600);
    EXPECT_EQ(build_process_tree(600), (std::vector<std::string>{"loop"}));
    // Forty levels: the 32 innermost names, ending with the agent.
    for (uint32_t p = 1000; p < 1040; ++p) root.process(p, "p" + std::to_string(p), p == 1000 ? 0 : p - 1);
    auto tree = build_process_tree(1039);
    ASSERT_EQ(tree.size(), 32u);
    EXPECT_EQ(tree.back(), "p1039");
    EXPECT_EQ(tree.front(), "p1008");
}

TEST(RiskScore, SumsAndCaps) {
    using V = analyzer::BaselineViolation;
    using C = analyzer::ActivityClass;
    auto v = [](C c, std::string action, std::string process, std::string target) {
        V x;
        x.activity_class = c;
        x.action_taken = std::move(action);
        x.process = std::move(process);
        x.target = std::move(target);
        return x;
    };
    const V whitelisted = v(C::NetworkConnect, "blocked", "curl", "api.github.com:443");
    const V cred = v(C::CredentialAccess, "warned", "cat", "/home/u/.aws/credentials");
    const V write_blocked = v(C::FileWrite, "blocked", "sh", "/etc/passwd");
    const V write_warned = v(C::FileWrite, "warned", "sh", "/etc/passwd");
    const V exec_agent = v(C::ProcessExec, "blocked", "/usr/bin/CLAUDE-code", "bash");
    const V exec_bash = v(C::ProcessExec, "warned", "bash", "rm");
    const V exec_bash_blocked = v(C::ProcessExec, "blocked", "bash", "rm");
    const V odd_action = v(C::FileDelete, "Blocked", "sh", "/x");

    std::vector<V> three{whitelisted, cred, write_blocked};
    EXPECT_EQ(calculate_risk_score(three, 0, 0, true), 35u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>{exec_agent}, 0, 0, true), 0u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>{exec_bash}, 0, 0, true), 10u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>{exec_bash_blocked}, 0, 0, true), 15u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>{write_warned, odd_action}, 0, 0, true), 20u);
    EXPECT_EQ(calculate_risk_score({}, 1, 0, true), 30u);
    EXPECT_EQ(calculate_risk_score({}, 7, 0, false), 10u);
    EXPECT_EQ(calculate_risk_score({}, 0, 9, false), 25u);
    EXPECT_EQ(calculate_risk_score({}, 0, 0, false), 0u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>(14, cred), 0, 0, false), 100u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>(5, cred), 0, 0, false), 100u);
    EXPECT_EQ(calculate_risk_score(std::vector<V>(1000, cred), 5, 5, true), 100u);
}

TEST(RiskScore, ToolFirstWord) {
    EXPECT_EQ(tool_first_word("read_file src/a.rs"), "read_file");
    EXPECT_EQ(tool_first_word("read_file b"), "read_file");
    EXPECT_EQ(tool_first_word("  "), "  ");
    EXPECT_EQ(tool_first_word("bash"), "bash");
}
