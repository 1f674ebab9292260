#include "common/procfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;

TEST(ProcfsRead, StopsAtTheCap) {
    hv::test::TempDir dir;
    const std::string big(10000, 'x');
    const auto p = dir.write("big", big + "tail");
    struct Case {
        size_t cap;
        size_t want;
    } cases[] = {{0, 0}, {1, 1}, {4095, 4095}, {4096, 4096}, {4097, 4097}, {10000, 10000}, {10004, 10004},
                 {1u << 20, 10004}};
    for (const auto& c : cases) {
        auto r = procfs::read_file(p.string(), c.cap);
        ASSERT_TRUE(r) << c.cap;
        EXPECT_EQ(r->size(), c.want) << c.cap;
        EXPECT_EQ(*r, (big + "tail").substr(0, c.want)) << c.cap;
    }
}

TEST(ProcfsRead, MissingEmptyAndUnreadable) {
    hv::test::TempDir dir;
    EXPECT_EQ(procfs::read_file((dir.path() / "missing").string()), std::nullopt);
    EXPECT_EQ(procfs::read_file(dir.write("empty", "").string()), std::optional<std::string>(""));
    EXPECT_EQ(procfs::read_file(dir.path().string()), std::nullopt);  // a directory cannot be read
    // A FIFO without a writer neither blocks the open nor the read.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(procfs::read_file(fifo.string()), std::optional<std::string>(""));
}

TEST(ProcfsRead, ReadsTheKernelsFiles) {
    auto stat = procfs::read_file("/proc/self/stat");
    ASSERT_TRUE(stat);
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
    auto comm = procfs::read_file("/proc/self/comm", 4);
    ASSERT_TRUE(comm);
    EXPECT_EQ(comm->size(), 4u);
}

TEST(ProcfsLink, TargetsAndTheirCap) {
    hv::test::TempDir dir;
    const std::string long_target = "/" + std::string(300, 'a');
    fs::create_symlink(long_target, dir.path() / "long");
    fs::create_symlink("/bin/sh", dir.path() / "short");
    EXPECT_EQ(procfs::read_link((dir.path() / "long").string()), long_target);
    EXPECT_EQ(procfs::read_link((dir.path() / "short").string()), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(procfs::read_link((dir.path() / "long").string(), 301), std::nullopt);
    EXPECT_EQ(procfs::read_link((dir.path() / "long").string(), 302), long_target);
    EXPECT_EQ(procfs::read_link((dir.path() / "missing").string()), std::nullopt);
    dir.write("plain", "x");
    EXPECT_EQ(procfs::read_link((dir.path() / "plain").string()), std::nullopt);
    EXPECT_EQ(procfs::read_link("/proc/self/exe"), fs::read_symlink("/proc/self/exe").string());
}
