#include "common/search_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp.hpp"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Directories a/ (a non-executable "tool"), b/ (a directory named "tool"), c/ (an executable
// "tool" through a symbolic link), d/ (an executable "tool"), and the working directory holding
// an executable "tool" of its own.
TEST(SearchPath, FirstExecutableRegularFileInEntryOrder) {
    test::TempDir dir("hv-search-path");
    const fs::path root = dir.path();
    for (const char* d : {"a", "b/tool", "c", "d", "cwd"}) fs::create_directories(root / d);
    test::write_file(root / "a/tool", "#!/bin/sh\n");
    ::chmod((root / "a/tool").c_str(), 0644);
    for (const char* f : {"d/tool", "cwd/tool"}) {
        test::write_file(root / f, "#!/bin/sh\n");
        ::chmod((root / f).c_str(), 0755);
    }
    fs::create_symlink(root / "d/tool", root / "c/tool");

    const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
                      d = (root / "d").string(), missing = (root / "none").string();
    const fs::path before = fs::current_path();
    fs::current_path(root / "cwd");
    struct Case {
        std::string search;
        search_path::EmptyEntry empty;
        std::optional<std::string> want;
    };
    using E = search_path::EmptyEntry;
    const Case cases[] = {
        {a + ":" + b + ":" + c + ":" + d, E::skipped, c + "/tool"},
        {a + ":" + b + ":" + d, E::skipped, d + "/tool"},
        {missing + ":" + a + ":" + b, E::skipped, std::nullopt},
        {"", E::skipped, std::nullopt},
        {"", E::working_directory, "./tool"},
        {a + "::" + d, E::working_directory, "./tool"},
        {a + "::" + d, E::skipped, d + "/tool"},
        {d + ":", E::working_directory, d + "/tool"},
        {a + ":", E::working_directory, "./tool"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(search_path::find("tool", k.search, k.empty), k.want)
            << k.search << (k.empty == E::skipped ? " (empty skipped)" : " (empty = cwd)");
    }
    fs::current_path(before);
    EXPECT_TRUE(search_path::is_executable_file((root / "d/tool").string()));
    EXPECT_FALSE(search_path::is_executable_file((root / "a/tool").string()));
    EXPECT_FALSE(search_path::is_executable_file((root / "b/tool").string()));
}

}  // namespace
}  // namespace hv
