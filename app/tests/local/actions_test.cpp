// One-click remediations and the agent set-up run: the policy route (stub and real daemon), the
// quarantine of skill files, and the set-up tool at its seam paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "actions/actions.hpp"
#include "daemon/daemon_host.hpp"
#include "local_host.hpp"
#include "support/daemon_test.hpp"
#include "support/stub_server.hpp"

namespace {

namespace fs = std::filesystem;
using hv::app::test::DaemonHost;
using hv::app::test::err_of;
using hv::app::test::jstr;
using hv::app::test::ok_of;
using hv::json::Value;
using hv::test::EnvGuard;
using hv::test::StubReply;
using hv::test::StubServer;
using hv::test::TempDir;

std::string action_args(const std::string& kind, const std::string& target) {
    return R"({"kind":)" + jstr(kind) + R"(,"target":)" + jstr(target) + "}";
}

TEST(StripAnsi, ControlSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[32mOK\x1b[0m", "OK"},
        {"a\x1b[1;31mb", "ab"},
        {"x\x1b[12", "x"},             // unterminated: dropped to the end
        {"x\x1b", "x\x1b"},            // a lone ESC stays
        {"\x1b" "a\x1b[0mb", "\x1b" "ab"},  // ESC not followed by "[" stays with its next character
        {"\x1b\x1b[2Jc", "\x1b" "c"},  // the second ESC starts a sequence
        {"\x1b[?25hz", "z"},
        {"\x1b[", ""},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\x1b[3\xffm!", "!"},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::app::actions::strip_ansi(c.in), c.out) << c.in;
}

TEST(ApplyAction, EnforceWordsAndKinds) {
    StubServer stub;
    StubReply ok;
    ok.status = 200;
    ok.headers = {{"Content-Type", "application/json"}};
    ok.body = R"({"ok":true,"message":"fine"})";
    stub.on("POST", "/api/v1/policy", ok);
    DaemonHost host({stub.port(), "tok"});
    struct Case {
        const char* target;
        bool on;
    } cases[] = {{"Enabled", true}, {"TRUE", true}, {"1", true},     {"on", true},  {"ENABLE", true},
                 {"yes", false},    {"0", false},   {"enabled ", false}, {" on", false}, {"", false},
                 {"off", false},    {"\u0130", false}};
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ok_of(host.call("apply_action", action_args("set_enforce", c.target))),
                  c.on ? R"("Kernel enforcement turned on")" : R"("Kernel enforcement turned off")");
        auto reqs = stub.requests();
        ASSERT_EQ(reqs.size(), ++n);
        EXPECT_EQ(reqs.back().body, c.on ? R"({"action":"set_enforce","value":true})" : R"({"action":"set_enforce","value":false})");
        EXPECT_EQ(reqs.back().header("Authorization").value_or(""), "Bearer tok");
    }
    EXPECT_EQ(ok_of(host.call("apply_action", action_args("block_file", "/tmp/x"))), R"("Blocked file: /tmp/x")");
    EXPECT_EQ(stub.requests().back().body, R"({"action":"block_file","value":"/tmp/x"})");
    n = stub.request_count();
    for (const char* kind : {"Block_File", "block-file", "", "unblock_file"})
        EXPECT_EQ(err_of(host.call("apply_action", action_args(kind, "/tmp/x"))), std::string("unknown action: ") + kind);
    EXPECT_EQ(stub.request_count(), n);
}

TEST(ApplyAction, RealDaemon) {
    if (!fs::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    auto daemon = std::make_unique<hv::test::ApiDaemon>();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    DaemonHost host({daemon->port(), daemon->token()});
    EXPECT_EQ(ok_of(host.call("apply_action", action_args("block_domain", "evil.example"))),
              R"("Blocked domain: evil.example")");
    auto policy = hv::json::parse(daemon->call("GET", "/api/v1/policy").body);
    ASSERT_TRUE(policy);
    bool listed = false;
    for (const auto& d : (*policy)["blocked_domains"]) listed |= d == "evil.example";
    // The domain joins the deny list of every skill policy; a daemon that has none yet shows the
    // change in its audit log only.
    if (!(*policy)["skills"].empty()) EXPECT_TRUE(listed) << policy->dump();
    const std::string audit = daemon->call("GET", "/api/v1/audit?limit=20").body;
    EXPECT_NE(audit.find(R"("action":"block_domain","value":"evil.example")"), std::string::npos) << audit;
    EXPECT_EQ(err_of(host.call("apply_action", action_args("block_file", "/"))),
              "daemon POST /api/v1/policy -> 400 Bad Request");
    EXPECT_EQ(ok_of(host.call("apply_action", action_args("set_enforce", "Enabled"))),
              R"("Kernel enforcement turned on")");
    policy = hv::json::parse(daemon->call("GET", "/api/v1/policy").body);
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)["enforce_mode"], true);
    EXPECT_EQ(ok_of(host.call("apply_action", action_args("set_enforce", "no"))), R"("Kernel enforcement turned off")");
    policy = hv::json::parse(daemon->call("GET", "/api/v1/policy").body);
    EXPECT_EQ((*policy)["enforce_mode"], false);

    daemon.reset();
    std::string down = err_of(host.call("apply_action", action_args("block_file", "/tmp/x")));
    EXPECT_FALSE(down.empty());
    EXPECT_EQ(down.find("daemon POST"), std::string::npos) << down;
}

// The files of a directory, with their contents.
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = hv::test::read_file(e.path());
    return out;
}

TEST(Quarantine, CollisionsNeverReplaceAndEveryFileHasItsOrigin) {
    TempDir skills("hv-skills");
    DaemonHost host({0, std::nullopt});
    const fs::path qdir = host.home() / ".halvorin/quarantine";
    fs::create_directories(qdir);
    // Every name the next half minute could give is taken already, so each move must find
    // another name (and the two moves may fall into one second).
    const long long now = static_cast<long long>(::time(nullptr));
    for (long long s = now; s < now + 30; ++s) hv::test::write_file(qdir / (std::to_string(s) + "-SKILL.md"), "old");
    const fs::path a = skills.write("SKILL.md", "skill a");
    fs::create_directories(skills.path() / "b");
    const fs::path b = skills.path() / "b/SKILL.md";
    hv::test::write_file(b, "skill b");
    ::chmod(b.c_str(), 0640);

    std::set<std::string> dests;
    for (const auto& p : {a, b}) {
        Value r = host.call("apply_action", action_args("remove_skill", p.string()));
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const std::string text = r["ok"].get<std::string>();
        const std::string prefix = "Quarantined \u2192 " + qdir.string() + "/";
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        const std::string name = text.substr(prefix.size());
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+-[12]-SKILL\.md)"))) << name;
        dests.insert(name);
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(hv::test::read_file(qdir / (name + ".origin")), p.string());
        EXPECT_EQ(hv::test::mode_of(qdir / (name + ".origin")), 0600u);
    }
    ASSERT_EQ(dests.size(), 2u);
    auto files = files_of(qdir);
    EXPECT_EQ(files.size(), 30u + 4u);
    std::set<std::string> contents;
    for (const auto& d : dests) contents.insert(files[d]);
    EXPECT_EQ(contents, (std::set<std::string>{"skill a", "skill b"}));
    for (long long s = now; s < now + 30; ++s) EXPECT_EQ(files[std::to_string(s) + "-SKILL.md"], "old");
    for (const auto& d : dests)
        if (files[d] == "skill b") {
            EXPECT_EQ(hv::test::mode_of(qdir / d), 0640u);
        }
}

TEST(Quarantine, OnlyRegularFiles) {
    TempDir skills("hv-skills");
    DaemonHost host({0, std::nullopt});
    const fs::path target = skills.write("real.md", "x");
    const fs::path link = skills.path() / "link.md";
    fs::create_symlink(target, link);
    const fs::path fifo = skills.path() / "fifo.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {link, fifo, skills.path()})
        EXPECT_EQ(err_of(host.call("apply_action", action_args("remove_skill", p.string()))),
                  "refusing to quarantine non-regular-file: " + p.string());
    const std::string missing = (skills.path() / "none.md").string();
    EXPECT_EQ(err_of(host.call("apply_action", action_args("remove_skill", missing))), "file not found: " + missing);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(hv::test::read_file(target), "x");
    EXPECT_FALSE(fs::exists(host.home() / ".halvorin/quarantine"));
}

TEST(Quarantine, NoHome) {
    TempDir skills("hv-skills");
    const fs::path f = skills.write("SKILL.md", "x");
    EnvGuard home("HOME", std::nullopt);
    auto r = hv::app::actions::quarantine_file(f.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no HOME");
    EXPECT_TRUE(fs::exists(f));
}

TEST(Quarantine, AnotherFileSystemLeavesTheFileInPlace) {
    TempDir mnt("hv-xdev");
    if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt.path()};
    DaemonHost host({0, std::nullopt});
    const fs::path f = mnt.path() / "SKILL.md";
    hv::test::write_file(f, "skill");
    EXPECT_EQ(err_of(host.call("apply_action", action_args("remove_skill", f.string()))),
              "quarantine failed: Invalid cross-device link (os error 18)");
    EXPECT_EQ(hv::test::read_file(f), "skill");
    EXPECT_TRUE(files_of(host.home() / ".halvorin/quarantine").empty());
}

// A set-up tool at the seam's /usr/local/bin/hv of the host's root.
fs::path install_tool(const fs::path& root, const std::string& script) {
    const fs::path tool = root / "usr/local/bin/hv";
    hv::test::write_file(tool, script);
    ::chmod(tool.c_str(), 0755);
    return tool;
}

TEST(SetupAgents, FakeToolAtTheSeam) {
    EnvGuard path("PATH", "/usr/bin:/bin");
    DaemonHost host({0, std::nullopt});
    const char* script =
        "#!/bin/sh\n"
        "printf '%s|' \"$@\" > \"$0.args\"; cat > \"$0.stdin\"\n"
        "printf '\\n\\033[32mOK\\033[0m  3 agents\\n\\n'\n"
        "printf 'noise\\n' >&2\n";
    const fs::path tool = install_tool(host.root(), script);
    EXPECT_EQ(ok_of(host.call("setup_agents")), R"("OK  3 agents")");
    EXPECT_EQ(hv::test::read_file(tool.string() + ".args"), "setup|--all|");
    EXPECT_EQ(hv::test::read_file(tool.string() + ".stdin"), "");

    install_tool(host.root(), "#!/bin/sh\nprintf ' a \\033[1mb\\033[0m\\n'\nprintf 'bad\\n' >&2\nexit 3\n");
    EXPECT_EQ(err_of(host.call("setup_agents")), "Agent setup failed:  a b\nbad\n");
    // /usr/bin/hv comes first.
    const fs::path first = host.root() / "usr/bin/hv";
    hv::test::write_file(first, "#!/bin/sh\necho first\n");
    ::chmod(first.c_str(), 0755);
    EXPECT_EQ(ok_of(host.call("setup_agents")), R"("first")");
}

TEST(SetupAgents, NoToolAnywhere) {
    TempDir bin("hv-empty-path");
    EnvGuard path("PATH", bin.path().string());
    DaemonHost host({0, std::nullopt});
    EXPECT_EQ(err_of(host.call("setup_agents")), "Couldn't run `hv setup --all`: No such file or directory (os error 2)");
}

TEST(SetupAgents, RealTool) {
    const fs::path hv_bin = hv::test::hv_binary();
    if (!fs::exists(hv_bin)) GTEST_SKIP() << "hv is not built";
    TempDir agents("hv-agents");
    hv::test::write_file(agents.path() / "claude", "#!/bin/sh\necho claude 1.0\n");
    ::chmod((agents.path() / "claude").c_str(), 0755);
    EnvGuard path("PATH", agents.path().string() + ":/usr/bin:/bin");
    EnvGuard sudo("SUDO_USER", std::nullopt);
    DaemonHost host({0, std::nullopt});
    fs::create_directories(host.root() / "usr/local/bin");
    fs::create_symlink(hv_bin, host.root() / "usr/local/bin/hv");

    Value r = host.call("setup_agents", "{}", std::chrono::seconds(60));
    const std::string shown = r.contains("ok") ? r["ok"].get<std::string>() : err_of(r);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    // What the tool itself prints, its colour sequences removed.
    auto direct = hv::test::run_program({(host.root() / "usr/local/bin/hv").string(), "setup", "--all"},
                                        {"HOME=" + host.home().string(), "HALVORIN_TEST_ROOT=" + host.root().string()});
    const std::regex csi("\x1b\\[[0-9;?]*[A-Za-z]");
    const std::string out = std::regex_replace(direct.out, csi, "");
    const std::string err = std::regex_replace(direct.err, csi, "");
    if (direct.status == 0) {
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const auto b = out.find_first_not_of(" \t\r\n");
        const auto e = out.find_last_not_of(" \t\r\n");
        EXPECT_EQ(shown, b == std::string::npos ? "" : out.substr(b, e - b + 1));
    } else {
        EXPECT_EQ(shown, "Agent setup failed: " + out + err);
    }
}

}  // namespace
