// The real `hv` binary: what goes to which stream, and the exit statuses.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

ProgramResult hv(std::vector<std::string> words) {
    words.insert(words.begin(), hv_binary().string());
    return run_program(words);
}

TEST(HvBinary, VersionAndHelp) {
    auto version = hv({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "hv 0.1.0\n");
    EXPECT_EQ(version.err, "");

    auto bare = hv({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Halvorin Security \u2014 Agentic Access Management"), std::string::npos);

    auto help = hv({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("  help "), std::string::npos);
}

TEST(HvBinary, UsageErrorsExitTwo) {
    for (auto words : std::vector<std::vector<std::string>>{{"scan"}, {"events", "--limit", "abc"}, {"--socket", "/s"}}) {
        auto r = hv(words);
        EXPECT_EQ(r.status, 2) << words[0];
        EXPECT_EQ(r.out, "") << words[0];
        EXPECT_FALSE(r.err.empty()) << words[0];
    }
}

TEST(HvBinary, HandlerErrorIsReportedWithStatusOne) {
    TempDir home;
    auto r = run_program({hv_binary().string(), "--socket", (home.path() / "none.sock").string(), "--api",
                          "http://127.0.0.1:1", "threats"},
                         {"HOME=" + home.path().string(), "HV_API_TOKEN", "HV_API_TOKEN_FILE", "TMPDIR=" + home.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace hv::test
