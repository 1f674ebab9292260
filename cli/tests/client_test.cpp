#include "client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp.hpp"

namespace hv::cli {
namespace {

TEST(DefaultApi, EnvironmentUnchangedElseLoopback) {
    {
        test::EnvGuard api("HV_API", std::nullopt);
        EXPECT_EQ(default_api(), "http://127.0.0.1:7700");
    }
    {
        test::EnvGuard api("HV_API", "");
        EXPECT_EQ(default_api(), "");
    }
    {
        test::EnvGuard api("HV_API", " http://h:1/x ");
        EXPECT_EQ(default_api(), " http://h:1/x ");
    }
    {
        test::EnvGuard api("HV_API", "http://\xff");
        EXPECT_EQ(default_api(), "http://127.0.0.1:7700");
    }
}

TEST(DefaultSock, SystemThenRuntimeDirThenTemporaryDirectory) {
    test::TempRoot root;
    test::TempDir runtime("hv-xdg");
    test::TempDir tmp("hv-tmp");
    test::EnvGuard xdg("XDG_RUNTIME_DIR", runtime.path().string());
    test::EnvGuard tmpdir("TMPDIR", tmp.path().string());

    EXPECT_EQ(default_sock(), (tmp.path() / "halvorin/daemon.sock").string());

    std::filesystem::create_directories(runtime.path() / "halvorin");
    std::ofstream(runtime.path() / "halvorin/daemon.sock").put('x');
    EXPECT_EQ(default_sock(), (runtime.path() / "halvorin/daemon.sock").string());

    std::filesystem::create_directories(root.path() / "var/run/halvorin");
    std::ofstream(root.path() / "var/run/halvorin/daemon.sock").put('x');
    EXPECT_EQ(default_sock(), (root.path() / "var/run/halvorin/daemon.sock").string());

    // A dangling link at the system path does not count.
    std::filesystem::remove(root.path() / "var/run/halvorin/daemon.sock");
    std::filesystem::create_symlink(root.path() / "missing", root.path() / "var/run/halvorin/daemon.sock");
    EXPECT_EQ(default_sock(), (runtime.path() / "halvorin/daemon.sock").string());
}

TEST(SplitUrl, HostAndPath) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    };
    for (auto c : {Case{"http://127.0.0.1:7700", "127.0.0.1:7700", "/"},
                   Case{"http://127.0.0.1:7700/api/v1/events?limit=5", "127.0.0.1:7700", "/api/v1/events?limit=5"},
                   Case{"127.0.0.1:9/x", "127.0.0.1:9", "/x"}, Case{"https://h/x", "https:", "//h/x"},
                   Case{"http://", "", "/"}, Case{"http:/", "http:", "/"}}) {
        auto s = split_url(c.url);
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.path, c.path) << c.url;
    }
    EXPECT_EQ(api_base("http://127.0.0.1:7700/prefix/api"), "http://127.0.0.1:7700");
}

TEST(TokenPath, FileThenHomeThenTemporaryDirectory) {
    test::TempTmpdir tmp;
    {
        test::EnvGuard file("HV_API_TOKEN_FILE", "/x/token");
        EXPECT_EQ(token_path(), "/x/token");
    }
    test::EnvGuard file("HV_API_TOKEN_FILE", std::nullopt);
    {
        test::EnvGuard home("HOME", "/home/u");
        EXPECT_EQ(token_path(), "/home/u/.config/halvorin/api-token");
    }
    test::EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(token_path(), (tmp.path() / "halvorin-cli-api-token").string());
}

TEST(GenerateToken, SixtyFourLowercaseHexDigits) {
    auto a = generate_token(), b = generate_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace hv::cli
