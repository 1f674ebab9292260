// Agent auto-configuration on homes under a temporary root, with fake agent programs on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/auto_config.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = hv::gateway::auto_config;
using ac::AgentConfigResult;
using hv::test::read_file;
using hv::test::write_file;

constexpr const char* kEnvBlock =
    "\n# Halvorin Security Gateway\n"
    "export OPENAI_BASE_URL=\"http://127.0.0.1:7710/v1\"\n"
    "export ANTHROPIC_BASE_URL=\"http://127.0.0.1:7710/v1\"\n"
    "export OPENAI_API_BASE=\"http://127.0.0.1:7710/v1\"\n"
    "export GEMINI_API_BASE=\"http://127.0.0.1:7710\"\n";

AgentConfigResult res(std::string agent, bool configured, std::string method, std::string detail) {
    return {std::move(agent), true, configured, std::move(method), std::move(detail)};
}

class AutoConfig : public ::testing::Test {
protected:
    hv::test::TempRoot root;
    hv::test::TempDir bin{"hv-agent-bin"};
    hv::test::EnvGuard path{"PATH", bin.path().string()};
    fs::path alice = root.path() / "home" / "alice";

    void SetUp() override {
        fs::create_directories(alice);
        fs::create_directories(root.path() / "root");
        root.set_env("HOME", (root.path() / "root").string());
    }
    void fake_program(const std::string& name) {
        const fs::path p = bin.write(name, "#!/bin/sh\nexit 0\n");
        ::chmod(p.c_str(), 0755);
    }
};

TEST_F(AutoConfig, CodexLineReplacedRestByteIdentical) {
    const std::string before =
        "model = \"o3\"\r\napi_base_url = \"https://example.invalid/v1\"\n[profile]\n"
        "x = 1\napi_base_url = \"https://example.invalid/v1\"\n# end";
    write_file(alice / ".config/openai/keep", "");
    write_file(alice / ".codex/config.toml", before);
    ::chmod((alice / ".codex/config.toml").c_str(), 0640);
    auto r = ac::configure_discovered_agents();
    ASSERT_EQ(r, std::vector<AgentConfigResult>{res("codex", true, "config_file", "Updated ~/.codex/config.toml")});
    EXPECT_EQ(read_file(alice / ".codex/config.toml"),
              "model = \"o3\"\r\napi_base_url = \"http://127.0.0.1:7710/v1\"\n[profile]\n"
              "x = 1\napi_base_url = \"http://127.0.0.1:7710/v1\"\n# end");
    EXPECT_EQ(hv::test::mode_of(alice / ".codex/config.toml"), 0640u);
    r = ac::configure_discovered_agents();
    EXPECT_EQ(r, std::vector<AgentConfigResult>{res("codex", true, "config_file", "Already configured")});
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(alice / ".codex")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(AutoConfig, CodexOnPathGetsItsFileInEveryHome) {
    fake_program("codex");
    auto r = ac::configure_discovered_agents();
    ASSERT_EQ(r.size(), 2u);  // alice, then /root
    for (const auto& x : r) EXPECT_EQ(x, res("codex", true, "config_file", "Added to ~/.codex/config.toml"));
    EXPECT_EQ(read_file(alice / ".codex/config.toml"), "\n# Halvorin Gateway\napi_base_url = \"http://127.0.0.1:7710/v1\"\n");
    EXPECT_TRUE(fs::exists(root.path() / "root/.codex/config.toml"));
}

TEST_F(AutoConfig, CursorSettings) {
    write_file(alice / ".cursor/settings.json", "[1, 2]");
    auto r = ac::configure_discovered_agents();
    EXPECT_EQ(r, std::vector<AgentConfigResult>{res("cursor", false, "manual", "Configure proxy in Cursor settings")});
    EXPECT_EQ(read_file(alice / ".cursor/settings.json"), "[1, 2]");

    write_file(alice / ".cursor/settings.json", "{\"b\": 1, \"http.proxy\": \"x\", \"a\": {\"k\": [true]}}\n");
    r = ac::configure_discovered_agents();
    EXPECT_EQ(r, std::vector<AgentConfigResult>{res("cursor", true, "config_file", "Set http.proxy in ~/.cursor/settings.json")});
    EXPECT_EQ(read_file(alice / ".cursor/settings.json"),
              "{\n  \"b\": 1,\n  \"http.proxy\": \"http://127.0.0.1:7710\",\n  \"a\": {\n    \"k\": [\n      true\n    ]\n  }\n}");

    write_file(alice / ".cursor/settings.json", "null");
    ac::configure_discovered_agents();
    EXPECT_EQ(read_file(alice / ".cursor/settings.json"), "{\n  \"http.proxy\": \"http://127.0.0.1:7710\"\n}");

    write_file(alice / ".cursor/settings.json", "{\"a\": 1,}");
    r = ac::configure_discovered_agents();
    EXPECT_EQ(r[0].method, "manual");
    EXPECT_EQ(read_file(alice / ".cursor/settings.json"), "{\"a\": 1,}");
}

TEST_F(AutoConfig, ShellBlockOnceInExistingFilesOnly) {
    fs::create_directories(alice / ".claude");
    write_file(alice / ".bashrc", "alias ll='ls -l'\n");
    const std::vector<AgentConfigResult> want = {res("claude", true, "env_var", "ANTHROPIC_BASE_URL set in shell profile")};
    EXPECT_EQ(ac::configure_discovered_agents(), want);
    EXPECT_EQ(ac::configure_discovered_agents(), want);
    EXPECT_EQ(read_file(alice / ".bashrc"), std::string("alias ll='ls -l'\n") + kEnvBlock);
    EXPECT_FALSE(fs::exists(alice / ".zshrc"));
    EXPECT_FALSE(fs::exists(alice / ".profile"));
    EXPECT_FALSE(fs::exists(root.path() / "root/.bashrc"));
}

TEST_F(AutoConfig, EnvAgentsWithoutStartupFileAreNotConfigured) {
    fs::create_directories(alice / ".gemini");
    fs::create_directories(alice / ".codeium/windsurf");
    fs::create_directories(alice / ".aider");
    fs::create_directories(alice / ".claude");
    const std::vector<AgentConfigResult> want = {
        res("claude", false, "env_var", "Set ANTHROPIC_BASE_URL in shell profile"),
        res("gemini", false, "env_var", "Set GEMINI_API_BASE in shell profile"),
        res("windsurf", false, "env_var", "Set OPENAI_BASE_URL in shell profile"),
        res("aider", false, "env_var", "Set OPENAI_API_BASE in shell profile")};
    EXPECT_EQ(ac::configure_discovered_agents(), want);
}

TEST_F(AutoConfig, NothingFoundTouchesNothing) {
    write_file(alice / ".bashrc", "x\n");
    EXPECT_TRUE(ac::configure_discovered_agents().empty());
    EXPECT_EQ(read_file(alice / ".bashrc"), "x\n");
}

TEST_F(AutoConfig, LinksBelowTheHomeAreNotFollowed) {
    fs::create_directories(alice / ".claude");
    const fs::path decoy = root.path() / "passwd";
    write_file(decoy, "root:x:0:0:root:/root:/bin/sh\n");
    fs::create_symlink(decoy, alice / ".bashrc");
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "settings.json", "{}");
    fs::create_symlink(elsewhere, alice / ".cursor");
    auto r = ac::configure_discovered_agents();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], res("claude", false, "env_var", "Set ANTHROPIC_BASE_URL in shell profile"));
    EXPECT_EQ(r[1], res("cursor", false, "manual", "Configure proxy in Cursor settings"));
    EXPECT_EQ(read_file(decoy), "root:x:0:0:root:/root:/bin/sh\n");
    EXPECT_EQ(read_file(elsewhere / "settings.json"), "{}");
}

TEST_F(AutoConfig, OwnershipAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    const fs::path bob = root.path() / "home" / "bob";
    fs::create_directories(bob / ".claude");
    ASSERT_EQ(::chown(bob.c_str(), 65534, 65534), 0);
    write_file(bob / ".bashrc", "b\n");
    ASSERT_EQ(::chown((bob / ".bashrc").c_str(), 0, 0), 0);  // not bob's own file
    fake_program("codex");
    auto r = ac::configure_discovered_agents();
    struct stat st {};
    ASSERT_EQ(::stat((bob / ".codex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::stat((bob / ".codex/config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(read_file(bob / ".bashrc"), "b\n");
    bool bob_claude = false;
    for (const auto& x : r)
        if (x.agent == "claude") bob_claude = x.configured;
    EXPECT_FALSE(bob_claude);
}

TEST_F(AutoConfig, ProgramOnPathCountsForEveryHomeAndHomeListedOnce) {
    fake_program("claude");
    root.set_env("HOME", (root.path() / "root/").string());
    const auto homes = ac::home_dirs();
    ASSERT_EQ(homes.size(), 2u);
    EXPECT_EQ(homes[0], alice);
    EXPECT_EQ(homes[1], root.path() / "root");
    const auto r = ac::check_agent_status();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& x : r) EXPECT_EQ(x, res("claude", false, "not_configured", "Not configured"));
}

TEST_F(AutoConfig, StatusFromFilesAndTheGatewayEnvironmentFile) {
    fs::create_directories(alice / ".claude");
    write_file(alice / ".cursor/settings.json", "{\"http.proxy\": \"http://127.0.0.1:7710\"}");
    write_file(alice / ".codex/config.toml", "api_base_url = \"http://127.0.0.1:7710/v1\"\n");
    write_file(alice / ".config/openai/x", "");
    fs::create_directories(root.path() / "root/.cursor");
    std::vector<AgentConfigResult> want = {res("codex", true, "active", "Routing through gateway"),
                                           res("claude", false, "not_configured", "Not configured"),
                                           res("cursor", true, "active", "Routing through gateway"),
                                           res("cursor", false, "not_configured", "Not configured")};
    EXPECT_EQ(ac::check_agent_status(), want);
    write_file(root.path() / "etc/halvorin/gateway-env", "# Halvorin Security Gateway\nexport X=http://127.0.0.1:7710/v1\n");
    want[1] = res("claude", true, "active", "Routing through gateway");
    EXPECT_EQ(ac::check_agent_status(), want);  // cursor still only from its own file
    EXPECT_TRUE(ac::shell_env_has_gateway());
}

TEST_F(AutoConfig, AppendIfNotPresentAndJsonForm) {
    const fs::path f = alice / "notes";
    ASSERT_TRUE(ac::append_if_not_present(f, "MARK", "one MARK\n"));
    ASSERT_TRUE(ac::append_if_not_present(f, "MARK", "two MARK\n"));
    EXPECT_EQ(read_file(f), "one MARK\n");
    EXPECT_FALSE(ac::append_if_not_present(alice / "missing-dir/x", "M", "t"));
    EXPECT_EQ(hv::json::to_string(res("codex", true, "config_file", "Already configured")),
              R"({"agent":"codex","found":true,"configured":true,"method":"config_file","detail":"Already configured"})");
}

}  // namespace
