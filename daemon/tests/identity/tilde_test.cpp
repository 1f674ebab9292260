// expand_rule_tilde: "~" patterns under the homes of a temporary root, "~user" from the password
// database.
#include <gtest/gtest.h>

#include <pwd.h>

#include <filesystem>
#include <string>

#include "identity/rules.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using hv::identity::expand_rule_tilde;

class Tilde : public ::testing::Test {
protected:
    hv::test::TempRoot root;
    fs::path homes = root.path() / "home";
};

TEST_F(Tilde, FirstHomeHoldingThePathElseHome) {
    fs::create_directories(homes / "bob");
    fs::create_directories(homes / "alice/.ssh");
    fs::create_directories(homes / "carol");
    EXPECT_EQ(expand_rule_tilde("~/.ssh"), (homes / "alice/.ssh").string());
    root.set_env("HOME", "/h/me");
    EXPECT_EQ(expand_rule_tilde("~/.aws/config"), "/h/me/.aws/config");
    {
        hv::test::EnvGuard no_home("HOME", std::nullopt);
        EXPECT_EQ(expand_rule_tilde("~/.aws"), "/root/.aws");
    }
}

TEST_F(Tilde, UserFormTakesThatUsersHome) {
    const passwd* pw = ::getpwnam("root");
    if (!pw) GTEST_SKIP() << "no root entry in the password database";
    fs::create_directories(homes / "alice/root/.ssh");  // a home's "root" directory is not root's home
    EXPECT_EQ(expand_rule_tilde("~root/.ssh"), std::string(pw->pw_dir) + "/.ssh");
    EXPECT_EQ(expand_rule_tilde("~root"), std::string(pw->pw_dir));
    EXPECT_EQ(expand_rule_tilde("~no-such-user-hv/.ssh"), "~no-such-user-hv/.ssh");
}

TEST_F(Tilde, OtherPatternsUnchanged) {
    for (const char* p : {"", "/etc/shadow", "a~/b", " ~/x"}) EXPECT_EQ(expand_rule_tilde(p), p) << p;
}

}  // namespace
