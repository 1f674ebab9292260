// pattern_to_basenames: the base names the kernel's name blocks get for a rule's pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "identity/rules.hpp"

namespace {

using V = std::vector<std::string>;

V plus(V v, std::string name) {
    v.push_back(std::move(name));
    return v;
}

TEST(PatternToBasenames, FirstRuleThatAppliesDecides) {
    const V ssh = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "known_hosts", "authorized_keys"};
    const V env = {".env", ".env.local", ".env.production", ".env.development", ".env.staging"};
    struct Row {
        const char* pattern;
        V names;
    };
    const Row rows[] = {
        {"~/.ssh/*", ssh},
        {"  /home/u/.ssh/config  ", ssh},
        {"~/.aws/credentials", {"credentials"}},
        {"~/.aws/.ssh", ssh},  // .ssh is tested first
        {"~/.kube/config", {}},
        {".git-credentials", {".git-credentials"}},
        {"~/.git-credentials", {".git-credentials"}},  // not exact: the part after the last '/'
        {".env", env},
        {"app/.env", env},
        {".envrc", plus(env, ".envrc")},
        {".env.local", env},   // one of the family already
        {".env*", env},        // glob characters name no file of their own
        {".env.[ab]", env},
        {".env.?", env},
        {"  .env.test  ", plus(env, ".env.test")},
        {".en", {".en"}},
        {"*.pem", {}},
        {"/etc/shadow", {"shadow"}},
        {"secrets.txt", {"secrets.txt"}},
        {"/srv/data/", {}},
        {"/srv/*", {}},
        {"/srv/**", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(hv::identity::pattern_to_basenames(r.pattern), r.names) << '"' << r.pattern << '"';
}

TEST(PatternToBasenames, NamesTheAgentNeedsAreDroppedWithAWarning) {
    for (const char* pattern : {"/usr/bin/bash", "python3", "/lib/x86_64-linux-gnu/libc.so.6", "~/bin/node"}) {
        hv::log::Capture cap(true);
        EXPECT_EQ(hv::identity::pattern_to_basenames(pattern), V{}) << pattern;
        auto warns = cap.find("Refusing to block a basename the agent needs to run");
        ASSERT_EQ(warns.size(), 1u) << pattern;
        EXPECT_EQ(warns[0].level, hv::log::Level::Warn);
        const std::string p = pattern;
        EXPECT_EQ(*warns[0].field("name"), p.substr(p.rfind('/') + 1));
    }
    hv::log::Capture cap(true);
    EXPECT_EQ(hv::identity::pattern_to_basenames("/usr/bin/bash5"), V{"bash5"});  // exact names only
    EXPECT_TRUE(cap.records().empty());
}

}  // namespace
