// The gateway set-up's two system files under a temporary root: what is written, and the
// directories it refuses to write into.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/routes/gateway_setup.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

class GatewaySetup : public ::testing::Test {
protected:
    TempRoot root;
    TempDir bin{"hv-no-agents"};
    EnvGuard path{"PATH", bin.path().string()};
    fs::path etc = root.path() / "etc/halvorin";
    fs::path profile_d = root.path() / "etc/profile.d";
    fs::path env_file = etc / "gateway-env";
    fs::path snippet = profile_d / "halvorin-gateway.sh";

    void SetUp() override {
        fs::create_directories(root.path() / "home/alice/.claude");
        write_file(root.path() / "home/alice/.bashrc", "");
        fs::create_directories(etc);
        fs::create_directories(profile_d);
        for (const auto& d : {root.path() / "etc", etc, profile_d}) ::chmod(d.c_str(), 0755);
    }
};

TEST_F(GatewaySetup, ExistingFilesKeepTheirModeLessGroupAndOtherWrite) {
    write_file(env_file, "old\n");
    ::chmod(env_file.c_str(), 0666);
    write_file(snippet, "old\n");
    ::chmod(snippet.c_str(), 0750);
    log::Capture cap(true);
    auto reply = json::Value::parse(api::routes::run_gateway_setup());
    EXPECT_EQ(reply["found"], 1);
    EXPECT_EQ(read_file(env_file), api::routes::gateway_env_text());
    EXPECT_EQ(read_file(snippet), api::routes::gateway_profile_text());
    EXPECT_EQ(mode_of(env_file), 0644u);
    EXPECT_EQ(mode_of(snippet), 0750u);
    EXPECT_TRUE(cap.contains("Gateway env vars written to /etc/halvorin/gateway-env"));
}

TEST_F(GatewaySetup, LinksAtTheFilesAreReplacedNotFollowed) {
    const fs::path target = root.path() / "root-owned";
    write_file(target, "keep\n");
    fs::create_symlink(target, env_file);
    fs::create_symlink(target, snippet);
    api::routes::run_gateway_setup();
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_FALSE(fs::is_symlink(env_file));
    EXPECT_FALSE(fs::is_symlink(snippet));
    EXPECT_EQ(read_file(env_file), api::routes::gateway_env_text());
    EXPECT_EQ(mode_of(snippet), 0644u);
}

TEST_F(GatewaySetup, UnsafeDirectoriesAreRefused) {
    // /etc/halvorin writable by others: the environment file is refused with an ERROR; the
    // snippet's directory is a link: refused silently.
    ::chmod(etc.c_str(), 0777);
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove(profile_d);
    fs::create_directory_symlink(elsewhere, profile_d);
    log::Capture cap(true);
    auto reply = json::Value::parse(api::routes::run_gateway_setup());
    EXPECT_EQ(reply["found"], 1);
    EXPECT_EQ(reply["gateway_url"], "http://127.0.0.1:7710/v1");
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    auto errors = cap.find("Failed to write gateway-env");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_NE(errors[0].field("err")->find("writable by group or others"), std::string::npos);
    EXPECT_FALSE(cap.contains("Gateway env vars written to /etc/halvorin/gateway-env"));
    EXPECT_EQ(cap.find("Gateway agent auto-configuration complete").size(), 1u);
}

TEST_F(GatewaySetup, MissingDirectoryIsNotCreated) {
    fs::remove_all(etc);
    log::Capture cap(true);
    api::routes::run_gateway_setup();
    EXPECT_FALSE(fs::exists(etc));
    EXPECT_TRUE(cap.contains("Failed to write gateway-env"));
    EXPECT_EQ(read_file(snippet), api::routes::gateway_profile_text());
}

}  // namespace
}  // namespace hv::test
