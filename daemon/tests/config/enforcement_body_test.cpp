#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace hv::config;

namespace {

const std::string kData = "Failed to deserialize the JSON body into the target type: ";
const std::string kSyntax = "Failed to parse the request body as JSON: ";

}  // namespace

TEST(EnforcementBody, ContentTypeMustBeJson) {
    const std::string body = R"({"default_action":"alert"})";
    for (std::string ct : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", " application/json ;q=1"}) {
        EXPECT_TRUE(read_enforcement_body(ct, body)) << ct;
    }
    for (std::string ct : {"", "text/plain", "application/xml", "application/jsonx", "text/json", "application/+json",
                           "application", "json"}) {
        auto r = read_enforcement_body(ct, body);
        ASSERT_FALSE(r) << ct;
        EXPECT_EQ(r.error(), (BodyRejection{415, "Expected request with `Content-Type: application/json`"})) << ct;
    }
}

TEST(EnforcementBody, MissingMembersTakeDefaults) {
    auto r = read_enforcement_body("application/json", R"({"default_action":"alert"})");
    ASSERT_TRUE(r);
    EnforcementSection want;
    want.default_action = "alert";
    EXPECT_EQ(*r, want);

    auto cats = read_enforcement_body(
        "application/json",
        R"({"x":{"nested":[1,{"y":null}]},"categories":{"tool_misuse":"Block","Rogue_Agent":"block","harmful_content":""}})");
    ASSERT_TRUE(cats);
    EnforcementSection want2;
    want2.categories.tool_misuse = "Block";
    want2.categories.harmful_content = "";
    EXPECT_EQ(*cats, want2);

    auto empty = read_enforcement_body("application/json", " {} ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, EnforcementSection{});
}

TEST(EnforcementBody, PositionalForm) {
    auto r = read_enforcement_body("application/json", R"(["alert", ["block", "quarantine"]])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->default_action, "alert");
    EXPECT_EQ(r->categories.credential_access, "block");
    EXPECT_EQ(r->categories.data_exfiltration, "quarantine");
    EXPECT_EQ(r->categories.privilege_escalation, "observe");
    auto none = read_enforcement_body("application/json", "[]");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, EnforcementSection{});
}

TEST(EnforcementBody, RejectionsWithPathAndPosition) {
    struct Case {
        const char* body;
        unsigned status;
        std::string text;
    } cases[] = {
        {R"({"categories": {"tool_misuse": 1}})", 422,
         kData + "categories.tool_misuse: invalid type: integer `1`, expected a string at line 1 column 32"},
        {"5", 422, kData + "invalid type: integer `5`, expected struct EnforcementSection at line 1 column 1"},
        {R"({"categories": true})", 422,
         kData + "categories: invalid type: boolean `true`, expected struct EnforcementCategories at line 1 column 19"},
        {R"({"default_action": null})", 422,
         kData + "default_action: invalid type: unit value, expected a string at line 1 column 23"},
        {R"({"default_action": "a", "default_action": "b"})", 422, kData + "duplicate field `default_action`"},
        {R"({"categories": {"supply_chain": "a", "supply_chain": "a"}})", 422,
         kData + "categories: duplicate field `supply_chain`"},
        {R"(["a", [1]])", 422, kData + "[1][0]: invalid type: integer `1`, expected a string"},
        {"", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
        {"hello", 400, kSyntax + "expected value at line 1 column 1"},
        {"nothing", 400, kSyntax + "expected ident at line 1 column 2"},
        {R"({"default_action": "a"} x)", 400, kSyntax + "trailing characters at line 1 column 25"},
        {R"({"default_action": "a",})", 400, kSyntax + "trailing comma"},
        {R"({"other": [1,})", 400, kSyntax + "other: "},
        {R"(["a", {}, "extra"])", 400, kSyntax + "trailing characters"},
        {R"({"default_action": "a")", 400, kSyntax + "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = read_enforcement_body("application/json", c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body << "\n" << r.error().text;
        EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << c.body << "\ngot:  " << r.error().text << "\nwant: " << c.text;
    }
}

TEST(EnforcementBody, ReplacesTheWholeSectionOfTheFile) {
    auto cfg = DaemonConfig::parse("[enforcement]\ndefault_action = \"block\"\n[enforcement.categories]\ntool_misuse = \"block\"\n");
    ASSERT_TRUE(cfg);
    auto body = read_enforcement_body("application/json", R"({"default_action":"alert"})");
    ASSERT_TRUE(body);
    cfg->enforcement = *body;
    auto text = cfg->to_toml();
    ASSERT_TRUE(text);
    auto back = DaemonConfig::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->enforcement.default_action, "alert");
    EXPECT_EQ(back->enforcement.categories, EnforcementCategories{});
}
