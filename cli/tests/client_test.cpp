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

}  // namespace
}  // namespace hv::cli
