#include "identity/rules.hpp"

#include <gtest/gtest.h>

using namespace hv;
using namespace hv::identity;

namespace {

FileAccessRule rule(std::string id, std::string pattern, std::string action, std::string source,
                    std::optional<std::string> description = std::nullopt) {
    return {std::move(id), std::move(pattern), std::move(action), std::move(source), std::move(description)};
}

struct Case {
    const char* input;
    std::string error;                 // empty: the reading succeeds
    std::vector<FileAccessRule> want;  // when it succeeds
};

}  // namespace

TEST(FileAccessRules, FileText) {
    const Case cases[] = {
        {"[]", "", {}},
        {" \t\r\n[ ]\n", "", {}},
        {R"([{"id":"a","pattern":"/x","action":"block","source":"custom"}])", "", {rule("a", "/x", "block", "custom")}},
        {R"([{"id":"a","pattern":"/x","action":"block","source":"custom","description":null}])", "",
         {rule("a", "/x", "block", "custom")}},
        {R"([{"source":"t","description":"[dir-block] d","action":"block","pattern":"","id":"a","enabled":true}])", "",
         {rule("a", "", "block", "t", "[dir-block] d")}},
        {R"([{"id":"a","pattern":"/x","action":"other","source":"t"},{"id":"a","pattern":"/y","action":"allow","source":"t"}])",
         "",
         {rule("a", "/x", "other", "t"), rule("a", "/y", "allow", "t")}},
        {R"([["a","/x","block","custom",null]])", "", {rule("a", "/x", "block", "custom")}},
        {R"([["a","/x","block","custom","why"]])", "", {rule("a", "/x", "block", "custom", "why")}},
        // refusals
        {R"({"rules":[]})", "invalid type: map, expected a sequence", {}},
        {R"("x")", "invalid type: string \"x\", expected a sequence", {}},
        {R"([{"id":"a","pattern":"/x","Action":"block","source":"t"}])", "missing field `action`", {}},
        {R"([{"id":"a","action":"block","source":"t"}])", "missing field `pattern`", {}},
        {R"([{"pattern":"/x","source":"t"}])", "missing field `id`", {}},
        {R"([{"id":"a","pattern":"/x","action":"block"}])", "missing field `source`", {}},
        {R"([{"id":"a","id":"b","pattern":"/x","action":"block","source":"t"}])", "duplicate field `id`", {}},
        {R"([{"id":null,"pattern":"/x","action":"block","source":"t"}])", "invalid type: unit value, expected a string", {}},
        {R"([{"id":5,"pattern":"/x","action":"block","source":"t"}])", "invalid type: integer `5`, expected a string", {}},
        {R"([{"id":"a","pattern":"/x","action":true,"source":"t"}])", "invalid type: boolean `true`, expected a string", {}},
        {R"([{"id":"a","pattern":"/x","action":"block","source":"t","description":1.5}])",
         "invalid type: floating point `1.5`, expected a string", {}},
        {R"([{"id":"a","pattern":["/x"],"action":"block","source":"t"}])", "invalid type: sequence, expected a string", {}},
        {R"(["x"])", "invalid type: string \"x\", expected struct FileAccessRule", {}},
        {R"([null])", "invalid type: unit value, expected struct FileAccessRule", {}},
        {R"([7])", "invalid type: integer `7`, expected struct FileAccessRule", {}},
        {R"([["a","/x","block","custom"]])", "invalid length 4, expected struct FileAccessRule with 5 elements", {}},
        {R"([["a","/x","block","custom",null,1]])", "trailing characters", {}},
        {R"([{"id":"a","pattern":"/x","action":"block","source":"t"},{"id":"b"}])", "missing field `pattern`", {}},
        {"[] x", "trailing characters", {}},
        {"", "EOF while parsing a value", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_file_access_rules(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // File errors carry the position the text reader found them at.
    auto r = parse_file_access_rules("[\n  {\"id\": \"a\"}\n]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "missing field `pattern` at line 2 column 13");
}

TEST(FileAccessRules, RequestBody) {
    const Case cases[] = {
        {R"({"rules":[]})", "", {}},
        {R"({"rules":[{"id":"a","pattern":"","action":"block","source":"t","enabled":true}]})", "",
         {rule("a", "", "block", "t")}},
        {R"({"rules":[["a","/x","block","custom",null]],"other":1})", "", {rule("a", "/x", "block", "custom")}},
        {R"({"rules":[{"id":"a","pattern":"/x","action":"allow","source":"template","description":"d"}]})", "",
         {rule("a", "/x", "allow", "template", "d")}},
        // refusals, as the update route shows them after "invalid rules: "
        {R"({})", "invalid type: unit value, expected a sequence", {}},
        {R"({"rules":null})", "invalid type: unit value, expected a sequence", {}},
        {R"([{"id":"a"}])", "invalid type: unit value, expected a sequence", {}},
        {R"("rules")", "invalid type: unit value, expected a sequence", {}},
        {R"({"rules":{}})", "invalid type: map, expected a sequence", {}},
        {R"({"rules":"x"})", "invalid type: string \"x\", expected a sequence", {}},
        {R"({"rules":3})", "invalid type: integer `3`, expected a sequence", {}},
        {R"({"rules":[{"id":"a","pattern":"/x","Action":"block","source":"t"}]})", "missing field `action`", {}},
        {R"({"rules":[{"pattern":"p","action":"block","source":"t"}]})", "missing field `id`", {}},
        {R"({"rules":[{"action":5}]})", "invalid type: integer `5`, expected a string", {}},
        {R"({"rules":[{"id":-3,"pattern":"p","action":"block","source":"t"}]})",
         "invalid type: integer `-3`, expected a string", {}},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":null}]})",
         "invalid type: unit value, expected a string", {}},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t","description":{}}]})",
         "invalid type: map, expected a string", {}},
        {R"({"rules":[true]})", "invalid type: boolean `true`, expected struct FileAccessRule", {}},
        {R"({"rules":[2.5]})", "invalid type: floating point `2.5`, expected struct FileAccessRule", {}},
        {R"({"rules":[["a","/x","block","custom"]]})",
         "invalid length 4, expected struct FileAccessRule with 5 elements", {}},
        {R"({"rules":[[]]})", "invalid length 0, expected struct FileAccessRule with 5 elements", {}},
        {R"({"rules":[["a","/x","block","custom",null,"extra"]]})",
         "invalid length 6, expected fewer elements in array", {}},
        {R"({"rules":[[1,"/x","block","custom"]]})", "invalid type: integer `1`, expected a string", {}},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t"},"x"]})",
         "invalid type: string \"x\", expected struct FileAccessRule", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto body = json::parse(c.input);
        ASSERT_TRUE(body) << body.error().to_string();
        auto r = parse_rules_body(*body);
        if (auto plain = read_plain_rules_body(c.input)) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*plain, *r);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().to_string(), c.error);  // a decoded value has no positions
        }
    }
}

// The one-pass reading of a body's text gives what the value's reading gives, or leaves the body
// to it.
TEST(FileAccessRules, PlainRequestBodyReadsAsItsValue) {
    struct PlainCase {
        const char* input;
        bool plain;  // read in one pass
    };
    const PlainCase cases[] = {
        {R"({"rules":[]})", true},
        {" {\n \"rules\" : [ ] } \n", true},
        {R"({"rules":[{"id":"a","pattern":"/x","action":"block","source":"custom"}]})", true},
        {R"({"other":[1,{"x":null}],"rules":[{"source":"t","enabled":true,"description":"[dir-block] d","action":"block","pattern":"","id":"a"}],"more":2.5})",
         true},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t","description":null},{"id":"b","pattern":"q","action":"allow","source":"t","description":"d"}]})",
         true},
        {R"({"rules":[{"\u0069d":"a\n\"\\","pattern":"\u00e9","action":"block","source":"t"}]})", true},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t","x":1,"x":2}],"y":1,"y":[]})", true},
        // left to the value: repeated members (the value keeps the last), the positional form,
        // wrong types, missing members and bodies that do not read
        {R"({"rules":[{"id":"a","id":"b","pattern":"p","action":"block","source":"t"}]})", false},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t","description":"x","description":null}]})",
         false},
        {R"({"rules":[],"rules":[{"id":"a","pattern":"p","action":"block","source":"t"}]})", false},
        {R"({"rules":[["a","/x","block","custom",null]]})", false},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t"},["b","/x","block","custom",null]]})", false},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block"}]})", false},
        {R"({"rules":[{"id":null,"pattern":"p","action":"block","source":"t"}]})", false},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block","source":"t","description":5}]})", false},
        {R"({"rules":null})", false},
        {R"({"rules":{}})", false},
        {R"({})", false},
        {R"([{"id":"a","pattern":"p","action":"block","source":"t"}])", false},
        {R"({"rules":[]} x)", false},
        {R"({"rules":[],})", false},
        {R"({"rules":[],"x":tru})", false},
        {"{\"rules\":[],\"x\":\"\xff\"}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto plain = read_plain_rules_body(c.input);
        EXPECT_EQ(plain.has_value(), c.plain);
        auto body = json::parse(c.input);
        if (!plain) continue;
        ASSERT_TRUE(body) << body.error().to_string();
        auto r = parse_rules_body(*body);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*plain, *r);
    }
    // Nesting past the reader's limit inside a member nobody reads fails both ways.
    const std::string deep = R"({"rules":[],"x":)" + std::string(130, '[') + std::string(130, ']') + "}";
    EXPECT_FALSE(read_plain_rules_body(deep));
    EXPECT_FALSE(json::parse(deep));
}

TEST(FileAccessRules, WrittenWithoutAbsentDescription) {
    EXPECT_EQ(json::to_string(rule("a", "/x", "block", "custom")),
              R"({"id":"a","pattern":"/x","action":"block","source":"custom"})");
    EXPECT_EQ(json::to_string(rule("a", "/x", "block", "custom", "[dir-block]")),
              R"({"id":"a","pattern":"/x","action":"block","source":"custom","description":"[dir-block]"})");
    // Read back with null and written again: the member is gone, extra members too.
    auto r = parse_file_access_rules(R"([{"id":"a","pattern":"/x","action":"block","source":"t","description":null,"x":1}])");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_string(*r), R"([{"id":"a","pattern":"/x","action":"block","source":"t"}])");
}

TEST(FileAccessRules, FixedPaths) {
    EXPECT_EQ(file_access_rules_path().filename(), "file-access-rules.json");
    EXPECT_EQ(quick_rules_path().filename(), "quick-rules.toml");
}

TEST(QuickRules, TomlText) {
    const QuickRule block{"block", "evil.example", "domain", std::nullopt, "2024-01-01T00:00:00Z"};
    struct TCase {
        const char* input;
        std::string error;
        std::vector<QuickRule> want;
    } cases[] = {
        {"[[rules]]\naction = \"block\"\ntarget = \"evil.example\"\nscope = \"domain\"\n"
         "created = \"2024-01-01T00:00:00Z\"\n",
         "",
         {block}},
        {"version = 2\n[[rules]]\naction = \"block\"\ntarget = \"evil.example\"\nscope = \"domain\"\n"
         "created = \"2024-01-01T00:00:00Z\"\nextra = 5\n\n[[rules]]\naction = \"trust\"\ntarget = \"cargo\"\n"
         "scope = \"process\"\nreason = \"build tool\"\ncreated = \"2024-01-02T00:00:00Z\"\n",
         "",
         {block, QuickRule{"trust", "cargo", "process", "build tool", "2024-01-02T00:00:00Z"}}},
        {"rules = [{action = \"block\", target = \"evil.example\", scope = \"domain\", "
         "created = \"2024-01-01T00:00:00Z\"}]\n",
         "",
         {block}},
        {"rules = [[\"whitelist\", \"/srv\", \"path\", \"why\", \"c\"]]\n", "",
         {QuickRule{"whitelist", "/srv", "path", "why", "c"}}},
        {"rules = []\n", "", {}},
        // refusals
        {"", "missing field `rules`", {}},
        {"other = 1\n", "missing field `rules`", {}},
        {"[[rules]]\naction = \"block\"\ntarget = \"t\"\nscope = \"domain\"\n", "missing field `created`", {}},
        {"[[rules]]\naction = \"block\"\ntarget = \"t\"\nscope = \"domain\"\ncreated = 2024-01-01T00:00:00Z\n",
         "invalid type: map, expected a string", {}},
        {"[[rules]]\naction = 5\ntarget = \"t\"\nscope = \"domain\"\ncreated = \"c\"\n",
         "invalid type: integer `5`, expected a string", {}},
        {"[[rules]]\naction = \"a\"\ntarget = \"t\"\nscope = \"s\"\nreason = true\ncreated = \"c\"\n",
         "invalid type: boolean `true`, expected a string", {}},
        {"rules = \"x\"\n", "invalid type: string \"x\", expected a sequence", {}},
        {"[rules]\naction = \"a\"\n", "invalid type: map, expected a sequence", {}},
        {"rules = [[\"block\", \"t\", \"domain\", \"why\"]]\n",
         "invalid length 4, expected struct QuickRule with 5 elements", {}},
        {"rules = [1]\n", "invalid type: integer `1`, expected struct QuickRule", {}},
        {"rules = [{action = \"a\", target = \"t\", scope = \"s\", created = \"c\"}, 1.5]\n",
         "invalid type: floating point `1.5`, expected struct QuickRule", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_quick_rules(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->rules, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(QuickRules, MalformedTomlFails) {
    for (const char* text : {"rules = [\n", "[[rules]\n", "a = \"\xff\"\n", "rules = 1\nrules = 2\n"}) {
        SCOPED_TRACE(text);
        auto r = parse_quick_rules(text);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_GT(r.error().line, 0u);
    }
}

TEST(QuickRules, JsonForm) {
    EXPECT_EQ(json::to_string(QuickRule{"block", "t", "domain", std::nullopt, "c"}),
              R"({"action":"block","target":"t","scope":"domain","reason":null,"created":"c"})");
}
