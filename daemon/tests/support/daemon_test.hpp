#pragma once
// A test fixture with the real daemon started on a temporary root (see ApiDaemon); the test is
// skipped when the daemon binary is not built.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/api_daemon.hpp"
#include "support/process.hpp"

namespace hv::test {

class ApiDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
        ASSERT_TRUE(d_.start()) << d_.log();
    }

    ApiDaemon d_;
};

}  // namespace hv::test
