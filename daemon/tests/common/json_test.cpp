#include <gtest/gtest.h>

#include "common/event.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"
#include "support/time.hpp"

using namespace hv;
using namespace std::chrono;

namespace {

time::Timestamp ts(const char* s) { return test::at(s); }

SecurityEvent minimal() {
    SecurityEvent e;
    e.id = "4242-1700000000000000000";
    e.kind = EventKind::FileOpen;
    e.pid = 4242;
    e.uid = 1000;
    e.process = "claude";
    e.target = "/home/u/.ssh/id_rsa";
    e.allowed = false;
    e.timestamp = ts("2024-01-02T03:04:05Z");
    return e;
}

std::string read_error(std::string_view text) {
    auto r = SecurityEvent::from_json(text);
    return r ? std::string("<ok>") : r.error().to_string();
}

std::string request_error(std::string_view line) {
    auto r = ClientRequest::parse(line);
    return r ? std::string("<ok>") : r.error();
}

const char* kEvent =
    R"({"id":"a","kind":"file_open","pid":1,"uid":2,"process":"p","target":"t","allowed":true,"reason":null,"timestamp":"2024-01-01T00:00:00Z"})";

}  // namespace

TEST(SecurityEventJson, MinimalEventWritesNineMembers) {
    EXPECT_EQ(minimal().to_json(),
              R"({"id":"4242-1700000000000000000","kind":"file_open","pid":4242,"uid":1000,"process":"claude",)"
              R"("target":"/home/u/.ssh/id_rsa","allowed":false,"reason":null,"timestamp":"2024-01-02T03:04:05Z"})");
}

TEST(SecurityEventJson, FullEventWritesTwelveMembersInOrder) {
    SecurityEvent e = minimal();
    e.reason = "Halvorin Security policy";
    e.timestamp = ts("2024-01-02T03:04:05.123456789Z");
    e.ppid = 1;
    e.parent_process = "bash";
    LlmContext c;
    c.provider = "anthropic";
    c.response_ts = ts("2024-01-02T03:04:06.120Z");
    e.llm_context = c;
    EXPECT_EQ(e.to_json(),
              R"({"id":"4242-1700000000000000000","kind":"file_open","pid":4242,"uid":1000,"process":"claude",)"
              R"("target":"/home/u/.ssh/id_rsa","allowed":false,"reason":"Halvorin Security policy",)"
              R"("timestamp":"2024-01-02T03:04:05.123456789Z","ppid":1,"parent_process":"bash",)"
              R"("llm_context":{"provider":"anthropic","model":null,"response_text":null,"tool_call":null,)"
              R"("usage":null,"response_ts":"2024-01-02T03:04:06.120Z"}})");
    e.llm_context->usage = TokenUsage{};
    EXPECT_NE(e.to_json().find(R"("usage":{"input_tokens":null,"output_tokens":null})"), std::string::npos);
    auto back = SecurityEvent::from_json(e.to_json());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(e.to_value().dump(), json::Value::parse(e.to_json()).dump());
}

TEST(SecurityEventJson, StringEscapes) {
    SecurityEvent e = minimal();
    e.target = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16);
    std::string j = e.to_json();
    EXPECT_NE(j.find(R"("target":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                     "\x7f\xc3\xa9\""),
              std::string::npos)
        << j;
    EXPECT_EQ(SecurityEvent::from_json(j)->target, e.target);
}

TEST(SecurityEventJson, ReadsOffsetsAndOptionalNulls) {
    std::string in =
        R"({"extra":[{"a":[1,2,{"b":null}]}],"id":"a","kind":"file_open","pid":1,"uid":2,"process":"p","target":"t",)"
        R"("allowed":true,"timestamp":"2024-01-02T03:04:05.5+02:00","ppid":null,"parent_process":null,"llm_context":null})"
        "\n  ";
    auto e = SecurityEvent::from_json(in);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(time::format_z(e->timestamp), "2024-01-02T01:04:05.500Z");
    EXPECT_FALSE(e->reason);
    EXPECT_FALSE(e->ppid);
    EXPECT_EQ(e->to_json().find("ppid"), std::string::npos);
    EXPECT_NE(e->to_json().find(R"("reason":null,"timestamp":"2024-01-02T01:04:05.500Z")"), std::string::npos);
}

TEST(SecurityEventJson, ReadErrors) {
    std::string no_uid = R"({"id":"a","kind":"file_open","pid":1,"process":"p","target":"t","allowed":true,)"
                         R"("timestamp":"2024-01-01T00:00:00Z"})";
    EXPECT_EQ(read_error(no_uid), "missing field `uid` at line 1 column " + std::to_string(no_uid.size()));
    EXPECT_EQ(read_error(R"({"pid":1})"), "missing field `id` at line 1 column 9");
    EXPECT_EQ(read_error(R"({"pid":1,"pid":2})"), "duplicate field `pid` at line 1 column 14");
    EXPECT_EQ(read_error(R"({"kind":"FileOpen"})"),
              "unknown variant `FileOpen`, expected one of `file_open`, `file_create`, `file_delete`, `file_rename`, "
              "`file_write`, `process_exec`, `process_fork`, `process_exit`, `network_connect`, `network_send`, "
              "`network_recv`, `dns_query`, `mcp_tool_call`, `llm_request`, `llm_response`, `llm_tool_call`, "
              "`proxy_block`, `proxy_detection`, `dlp_pii`, `tamper_ptrace`, `tamper_signal`, `tamper_mount`, "
              "`tamper_umount`, `contained_exec_blocked`, `contained_file_blocked`, `offensive_prompt`, "
              "`prompt_injection`, `mprotect_wx`, `attack_chain`, `skill_file_change`, `skill_git_repo_drop` at line 1 "
              "column 18");
    EXPECT_EQ(read_error(R"({"kind":"FILE_OPEN"})").substr(0, 30), "unknown variant `FILE_OPEN`, e");
    EXPECT_EQ(read_error(R"({"pid":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 9");
    EXPECT_EQ(read_error(R"({"pid":4294967296})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
    EXPECT_EQ(read_error(R"({"pid":null})"), "invalid type: unit value, expected u32 at line 1 column 11");
    EXPECT_EQ(read_error(R"({"id":5})"), "invalid type: integer `5`, expected a string at line 1 column 7");
    EXPECT_EQ(read_error("5"), "invalid type: integer `5`, expected struct SecurityEvent at line 1 column 1");
    EXPECT_EQ(read_error(R"({"timestamp":"yesterday"})"), "input contains invalid characters at line 1 column 24");
    EXPECT_EQ(read_error(std::string(kEvent) + "x"),
              "trailing characters at line 1 column " + std::to_string(std::string(kEvent).size() + 1));
    EXPECT_EQ(read_error(std::string(kEvent) + " \r\n\t"), "<ok>");
    std::string ctx(kEvent);
    ctx.pop_back();
    EXPECT_EQ(read_error(ctx + R"(,"llm_context":{"response_ts":"2024-01-01T00:00:00Z"}})").substr(0, 26),
              "missing field `provider` a");
    EXPECT_EQ(read_error(ctx + R"(,"llm_context":{"provider":"x"}})").substr(0, 30), "missing field `response_ts` at");
}

TEST(StrictReader, SyntaxErrorsAndPositions) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nux", "expected ident at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"\n\n  ]", "expected value at line 3 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().to_string(), c.err) << c.in;
    }
    auto ok = json::parse(R"({"a":[1,-2,3.5,"\u00e9\ud83d\ude00",true,null,{}],"a":7})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(json::dump(*ok), "{\"a\":7}");
    EXPECT_EQ(json::dump(*json::parse(R"([18446744073709551615,-9223372036854775808,"\u00e9\ud83d\ude00"])")),
              "[18446744073709551615,-9223372036854775808,\"\xc3\xa9\xf0\x9f\x98\x80\"]");
}

TEST(StrictReader, DepthLimit) {
    auto nest = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
    EXPECT_TRUE(json::parse(nest(127)));
    auto r = json::parse(nest(128));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWriter, Floats) {
    struct Case {
        double v;
        const char* s;
    } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1.5, "1.5"}, {100.0, "100.0"}, {1e15, "1000000000000000.0"},
                 {1e16, "1e16"}, {1.234e33, "1.234e33"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
                 {-2.5e-7, "-2.5e-7"}, {0.0, "0.0"}, {123456.789, "123456.789"}};
    for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.v), c.s);
    EXPECT_EQ(json::dump(json::Value(std::nan(""))), "null");
}

namespace {
struct Scored {
    float direct = 0;
    float widened = 0;
};
}  // namespace

template <>
struct hv::json::Record<Scored> {
    static constexpr std::string_view name = "Scored";
    static constexpr auto fields =
        std::make_tuple(field("direct", &Scored::direct, ShortestF32), field("widened", &Scored::widened));
};

TEST(JsonWriter, Float32ShortestOrWidened) {
    struct Case {
        float v;
        const char* s;
    } cases[] = {{0.3f, "0.3"},   {0.3f * 3, "0.90000004"}, {1.0f, "1.0"},       {0.0f, "0.0"},  {0.95f, "0.95"},
                 {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {123456.0f, "123456.0"}, {1e13f, "1e13"}, {-0.5f, "-0.5"}};
    for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.v), c.s);
    // A member flagged ShortestF32 keeps the 32-bit digits when written directly; through a DOM
    // value every float is widened.
    const Scored s{0.3f, 0.3f};
    EXPECT_EQ(json::to_string(s), R"({"direct":0.3,"widened":0.30000001192092896})");
    EXPECT_EQ(json::dump(json::to_value(s)), R"({"direct":0.30000001192092896,"widened":0.30000001192092896})");
    auto back = json::from_json<Scored>(json::to_string(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->direct, 0.3f);
}

TEST(StrictReader, DomRepeatedMembers) {
    auto last = json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(last);
    EXPECT_EQ(json::dump(*last), R"({"a":3,"b":2})");
    auto strict = json::parse(R"({"a":1,"b":{"c":1,"c":2}})", json::Duplicates::Reject);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string(), "duplicate field `c` at line 1 column 21");
    // Past the first members the names are looked up in a set: the same answers.
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_TRUE(json::parse(big + "\"k40\":0}", json::Duplicates::Reject));
    EXPECT_FALSE(json::parse(big + "\"k3\":0}", json::Duplicates::Reject));
    auto replaced = json::parse(big + "\"k3\":-1,\"k39\":-2}");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 40u);
    EXPECT_EQ((*replaced)["k3"], -1);
    EXPECT_EQ((*replaced)["k39"], -2);
    EXPECT_EQ(replaced->begin().key(), "k0");
}

TEST(ClientRequestJson, Reads) {
    auto r = ClientRequest::parse(R"({"type":"get_status","extra":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, ClientRequest::Type::GetStatus);
    r = ClientRequest::parse(R"({"limit":5,"type":"get_events"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, 5u);
    r = ClientRequest::parse(R"({"type":"get_events","limit":null})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->limit);
    r = ClientRequest::parse(R"(["get_events", 10])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, 10u);
    r = ClientRequest::parse(R"(["subscribe"])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, ClientRequest::Type::Subscribe);
    r = ClientRequest::parse(R"({"type":"set_network_mode","mode":{"high":null}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->network_mode, NetworkMode::High);
    r = ClientRequest::parse(R"({"type":"update_policy","action":"x","value":null})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->value);
    r = ClientRequest::parse(R"({"type":"record_intent","record":null})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->record.is_null());
    r = ClientRequest::parse("  {\"type\":\"subscribe\"}  \t");
    ASSERT_TRUE(r);
}

TEST(ClientRequestJson, ErrorTexts) {
    const std::string variants =
        "expected one of `subscribe`, `get_status`, `get_events`, `scan_skill`, `update_policy`, `set_network_mode`, "
        "`get_network_mode`, `set_enforce_mode`, `add_key_route`, `remove_key_route`, `add_comment`, `record_intent`, "
        "`scan_skills_auto`";
    struct Case {
        std::string in;
        std::string err;
    } cases[] = {
        {R"({"type":"get_events","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"type":"get_events","limit":"5"})", R"(invalid type: string "5", expected usize)"},
        {R"({"type":"get_events","limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"type":"Subscribe"})", "unknown variant `Subscribe`, " + variants + " at line 1 column 19"},
        {R"({"type":"ok"})", "unknown variant `ok`, " + variants + " at line 1 column 12"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"path":"/x"})", "missing field `type` at line 1 column 13"},
        {R"({"type":"scan_skill"})", "missing field `path`"},
        {R"({"type":"scan_skill","path":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"scan_skill","path":"a","path":"b"})", "duplicate field `path`"},
        {R"({"type":"get_status","type":"get_status"})", "duplicate field `type` at line 1 column 27"},
        {R"({"type":"add_key_route"})", "missing field `key_name`"},
        {R"({"type":"set_network_mode","mode":"HIGH"})",
         "unknown variant `HIGH`, expected one of `low`, `medium`, `high`"},
        {R"({"type":"set_network_mode","mode":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"type":"set_network_mode","mode":{"a":null,"b":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"set_enforce_mode","mode":"x"})", "unknown variant `x`, expected `enforce` or `observe`"},
        {R"(["get_events"])", "invalid length 0, expected struct variant ClientRequest::GetEvents with 1 element"},
        {R"(["add_key_route","a"])",
         "invalid length 1, expected struct variant ClientRequest::AddKeyRoute with 3 elements"},
        {R"(["get_events",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["subscribe",1])", "invalid length 1, expected 0 elements in sequence"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"("x")", R"(invalid type: string "x", expected internally tagged enum ClientRequest at line 1 column 3)"},
        {"null", "invalid type: unit value, expected internally tagged enum ClientRequest at line 1 column 4"},
        {R"({"type":"get_status"}x)", "trailing characters at line 1 column 22"},
        {R"({"type":"scan_skill"}x)", "missing field `path`"},
        {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_error(c.in), c.err) << c.in;
    std::string deep = R"({"type":"get_status","a":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(request_error(deep), "<ok>");
    std::string deeper = R"({"type":"get_status","a":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(request_error(deeper), "recursion limit exceeded at line 1 column 152");
}

TEST(ClientRequestJson, DebugFormMasksKeyValue) {
    auto r = ClientRequest::parse(R"({"type":"add_key_route","key_name":"OPENAI","key_value":"sk-secret","destination":"api.openai.com"})");
    ASSERT_TRUE(r);
    std::string d = r->debug();
    EXPECT_EQ(d.find("sk-secret"), std::string::npos);
    EXPECT_EQ(d, R"(AddKeyRoute { key_name: "OPENAI", key_value: "<redacted>", destination: "api.openai.com" })");
    EXPECT_EQ(ClientRequest::parse(R"({"type":"get_events","limit":5})")->debug(), "GetEvents { limit: Some(5) }");
    EXPECT_EQ(ClientRequest::parse(R"({"type":"set_network_mode","mode":"low"})")->debug(), "SetNetworkMode { mode: Low }");
    EXPECT_EQ(ClientRequest::parse(R"({"type":"subscribe"})")->debug(), "Subscribe");
}

TEST(DaemonMessageJson, Writes) {
    EXPECT_EQ(DaemonMessage::ok().to_json(), R"({"type":"ok"})");
    EXPECT_EQ(DaemonMessage::subscribed().to_json(), R"({"type":"subscribed"})");
    EXPECT_EQ(DaemonMessage::network_mode(NetworkMode::Medium).to_json(), R"({"type":"network_mode","mode":"medium"})");
    EXPECT_EQ(DaemonMessage::status(json::Value{{"status", "running"}}).to_json(),
              R"({"type":"status","payload":{"status":"running"}})");
    EXPECT_EQ(DaemonMessage::error("Invalid request: x\ny").to_json(), R"({"type":"error","message":"Invalid request: x\ny"})");
    std::string ev = DaemonMessage::of_event(minimal()).to_json();
    EXPECT_EQ(ev, R"({"type":"event","payload":)" + minimal().to_json() + "}");
    auto back = DaemonMessage::from_json(ev);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->event, minimal());
    EXPECT_EQ(DaemonMessage::of_events({minimal()}).to_json(), R"({"type":"events","payload":[)" + minimal().to_json() + "]}");
}

namespace {
struct Demo {
    std::string name;
    std::vector<uint32_t> ids;
    std::optional<double> score;
};
}  // namespace
template <>
struct hv::json::Record<Demo> {
    static constexpr std::string_view name = "Demo";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields =
        std::make_tuple(field("name", &Demo::name), field("ids", &Demo::ids), field("score", &Demo::score, SkipIfNone));
};

TEST(RecordDeclarations, ArrayFormAndDenyUnknown) {
    auto d = json::from_json<Demo>(R"(["x",[1,2],0.5])");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ids.size(), 2u);
    EXPECT_EQ(json::to_string(*d), R"({"name":"x","ids":[1,2],"score":0.5})");
    EXPECT_EQ(json::from_json<Demo>(R"(["x"])").error().to_string(),
              "invalid length 1, expected struct Demo with 3 elements at line 1 column 5");
    EXPECT_EQ(json::from_json<Demo>(R"(["x",[],null,1])").error().to_string(), "trailing characters at line 1 column 14");
    EXPECT_EQ(json::from_json<Demo>(R"({"nme":"x"})").error().to_string(),
              "unknown field `nme`, expected one of `name`, `ids`, `score` at line 1 column 6");
    EXPECT_EQ(json::from_json<Demo>(R"({"name":"x","ids":{}})").error().to_string(),
              "invalid type: map, expected a sequence at line 1 column 18");
}

TEST(StrictReader, UnknownMembersCountTowardsTheDepthLimit) {
    auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto with_junk = [](const std::string& junk) {
        std::string in = std::string(kEvent);
        in.insert(1, R"("junk":)" + junk + ",");
        return in;
    };
    // The event's own object is the first container.
    EXPECT_EQ(read_error(with_junk(nest(126))), "<ok>");
    EXPECT_EQ(read_error(with_junk(nest(127))), "recursion limit exceeded at line 1 column 135");
    EXPECT_EQ(read_error(with_junk(nest(200000))), "recursion limit exceeded at line 1 column 135");
    EXPECT_EQ(read_error(with_junk(R"([[1,2],{"a":}])")), "expected value at line 1 column 21");
    // The socket's requests refuse the same shape at the same place.
    EXPECT_EQ(request_error(R"({"type":"get_status","x":)" + nest(200000) + "}"),
              "recursion limit exceeded at line 1 column 152");
}

// Documents through the strict reader: each either reads or fails with its text and position.
TEST(StrictReader, MalformedAndValidCorpus) {
    struct Case {
        std::string in;
        const char* err;  // nullptr: a valid document
    };
    const std::vector<Case> cases = {
        // valid
        {"0", nullptr},
        {"-0", nullptr},
        {"1.5e-3", nullptr},
        {"-9223372036854775808", nullptr},
        {"18446744073709551615", nullptr},
        {"1E+2", nullptr},
        {"\"\"", nullptr},
        {"\"\\u00e9\\ud83d\\ude00\\n\"", nullptr},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", nullptr},
        {"[]", nullptr},
        {"{}", nullptr},
        {" \t\r\n[1,{\"a\":[null,true,false]}] \t\r\n", nullptr},
        {R"({"a":{"b":{"c":[]}},"d":"e"})", nullptr},
        // trailing garbage
        {"{}x", "trailing characters at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {R"({"a":1}})", "trailing characters at line 1 column 8"},
        {"true false", "trailing characters at line 1 column 6"},
        {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
        {std::string("{} \x00", 4), "trailing characters at line 1 column 4"},
        {"1\n\n x", "trailing characters at line 3 column 2"},
        // comments (not JSON)
        {"// c\n1", "expected value at line 1 column 1"},
        {"/* c */ 1", "expected value at line 1 column 1"},
        {"[1 /* c */]", "expected `,` or `]` at line 1 column 4"},
        {"1 // c", "trailing characters at line 1 column 3"},
        {"{\"a\":1 # c\n}", "expected `,` or `}` at line 1 column 8"},
        // unclosed and extra brackets
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[[1]", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":[1}", "expected `,` or `]` at line 1 column 8"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"]", "expected value at line 1 column 1"},
        {"}", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,,\"b\":2}", "key must be a string at line 1 column 8"},
        // bad numbers
        {"+1", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {".5", "expected value at line 1 column 1"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"0x10", "trailing characters at line 1 column 2"},
        {"NaN", "expected value at line 1 column 1"},
        {"Infinity", "expected value at line 1 column 1"},
        {"-1e999", "number out of range at line 1 column 6"},
        // bad literals and strings
        {"True", "expected value at line 1 column 1"},
        {"nulll", "trailing characters at line 1 column 5"},
        {"'a'", "expected value at line 1 column 1"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // invalid UTF-8 inside strings
        {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        // invalid bytes outside strings
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"[1,\xff]", "expected value at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.in);
        if (!c.err) {
            EXPECT_TRUE(r) << json::debug_quote(c.in) << ": " << (r ? "" : r.error().to_string());
            continue;
        }
        EXPECT_FALSE(r) << json::debug_quote(c.in);
        if (!r) EXPECT_EQ(r.error().to_string(), c.err) << json::debug_quote(c.in);
    }
}

// Strings are read in 8-byte steps while the bytes are plain ASCII: a quote, an escape, a control
// character or a non-ASCII byte at any offset of a step must still be seen.
TEST(StrictReader, StringSpecialsAtEveryOffset) {
    struct Case {
        std::string special;   // as written inside the JSON string
        std::string decoded;   // what it reads as; empty with an error
        const char* error;     // nullptr when it reads
    };
    const std::vector<Case> cases = {
        {"\\\"", "\"", nullptr},
        {"\\\\", "\\", nullptr},
        {"\\u00e9", "\xc3\xa9", nullptr},
        {"\xc3\xa9", "\xc3\xa9", nullptr},
        {"\x7f", "\x7f", nullptr},
        {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\xff", "", "invalid unicode code point"},
    };
    const std::string run = "abcdefghijklmnopqrstuvwx";
    for (const auto& c : cases) {
        for (size_t at = 0; at <= run.size(); ++at) {
            const std::string text = "\"" + run.substr(0, at) + c.special + run.substr(at) + "\"";
            auto r = json::parse(text);
            if (c.error) {
                ASSERT_FALSE(r) << json::debug_quote(text);
                EXPECT_EQ(r.error().message, c.error) << json::debug_quote(text);
            } else {
                ASSERT_TRUE(r) << json::debug_quote(text) << ": " << r.error().to_string();
                EXPECT_EQ(r->get<std::string>(), run.substr(0, at) + c.decoded + run.substr(at));
            }
        }
    }
}
