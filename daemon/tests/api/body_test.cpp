// Reading request bodies, query strings and path parameters: status codes and exact texts.
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "fixture.hpp"

using namespace hv;
using namespace hv::api;

namespace {

template <class T>
std::pair<unsigned, std::string> reject_of(std::string_view body) {
    auto r = parse_json_body<T>(body);
    if (r) return {0, ""};
    EXPECT_EQ(r.error()[http::field::content_type], "text/plain; charset=utf-8");
    return {r.error().result_int(), r.error().body()};
}

const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
const std::string k400 = "Failed to parse the request body as JSON: ";

}  // namespace

TEST(BodyContentType, OnlyJsonTypes) {
    struct Case {
        const char* value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/vnd.halvorin.v1+json", true},
        {"application/problem+JSON", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/+json", false},
        {"application/xml", false},
        {"application", false},
        {"application/json; charset", false},
        {"application/json\xc3\xa9", false},
        {"", false},
        {"application/ json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(BodyRecords, RejectionsCarryClassPathAndPosition) {
    struct Case {
        std::function<std::pair<unsigned, std::string>(std::string_view)> read;
        std::string body;
        unsigned status;
        std::string text;
    };
    auto session = reject_of<CreateSessionRequest>;
    auto jit = reject_of<JitRequest>;
    auto network = reject_of<NetworkPolicyRequest>;
    auto intent = reject_of<IntentRule>;
    auto resolve = reject_of<ResolveRequest>;
    auto ingest = reject_of<IngestEventRequest>;
    auto policy = reject_of<PolicyUpdateRequest>;
    std::vector<Case> cases = {
        {session, R"({"agent_type":"claude"})", 422, k422 + "missing field `actor` at line 1 column 23"},
        {session, "", 400, k400 + "EOF while parsing a value at line 1 column 0"},
        {session, R"({"actor":"me","actor":"you"})", 422, k422 + "duplicate field `actor` at line 1 column 21"},
        {session, R"("hello")", 422, k422 + "invalid type: string \"hello\", expected struct CreateSessionRequest at line 1 column 7"},
        {session, R"({"actor":"me","declared_scope":["a",5]})", 422,
         k422 + "declared_scope[1]: invalid type: integer `5`, expected a string at line 1 column 37"},
        {session, R"({"actor":"me","declared_scope":"a"})", 422,
         k422 + "declared_scope: invalid type: string \"a\", expected a sequence at line 1 column 34"},
        {session, R"({"actor":tru})", 400, k400 + "actor: expected ident at line 1 column 13"},
        {session, R"({"actor":"me" "x":1})", 400, k400 + "expected `,` or `}` at line 1 column 15"},
        {session, R"({"actor":"me","x":[1,}})", 400, k400 + "x: expected value at line 1 column 22"},
        {session, R"({"actor":"me",})", 400, k400 + "trailing comma at line 1 column 15"},
        {session, R"({"actor":"me")", 400, k400 + "EOF while parsing an object at line 1 column 13"},
        {session, "{\"actor\":\"a\\qb\"}", 400, k400 + "actor: invalid escape at line 1 column 13"},
        {session, "{\"actor\":1e999}", 400, k400 + "actor: number out of range at line 1 column 14"},
        {jit, R"({"scope":"/tmp","ttl_secs":-5})", 422,
         k422 + "ttl_secs: invalid value: integer `-5`, expected u64 at line 1 column 29"},
        {network, R"({"mode":"extreme"})", 422,
         k422 + "mode: unknown variant `extreme`, expected one of `low`, `medium`, `high` at line 1 column 17"},
        {network, R"({"enforce":"maybe"})", 422,
         k422 + "enforce: unknown variant `maybe`, expected `enforce` or `observe` at line 1 column 18"},
        {intent, R"({"category":"pii","action":"allow","description":"x"})", 422,
         k422 + "action: unknown variant `allow`, expected one of `ALLOW`, `AUDIT`, `ESCALATE`, `BLOCK` at line 1 column 34"},
        {intent, R"({"category":"pii","action":5,"description":"x"})", 422,
         k422 + "action: invalid type: integer `5`, expected string or map at line 1 column 28"},
        {intent, R"({"category":"pii","action":null,"description":"x"})", 422,
         k422 + "action: invalid type: null, expected string or map at line 1 column 31"},
        {network, R"({"mode":[1]})", 422, k422 + "mode: invalid type: sequence, expected string or map at line 1 column 8"},
        {network, R"({"mode":})", 400, k400 + "mode: expected value at line 1 column 9"},
        {resolve, R"({"approved":"yes"})", 422,
         k422 + "approved: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {resolve, R"({"approved":null})", 422, k422 + "approved: invalid type: null, expected a boolean at line 1 column 16"},
        {ingest, R"({"process":"p","target":"t","allowed":true,"pid":4294967296})", 422,
         k422 + "pid: invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
        {policy, R"({"action":"x"})", 422, k422 + "missing field `value` at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto [status, text] = c.read(c.body);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

TEST(BodyRecords, AcceptedForms) {
    auto s = parse_json_body<CreateSessionRequest>(R"({"actor":"me","extra":{"deep":[1,2,3]}})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->actor, "me");
    EXPECT_FALSE(s->agent_type);
    EXPECT_TRUE(parse_json_body<CreateSessionRequest>(" \t\r\n{\"actor\":\"me\"} \t\r\n"));
    auto full = parse_json_body<CreateSessionRequest>(
        R"({"agent_type":null,"actor":"a","declared_scope":["x","y"],"ttl_secs":18446744073709551615})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->declared_scope, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(full->ttl_secs, 18446744073709551615ull);

    auto j = parse_json_body<JitRequest>(R"({"scope":"/tmp","ttl_secs":null})");
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->ttl_secs);
    auto n = parse_json_body<NetworkPolicyRequest>("{}");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->mode);
    EXPECT_FALSE(n->enforce);
    EXPECT_EQ(parse_json_body<NetworkPolicyRequest>(R"({"mode":"high"})")->mode, NetworkMode::High);
    auto r = parse_json_body<ResolveRequest>(R"({"approved":true})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->approved);
    EXPECT_FALSE(r->reviewer);
    auto e = parse_json_body<IngestEventRequest>(R"({"process":"p","target":"t","allowed":true})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->pid);
    auto p = parse_json_body<PolicyUpdateRequest>(R"({"action":"x","value":null})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->value.is_null());
    auto rule = parse_json_body<UpdatePolicyRule>(R"({"class":"net","action":"deny"})");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->class_, "net");
    auto ir = parse_json_body<IntentRule>(R"({"category":"source_code","action":"ESCALATE","description":"d"})");
    ASSERT_TRUE(ir);
    EXPECT_EQ(ir->category, BusinessCategory::SourceCode);
    EXPECT_EQ(ir->action, IntentAction::Escalate);
}

TEST(BodyRecords, NestingLimitAndFreeValues) {
    std::string deep(200, '[');
    auto r = reject_of<CreateSessionRequest>(R"({"actor":"a","x":)" + deep);
    EXPECT_EQ(r.first, 400u);
    auto v = parse_json_value_body(std::string(200, '[') + std::string(200, ']'));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().result_int(), 400u);
    EXPECT_EQ(v.error().body(), k400 + "recursion limit exceeded at line 1 column 128");
    auto ok = parse_json_value_body(" {\"a\":[1,2]}\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["a"][1], 2);
    auto bad = parse_json_value_body("{\"a\":}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().body(), k400 + "expected value at line 1 column 6");
}

// An ignored member counts towards the nesting limit like a read one: 127 containers pass, the
// 128th fails at its own bracket, whatever the depth of what follows.
TEST(BodyRecords, IgnoredMembersAreDepthLimited) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The record's own object is the first container.
    EXPECT_TRUE(parse_json_body<CreateSessionRequest>(R"({"actor":"a","x":)" + nested(126) + "}"));
    auto at_limit = reject_of<CreateSessionRequest>(R"({"actor":"a","x":)" + nested(127) + "}");
    EXPECT_EQ(at_limit, (std::pair<unsigned, std::string>{400, k400 + "x: recursion limit exceeded at line 1 column 144"}));
    auto huge = reject_of<CreateSessionRequest>(R"({"x":)" + nested(200000) + R"(,"actor":"a"})");
    EXPECT_EQ(huge, (std::pair<unsigned, std::string>{400, k400 + "x: recursion limit exceeded at line 1 column 132"}));
    std::string objects = R"({"actor":"a","x":)";
    for (int i = 0; i < 127; ++i) objects += R"({"k":)";
    auto deep_objects = reject_of<CreateSessionRequest>(objects + "1");
    EXPECT_EQ(deep_objects.first, 400u);
    EXPECT_NE(deep_objects.second.find("recursion limit exceeded"), std::string::npos) << deep_objects.second;
    EXPECT_TRUE(parse_json_value_body(nested(127)));
    EXPECT_FALSE(parse_json_value_body(nested(128)));
}

// Bytes after the value: refused for records and free values alike, whitespace allowed.
TEST(BodyRecords, TrailingCharactersRefused) {
    struct Case {
        std::string body;
        std::string text;  // empty: accepted
    } cases[] = {
        {R"({"actor":"a"}x)", "trailing characters at line 1 column 14"},
        {R"({"actor":"a"}])", "trailing characters at line 1 column 14"},
        {R"({"actor":"a"}})", "trailing characters at line 1 column 14"},
        {R"({"actor":"a"} {"actor":"b"})", "trailing characters at line 1 column 15"},
        {"{\"actor\":\"a\"}\n\n  x", "trailing characters at line 3 column 3"},
        {std::string("{\"actor\":\"a\"}\x00", 14), "trailing characters at line 1 column 14"},
        {R"({"actor":"a"}//)", "trailing characters at line 1 column 14"},
        {"{\"actor\":\"a\"} \t\r\n", ""},
    };
    for (const auto& c : cases) {
        auto rec = reject_of<CreateSessionRequest>(c.body);
        auto val = parse_json_value_body(c.body);
        if (c.text.empty()) {
            EXPECT_EQ(rec.first, 0u) << c.body;
            EXPECT_TRUE(val) << c.body;
            continue;
        }
        EXPECT_EQ(rec, (std::pair<unsigned, std::string>{400, k400 + c.text})) << c.body;
        ASSERT_FALSE(val) << c.body;
        EXPECT_EQ(val.error().result_int(), 400u);
        EXPECT_EQ(val.error().body(), k400 + c.text) << c.body;
    }
    auto arr = parse_json_value_body("[1]]");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().body(), k400 + "trailing characters at line 1 column 4");
    auto obj = parse_json_value_body(R"({"prompt":"a"}})");
    ASSERT_FALSE(obj);
    EXPECT_EQ(obj.error().body(), k400 + "trailing characters at line 1 column 15");
}

namespace {
struct AuditQuery {
    std::optional<std::uint64_t> limit;
};
struct KindQuery {
    std::string kind;
    std::optional<bool> flag;
    std::optional<std::int32_t> delta;
};
}  // namespace
template <>
struct hv::json::Record<AuditQuery> {
    static constexpr std::string_view name = "AuditQuery";
    static constexpr auto fields = std::make_tuple(field("limit", &AuditQuery::limit));
};
template <>
struct hv::json::Record<KindQuery> {
    static constexpr std::string_view name = "KindQuery";
    static constexpr auto fields = std::make_tuple(field("kind", &KindQuery::kind), field("flag", &KindQuery::flag),
                                                   field("delta", &KindQuery::delta));
};

TEST(QueryStrings, ReasonsAndDecoding) {
    const std::string p = "Failed to deserialize query string: ";
    struct Case {
        const char* query;
        std::optional<std::uint64_t> limit;
        std::string error;
    } cases[] = {
        {"", std::nullopt, ""},
        {"limit=5", 5, ""},
        {"other=x&limit=7&other=y", 7, ""},
        {"limit=%2B9", 9, ""},
        {"limit=18446744073709551615", 18446744073709551615ull, ""},
        {"limit=abc", std::nullopt, p + "invalid digit found in string"},
        {"limit=-1", std::nullopt, p + "invalid digit found in string"},
        {"limit=+1", std::nullopt, p + "invalid digit found in string"},  // "+" is a space
        {"limit=1.5", std::nullopt, p + "invalid digit found in string"},
        {"limit=", std::nullopt, p + "cannot parse integer from empty string"},
        {"limit", std::nullopt, p + "cannot parse integer from empty string"},
        {"limit=18446744073709551616", std::nullopt, p + "number too large to fit in target type"},
        {"limit=1&limit=2", std::nullopt, p + "duplicate field `limit`"},
    };
    for (const auto& c : cases) {
        auto r = parse_query<AuditQuery>(c.query);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.query;
            EXPECT_EQ(r->limit, c.limit) << c.query;
        } else {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error().result_int(), 400u);
            EXPECT_EQ(r.error().body(), c.error) << c.query;
        }
    }
    auto k = parse_query<KindQuery>("kind=a+b%20c&flag=true&delta=-3");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind, "a b c");
    EXPECT_EQ(k->flag, true);
    EXPECT_EQ(k->delta, -3);
    EXPECT_EQ(parse_query<KindQuery>("flag=true").error().body(), p + "missing field `kind`");
    EXPECT_EQ(parse_query<KindQuery>("kind=x&flag=yes").error().body(),
              p + "provided string was not `true` or `false`");
    EXPECT_EQ(parse_query<KindQuery>("kind=x&delta=-2147483649").error().body(),
              p + "number too small to fit in target type");

    auto pairs = parse_query_pairs("a=%zz&b=%C3%A9&&c");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "%zz");
    EXPECT_EQ(pairs[1].second, "\xc3\xa9");
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
}

TEST(PathParams, DecodedAndChecked) {
    http::request_header<> h;
    h.method(http::verb::get);
    h.target("/x");
    Request req(h, nullptr, nullptr);
    PathParam ps[] = {{"id", "a%20b%2Fc"}, {"bad", "%FF"}, {"lit", "%zz+"}};
    req.set_params(ps, 3);
    EXPECT_EQ(*path_param(req, "id"), "a b/c");
    EXPECT_EQ(*path_param(req, "lit"), "%zz+");
    auto bad = path_param(req, "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().result_int(), 400u);
    EXPECT_EQ(bad.error().body(), "Invalid URL: Invalid UTF-8 in `bad`");
    EXPECT_EQ(path_param(req, "nope").error().result_int(), 500u);
}
