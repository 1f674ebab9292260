#include <gtest/gtest.h>

#include "api/routes/helpers.hpp"
#include "api/routes/procfs.hpp"
#include "api/routes/spawn.hpp"
#include "support.hpp"

using namespace hv;
using namespace hv::api;

TEST(Procfs, StartTimeFieldAfterTheCommandName) {
    std::string stat = "4242 (a) b) (c) S 1";
    for (int f = 5; f <= 21; ++f) stat += " " + std::to_string(f);
    stat += " 987654321 23 24\n";
    EXPECT_EQ(procfs::parse_start_time(stat), 987654321u);
    EXPECT_EQ(procfs::parse_start_time("12 (x) S 1 2 3"), std::nullopt);
    EXPECT_EQ(procfs::parse_start_time("no parenthesis"), std::nullopt);
    // The real file of this process.
    auto own = procfs::start_time(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own, procfs::start_time(static_cast<uint32_t>(::getpid())));
    EXPECT_EQ(procfs::start_time(0), std::nullopt);
}

TEST(Procfs, UnicodeTrimAndFirstWord) {
    EXPECT_EQ(procfs::trim_unicode(" \t x y \n"), "x y");
    EXPECT_EQ(procfs::trim_unicode("\xE3\x80\x80name\xC2\xA0"), "name");  // U+3000, U+00A0
    EXPECT_EQ(procfs::trim_unicode("   "), "");
    EXPECT_EQ(procfs::first_word("read_file src/a.rs"), "read_file");
    EXPECT_EQ(procfs::first_word("  grep\xE2\x80\x83-r x"), "grep");  // U+2003
    EXPECT_EQ(procfs::first_word(" \n "), std::nullopt);
    EXPECT_EQ(procfs::parse_u32("+17"), 17u);
    EXPECT_EQ(procfs::parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(procfs::parse_u32(""), std::nullopt);
}

TEST(KindFilter, SplitTrimLowerKeepEmpty) {
    using V = std::vector<std::string>;
    EXPECT_EQ(routes::parse_kind_filter(" File_Open , process_exec "), (V{"file_open", "process_exec"}));
    EXPECT_EQ(routes::parse_kind_filter(""), (V{""}));
    EXPECT_EQ(routes::parse_kind_filter("a,,b,"), (V{"a", "", "b", ""}));
    EXPECT_EQ(routes::parse_kind_filter("\xC3\x89V\xC3\x89NEMENT"), (V{"\xC3\xA9v\xC3\xA9nement"}));
}

TEST(Spawn, RunsWithoutShellAndReportsStatus) {
    auto ok = routes::run_program({"true"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->success());
    auto three = routes::run_program({"sh", "-c", "exit 3"});
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->to_string(), "exit status: 3");
    auto killed = routes::run_program({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");
    // Arguments are passed as they are: no shell sees them.
    auto literal = routes::run_program({"test", "$(false)", "=", "$(false)"});
    ASSERT_TRUE(literal.has_value());
    EXPECT_TRUE(literal->success());
    auto missing = routes::run_program({"hv-no-such-program-xyz"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    routes::ExitStatus core{false, 0, 11, true};
    EXPECT_EQ(core.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}
