// The crash reporter's start-up lines on the real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/api_daemon.hpp"
#include "support/process.hpp"

namespace {

using hv::test::ApiDaemon;

// The position of the first log line holding `text`, or npos.
std::size_t at(const std::string& log, const std::string& text) { return log.find(text); }

TEST(CrashReportStart, LogLinesByConfiguration) {
    if (!std::filesystem::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    {
        ApiDaemon d(ApiDaemon::Options{.config = "\n[crash_report]\nenabled = true\nendpoint = \"http://127.0.0.1:9/c\"\n"});
        ASSERT_TRUE(d.start()) << d.log();
        const std::string log = d.log();
        const auto refused = at(log, "ERROR halvorin_daemon::crash_report: Crash report endpoint must be HTTPS — "
                                     "disabling crash reporting url=http://127.0.0.1:9/c");
        const auto disabled = at(log, "INFO halvorin_daemon::crash_report::hooks: Crash reporting disabled (opt-in via config)");
        const auto enabled = at(log, "Crash reporting enabled (opt-in)");
        ASSERT_NE(refused, std::string::npos) << log;
        ASSERT_NE(disabled, std::string::npos) << log;
        ASSERT_NE(enabled, std::string::npos) << log;
        EXPECT_LT(refused, disabled);
        EXPECT_LT(disabled, enabled);
        EXPECT_EQ(at(log, "panic hook installed"), std::string::npos) << log;
    }
    {
        ApiDaemon d;
        ASSERT_TRUE(d.start()) << d.log();
        EXPECT_EQ(at(d.log(), "Crash report"), std::string::npos) << d.log();
    }
    {
        ApiDaemon d(ApiDaemon::Options{.config = "\n[crash_report]\nenabled = true\nendpoint = \"https://127.0.0.1:9/c\"\n"});
        ASSERT_TRUE(d.start()) << d.log();
        EXPECT_NE(at(d.log(), "Crash reporting enabled — panic hook installed queue_dir="), std::string::npos) << d.log();
    }
}

}  // namespace
