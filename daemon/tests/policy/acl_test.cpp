// The skill access-control list: glob matching, the evaluation table and the block operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "policy/acl.hpp"

namespace {

using namespace hv;
using namespace hv::policy;

// Sets HOME for one test and puts the old value back.
class HomeGuard {
public:
    explicit HomeGuard(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    ~HomeGuard() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(Glob, WholeTextMatching) {
    const GlobCase cases[] = {
        {"*.pem", "key.pem", true},
        {"*.pem", "dir/key.pem", false},  // "*" stops at "/"
        {"**", "", true},
        {"**", "a/b/c", true},
        {"/tmp/**", "/tmp/", true},
        {"/tmp/**", "/tmp/a/b", true},
        {"/tmp/*", "/tmp/a", true},
        {"/tmp/*", "/tmp/a/b", false},
        {"/home/*/.ssh", "/home/u/.ssh", true},
        {"/home/*/.ssh", "/home/u/v/.ssh", false},
        {"/home/**/.ssh", "/home/u/v/.ssh", true},
        {"/home/*/.ssh/**", "/home/alice/.ssh/id_rsa", true},
        {"ab?", "ab", true},
        {"ab?", "abc", true},
        {"ab?", "abcd", false},
        {"a?c", "ac", false},
        {"a?c", "abc", true},
        {"", "", true},
        {"", "x", false},
        {"abc", "ABC", false},  // case-sensitive
        {"[ab]", "[ab]", true},  // no classes: brackets are literal
        {"*", "", true},
        {"a*", "a", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"***", "a/b", true},
        // Characters, not bytes: "?" takes one whole character.
        {"caf?", "café", true},
        {"?", "é", true},
        {"??", "é", true},  // the second "?" at the end consumes nothing
        {"/données/*/clé", "/données/été/clé", true},
        {"**é", "/ab/cé", true},
        {"日本*", "日本語", true},
        {"日?語", "日本語", true},
        {"/tmp/\xff*", "/tmp/\xff" "a", true},  // stray bytes compare as themselves
        {"/tmp/?", "/tmp/\xff", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match_inner(c.pattern, c.text), c.matches) << "'" << c.pattern << "' vs '" << c.text << "'";
}

TEST(Glob, ManyStarsOnALongPathFinishQuickly) {
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += (i % 2) ? "/**" : "/*a";
    pattern += "/z";
    std::string path;
    while (path.size() < 4096) path += "/aaaaaaa";
    // An exponential matcher would not finish; this one walks the text once per state.
    EXPECT_FALSE(glob_match_inner(pattern, path));
    EXPECT_TRUE(glob_match_inner(pattern, path + "/z"));
    std::string stars(20, '*');
    EXPECT_FALSE(glob_match_inner("/" + std::string("*a", 2) + stars + "b", std::string(4096, 'a')));
}

TEST(Glob, LongPatternsBeyondTheStackSet) {
    std::string pattern(5000, 'a');
    pattern += "*";
    std::string text(5000, 'a');
    text += "bc";
    EXPECT_TRUE(glob_match_inner(pattern, text));
    EXPECT_FALSE(glob_match_inner(pattern, std::string(4999, 'a')));
}

TEST(Glob, TildeOfPatternAndValueFromHome) {
    HomeGuard home("/root");
    const std::vector<std::string> ssh = {"~/.ssh/**"};
    EXPECT_TRUE(glob_match_any(ssh, "/root/.ssh/id_rsa"));
    EXPECT_TRUE(glob_match_any(ssh, "~/.ssh/id_rsa"));
    EXPECT_FALSE(glob_match_any(ssh, "/home/u/.ssh/id_rsa"));
    // Only one leading "~" is replaced, whatever follows it.
    EXPECT_TRUE(glob_match_any(std::vector<std::string>{"/rootx"}, "~x"));
    EXPECT_FALSE(glob_match_any(std::vector<std::string>{"/root/~"}, "/root/x"));
    EXPECT_FALSE(glob_match_any(std::vector<std::string>{}, "anything"));
}

TEST(Glob, TildeStaysLiteralWithoutHome) {
    HomeGuard home(nullptr);
    const std::vector<std::string> ssh = {"~/.ssh/**"};
    EXPECT_TRUE(glob_match_any(ssh, "~/.ssh/id_rsa"));
    EXPECT_FALSE(glob_match_any(ssh, "/root/.ssh/id_rsa"));
}

TEST(Glob, HomeIsTakenLiterally) {
    HomeGuard home("/h*");
    EXPECT_TRUE(glob_match_any(std::vector<std::string>{"~/x"}, "/h*/x"));
    EXPECT_FALSE(glob_match_any(std::vector<std::string>{"~/x"}, "/home/x"));
}

SecurityEvent event(EventKind kind, std::string process, std::string target) {
    return SecurityEvent{.kind = kind, .process = std::move(process), .target = std::move(target)};
}

SkillPolicy sample_policy() {
    SkillPolicy p;
    p.skill = "s";
    p.author = "a";
    p.files.read = {"/never/**"};
    p.files.write = {"/tmp/**"};
    p.files.deny = {"/tmp/secret*", "~/.ssh/**"};
    p.network.allow = {"*.example.com:443", "api.evil.example:*"};
    p.network.deny = {"api.evil.example:*"};
    p.process.spawn = {"/usr/bin/*"};
    p.process.deny = {"/usr/bin/curl"};
    return p;
}

TEST(AclEngine, EvaluationTable) {
    HomeGuard home("/root");
    AclEngine acl(true);
    acl.insert_policy("tool", sample_policy());
    struct Case {
        EventKind kind;
        const char* target;
        std::optional<std::string> violation;
    };
    const Case cases[] = {
        {EventKind::FileWrite, "/etc/passwd", "[ACL-102] File write to '/etc/passwd' not in write allowlist for skill 's'"},
        {EventKind::FileWrite, "/tmp/out.txt", std::nullopt},
        {EventKind::FileCreate, "/tmp/secret.key", "[ACL-101] File '/tmp/secret.key' is in deny list for skill 's'"},
        {EventKind::FileOpen, "/root/.ssh/id_rsa", "[ACL-101] File '/root/.ssh/id_rsa' is in deny list for skill 's'"},
        {EventKind::FileOpen, "/etc/passwd", std::nullopt},  // reads only meet the deny list
        {EventKind::FileDelete, "/never/x", "[ACL-102] File write to '/never/x' not in write allowlist for skill 's'"},
        {EventKind::FileRename, "/tmp/a", std::nullopt},
        {EventKind::NetworkConnect, "api.evil.example:443", "[ACL-201] Network target 'api.evil.example:443' is denied for skill 's'"},
        {EventKind::NetworkSend, "cdn.example.com:443", std::nullopt},
        {EventKind::NetworkRecv, "other.org:80", "[ACL-202] Network target 'other.org:80' not in allowlist for skill 's'"},
        {EventKind::DnsQuery, "other.org", "[ACL-202] Network target 'other.org' not in allowlist for skill 's'"},
        {EventKind::ProcessExec, "/usr/bin/curl", "[ACL-301] Process '/usr/bin/curl' is denied for skill 's'"},
        {EventKind::ProcessFork, "/bin/sh", "[ACL-302] Process spawn '/bin/sh' not in allowlist for skill 's'"},
        {EventKind::ProcessExec, "/usr/bin/git", std::nullopt},
        {EventKind::ProcessExit, "/bin/sh", std::nullopt},
        {EventKind::McpToolCall, "/etc/passwd", std::nullopt},
        {EventKind::SkillGitRepoDrop, "/etc/passwd", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acl.evaluate(event(c.kind, "tool", c.target)), c.violation)
            << event_kind_name(c.kind) << " " << c.target;
    EXPECT_EQ(acl.evaluate(event(EventKind::FileWrite, "other", "/etc/passwd")), std::nullopt);
    EXPECT_EQ(acl.evaluate(event(EventKind::FileWrite, "Tool", "/etc/passwd")), std::nullopt);
}

TEST(AclEngine, EmptyListsAllowEverything) {
    AclEngine acl(false);
    EXPECT_EQ(acl.evaluate(event(EventKind::FileWrite, "tool", "/etc/passwd")), std::nullopt);
    SkillPolicy p;
    p.skill = "s";
    acl.insert_policy("tool", p);
    for (auto kind : {EventKind::FileWrite, EventKind::NetworkConnect, EventKind::ProcessExec})
        EXPECT_EQ(acl.evaluate(event(kind, "tool", "x")), std::nullopt);
}

TEST(AclEngine, BlockAndUnblockEveryPolicyOnce) {
    AclEngine empty(true);
    empty.block_file("/etc/shadow");
    EXPECT_EQ(empty.policy_count(), 0u);

    AclEngine acl(true);
    acl.insert_policy("a", sample_policy());
    SkillPolicy b;
    b.skill = "b";
    acl.insert_policy("b", b);
    acl.block_file("/etc/shadow");
    acl.block_file("/etc/shadow");
    acl.block_domain("evil.example");
    acl.block_process("nc");
    acl.read([](const AclEngine::Policies& ps, bool) {
        for (const auto& [name, p] : ps) {
            const auto files = p.files.deny.texts();
            EXPECT_EQ(std::count(files.begin(), files.end(), "/etc/shadow"), 1) << name;
            EXPECT_EQ(p.network.deny.texts().back(), "evil.example");
            EXPECT_EQ(p.process.deny.texts().back(), "nc");
        }
    });
    EXPECT_EQ(acl.evaluate(event(EventKind::FileOpen, "a", "/etc/shadow")),
              "[ACL-101] File '/etc/shadow' is in deny list for skill 's'");
    acl.unblock_file("/etc/shadow");
    acl.unblock_file("/ETC/SHADOW");
    acl.unblock_domain("evil.example");
    acl.unblock_process("nc");
    acl.read([](const AclEngine::Policies& ps, bool) {
        EXPECT_EQ(ps.at("a").files.deny.texts(), (std::vector<std::string>{"/tmp/secret*", "~/.ssh/**"}));
        EXPECT_TRUE(ps.at("b").files.deny.empty());
        EXPECT_TRUE(ps.at("b").network.deny.empty());
        EXPECT_TRUE(ps.at("b").process.deny.empty());
    });
}

TEST(AclEngine, EnforceSwitch) {
    AclEngine acl(true);
    EXPECT_TRUE(acl.enforce());
    acl.set_enforce(false);
    EXPECT_FALSE(acl.enforce());
    EXPECT_FALSE(acl.read([](const AclEngine::Policies&, bool enforce) { return enforce; }));
}

TEST(SkillPolicy, JsonInMemberOrder) {
    EXPECT_EQ(json::to_string(sample_policy()),
              R"({"skill":"s","author":"a","files":{"read":["/never/**"],"write":["/tmp/**"],)"
              R"("deny":["/tmp/secret*","~/.ssh/**"]},"network":{"allow":["*.example.com:443","api.evil.example:*"],)"
              R"("deny":["api.evil.example:*"]},"process":{"spawn":["/usr/bin/*"],"deny":["/usr/bin/curl"]}})");
    EXPECT_EQ(json::to_string(SkillPolicy{}),
              R"({"skill":"","author":"","files":{"read":[],"write":[],"deny":[]},"network":{"allow":[],"deny":[]},)"
              R"("process":{"spawn":[],"deny":[]}})");
}

TEST(AclEngine, BadInputGivesAPlainAnswer) {
    AclEngine acl(true);
    acl.insert_policy("tool", sample_policy());
    const std::string huge(64 * 1024, 'x');
    EXPECT_EQ(acl.evaluate(event(EventKind::NetworkConnect, "tool", huge)),
              "[ACL-202] Network target '" + huge + "' not in allowlist for skill 's'");
    EXPECT_TRUE(acl.evaluate(event(EventKind::FileWrite, "tool", "/tmp/\xc3")) == std::nullopt);
    EXPECT_TRUE(acl.evaluate(event(EventKind::FileWrite, "tool", "/\xe2\x82")).has_value());
}

}  // namespace
