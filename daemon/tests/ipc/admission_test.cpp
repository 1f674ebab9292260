// Admission by uid and the byte-level checks of the framing.
#include <gtest/gtest.h>

#include "ipc/admission.hpp"
#include "ipc/framing.hpp"

using namespace hv::ipc;

TEST(Admission, OperatorUidParsesOnlyAWholeUnsigned32BitDecimal) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> uid;
    } cases[] = {
        {"1000", 1000},       {"+1000", 1000},      {"0001000", 1000}, {"0", 0},
        {"4294967295", 4294967295u},                {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},     {" 1000", std::nullopt},
        {"1000 ", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},  {"abc", std::nullopt}, {"10a", std::nullopt}, {"++1", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_operator_uid(c.text), c.uid) << '"' << c.text << '"';
}

TEST(Admission, AllowedUidsAreRootTheDaemonAndTheOperator) {
    AllowedUids plain(1000, std::nullopt);
    EXPECT_TRUE(plain.contains(0));
    EXPECT_TRUE(plain.contains(1000));
    EXPECT_FALSE(plain.contains(1001));
    EXPECT_FALSE(plain.warn_root_only());

    AllowedUids op(0, "+1001");
    EXPECT_TRUE(op.contains(1001));
    EXPECT_FALSE(op.contains(1000));
    EXPECT_EQ(op.uids().size(), 2u);
    EXPECT_FALSE(op.warn_root_only());

    // Root without the variable warns; a value that does not parse admits nobody and says nothing.
    EXPECT_TRUE(AllowedUids(0, std::nullopt).warn_root_only());
    AllowedUids letters(0, "operator");
    EXPECT_FALSE(letters.warn_root_only());
    EXPECT_EQ(letters.uids(), std::vector<std::uint32_t>{0});
    EXPECT_FALSE(AllowedUids(0, " 1000").contains(1000));
    // Not valid text counts as not set.
    EXPECT_TRUE(AllowedUids(0, std::string_view("\xff\xfe", 2)).warn_root_only());
}

TEST(Framing, Utf8Validation) {
    EXPECT_TRUE(valid_utf8(""));
    EXPECT_TRUE(valid_utf8("plain ascii"));
    EXPECT_TRUE(valid_utf8("\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xf8\x88\x80\x80\x80", "\x80", "a\xe2\x80"}) {
        EXPECT_FALSE(valid_utf8(bad)) << testing::PrintToString(std::string(bad));
    }
}
