// Whole-file writes: the target holds the old content or the new, never a part; a link is
// replaced, not written through; what a killed rewrite left is found and removed.
#include "common/whole_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;

TEST(WholeFile, WritesWithTheModeAndReplacesALinkWithoutFollowingIt) {
    test::TempDir dir("hv-whole");
    const fs::path target = dir.path() / "spiffe-ca.key";
    ASSERT_TRUE(write_whole_file(target, "first", 0600));
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(test::mode_of(target), 0600u);
    ASSERT_TRUE(write_whole_file(target, "second, longer than the first", 0644));
    EXPECT_EQ(test::read_file(target), "second, longer than the first");
    EXPECT_EQ(test::mode_of(target), 0644u);

    const fs::path victim = dir.write("victim", "keep me");
    const fs::path link = dir.path() / "api-token";
    fs::create_symlink(victim, link);
    ASSERT_TRUE(write_whole_file(link, "token", 0600));
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "token");
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(is_rewrite_temp_name(e.path().filename().string(), e.path().filename().string()));
}

TEST(WholeFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    test::TempDir dir("hv-whole");
    const fs::path target = dir.write("daemon.toml", "old");
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(write_whole_file(target, "new", 0600));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(test::read_file(target), "old");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1u);
}

TEST(WholeFile, LeftoversOfKilledRewritesAreRemovedAndNothingElse) {
    test::TempDir dir("hv-whole");
    const fs::path target = dir.write("daemon.toml", "settings");
    for (const char* name : {".daemon.toml.tmp-1", ".daemon.toml.tmp-834729", ".api-token.tmp-3"}) dir.write(name, "x");
    for (const char* name : {".daemon.toml.tmp-", "daemon.toml.tmp-5", ".daemon.toml.bak", "notes"}) dir.write(name, "x");
    fs::create_directory(dir.path() / ".daemon.toml.tmp-9");  // not a file of a rewrite
    EXPECT_TRUE(is_rewrite_temp_name(rewrite_temp_name("daemon.toml"), "daemon.toml"));
    EXPECT_EQ(remove_rewrite_leftovers(target), 2u);
    EXPECT_EQ(remove_rewrite_leftovers(target), 0u);
    EXPECT_EQ(test::read_file(target), "settings");
    for (const char* kept : {".api-token.tmp-3", ".daemon.toml.tmp-", "daemon.toml.tmp-5", ".daemon.toml.bak", "notes",
                             ".daemon.toml.tmp-9"})
        EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
}
