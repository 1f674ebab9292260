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

// Every message is shown as the layouts show daemon texts: C0 controls (a line feed excepted:
// it starts the next line of the report), DEL and C1 controls written as \u{hex}, bytes that are
// not UTF-8 replaced.
TEST(ErrorReport, ControlCharactersAreEscaped) {
    Error e("root\x1b[2J\xc2\x9b" "1m\x07");
    e.context("mid\rdle\tx\x7f").context("outer\xff");
    EXPECT_EQ(error_report(e), "Error: outer\ufffd\n\nCaused by:\n    0: mid\\u{d}dle\\u{9}x\\u{7f}\n"
                               "    1: root\\u{1b}[2J\\u{9b}1m\\u{7}\n");
    EXPECT_EQ(error_report(Error("a\x1b\nb\x1b")), "Error: a\\u{1b}\nb\\u{1b}\n");
}

}  // namespace
}  // namespace hv::cli
