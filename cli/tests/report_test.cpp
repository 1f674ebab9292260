#include "report.hpp"

#include <gtest/gtest.h>

namespace hv::cli {
namespace {

TEST(ErrorReport, MessageAlone) { EXPECT_EQ(error_report(Error("boom")), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIndentedByFour) {
    Error e("inner\nsecond line");
    e.context("outer");
    EXPECT_EQ(error_report(e), "Error: outer\n\nCaused by:\n    inner\n    second line\n");
}

TEST(ErrorReport, SeveralCausesNumberedInFiveColumns) {
    Error e("root");
    e.context("middle\nmore").context("outer");
    EXPECT_EQ(error_report(e), "Error: outer\n\nCaused by:\n    0: middle\n       more\n    1: root\n");
}

}  // namespace
}  // namespace hv::cli
