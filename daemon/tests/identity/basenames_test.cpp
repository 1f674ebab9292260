// pattern_to_basenames: the base names the kernel's name blocks get for a rule's pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/rules.hpp"

namespace {

using V = std::vector<std::string>;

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
        {".envrc", env},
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

}  // namespace
