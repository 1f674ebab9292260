#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session.hpp"
#include "support/time.hpp"

using namespace hv;
using namespace hv::session;

namespace {

using test::at;

// A clock that answers the given times in turn (the last one again when they run out).
Clock sequence(std::vector<time::Timestamp> times) {
    auto i = std::make_shared<size_t>(0);
    return [times, i] {
        size_t k = std::min(*i, times.size() - 1);
        ++*i;
        return times[k];
    };
}

Session sample() {
    return Session::make("s1", AgentType(AgentType::Kind::Claude), "alice", {"/home/alice/proj"}, std::nullopt,
                         sequence({at("2025-03-01T10:20:30Z"), at("2025-03-01T10:20:30.250Z")}));
}

}  // namespace

TEST(SessionRecord, NewSessionGolden) {
    EXPECT_EQ(sample().to_json(),
              R"({"id":"s1","agent_type":"claude","actor":"alice","declared_scope":["/home/alice/proj"],)"
              R"("state":"PENDING","privileged":false,"privileged_reason":null,"policies":[],"granted_access":[],)"
              R"("jit_identities":[],"escalations":[],"start_time":"2025-03-01T10:20:30Z","end_time":null,)"
              R"("ttl_secs":null,"event_count":0,"last_event_at":"2025-03-01T10:20:30.250Z","spiffe_id":null,)"
              R"("cert_serial":null,"cert_expires_at":null,"pids":[],"priv_esc_events":[]})");
}

TEST(SessionRecord, RoundTripWithNestedRecords) {
    Session s = Session::make("s2", AgentType::custom("aider"), "bob", {}, 3600,
                              sequence({at("2025-03-01T10:20:30.123456789Z")}));
    s.state = SessionState::Active;
    s.pids = {4242, 4294967295u};
    s.escalations.push_back({"e1", "s2", "bash", "needs root", at("2025-03-01T10:21:00Z"), {}, {}, {}});
    s.escalations.push_back(
        {"e2", "s2", "curl", "net", at("2025-03-01T10:21:00.5Z"), at("2025-03-01T10:22:00Z"), true, "admin"});
    s.jit_identities.push_back({"j1", "/etc/x", at("2025-03-01T10:21:00Z"), at("2025-03-01T11:21:00Z"), false});
    s.priv_esc_events.push_back({"sudo", "bash", "/etc/shadow", 77, true, at("2025-03-01T10:23:00Z")});
    std::string text = s.to_json();
    EXPECT_NE(text.find(R"("agent_type":{"custom":"aider"})"), std::string::npos);
    EXPECT_NE(text.find(R"("ttl_secs":3600)"), std::string::npos);
    EXPECT_NE(text.find(R"("start_time":"2025-03-01T10:20:30.123456789Z")"), std::string::npos);
    EXPECT_NE(text.find(R"({"id":"e1","session_id":"s2","tool_name":"bash","reason":"needs root",)"
                        R"("requested_at":"2025-03-01T10:21:00Z","resolved_at":null,"approved":null,"reviewer":null})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("requested_at":"2025-03-01T10:21:00.500Z")"), std::string::npos);
    auto back = decode_session(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(encode_session(*back), text);
}

TEST(SessionRecord, AgentTypeFromClassAndDisplay) {
    struct Case {
        std::string cls;
        std::string json;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"claude", R"("claude")", "claude"},
        {"chatgpt", R"("chatgpt")", "chatgpt"},
        {"gemini", R"("gemini")", "gemini"},
        {"cursor", R"("cursor")", "cursor"},
        {"copilot", R"("copilot")", "copilot"},
        {"codex", R"("codex")", "codex"},
        {"devin", R"("devin")", "devin"},
        {"deepseek", R"({"custom":"deepseek"})", "deepseek"},
        {"driver", R"({"custom":"driver"})", "driver"},
        {"Claude", R"({"custom":"Claude"})", "Claude"},
        {"", R"({"custom":""})", ""},
    };
    for (const auto& c : cases) {
        AgentType a = AgentType::from_class(c.cls);
        EXPECT_EQ(json::to_string(a), c.json) << c.cls;
        EXPECT_EQ(a.display(), c.display) << c.cls;
    }
    EXPECT_EQ(json::to_string(AgentType(AgentType::Kind::Deepseek)), R"("deepseek")");
    EXPECT_EQ(AgentType(AgentType::Kind::Driver).display(), "driver");
}

TEST(SessionRecord, TimeFractions) {
    Session s = sample();
    s.start_time = time::from_unix_nanos(1'700'000'000'000'000'000);
    s.last_event_at = time::from_unix_nanos(1'700'000'000'500'000'000);
    s.end_time = time::from_unix_nanos(1'700'000'000'123'456'789);
    std::string text = s.to_json();
    EXPECT_NE(text.find(R"("start_time":"2023-11-14T22:13:20Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("last_event_at":"2023-11-14T22:13:20.500Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("end_time":"2023-11-14T22:13:20.123456789Z")"), std::string::npos);
}

TEST(SessionRecord, UnknownMemberIsNotWrittenBack) {
    std::string text = sample().to_json();
    text.insert(1, R"("extra":{"deep":[1,2,3]},)");
    auto s = decode_session(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to_json(), sample().to_json());
}

// Strict reading of stored sessions: each case changes one member of a valid document.
TEST(SessionRecord, StrictReading) {
    const std::string base = sample().to_json();
    auto with = [&](std::string_view member, std::string_view value) {
        std::string key = "\"" + std::string(member) + "\":";
        std::string out = base;
        size_t p = out.find(key);
        EXPECT_NE(p, std::string::npos) << member;
        size_t v = p + key.size();
        // the old value ends at the next top-level comma or the closing brace
        int depth = 0;
        bool in_str = false;
        size_t e = v;
        for (; e < out.size(); ++e) {
            char c = out[e];
            if (in_str) {
                if (c == '\\') ++e;
                else if (c == '"') in_str = false;
                continue;
            }
            if (c == '"') in_str = true;
            else if (c == '[' || c == '{') ++depth;
            else if (c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) break;
        }
        return out.substr(0, v) + std::string(value) + out.substr(e);
    };
    auto without = [&](std::string_view member) {
        std::string marked = with(member, "@");
        std::string key = "\"" + std::string(member) + "\":@";
        size_t p = marked.find(key);
        size_t end = p + key.size();
        if (end < marked.size() && marked[end] == ',') return marked.erase(p, key.size() + 1);
        return marked.erase(p - 1, key.size() + 1);  // the last member: drop the comma before it
    };
    auto front = [&](std::string_view members) { return "{" + std::string(members) + "," + base.substr(1); };

    struct Case {
        std::string name;
        std::string doc;
        std::string error;  // empty: reads
    };
    std::string array_form;
    {
        auto v = json::parse(base);
        ASSERT_TRUE(v);
        json::Value arr = json::Value::array();
        for (auto& [k, val] : v->items()) arr.push_back(val);
        array_form = json::dump(arr);
    }
    std::string array_short = array_form.substr(0, array_form.rfind(",[")) + "]";

    const std::vector<Case> cases = {
        {"ttl null", with("ttl_secs", "null"), ""},
        {"ttl missing", without("ttl_secs"), ""},
        {"ttl zero", with("ttl_secs", "0"), ""},
        {"end_time missing", without("end_time"), ""},
        {"state lower case", with("state", R"("active")"),
         "unknown variant `active`, expected one of `PENDING`, `ACTIVE`, `WAITING_APPROVAL`, `EXPIRED`, `TERMINATED`"},
        {"state unit object", with("state", R"({"ACTIVE":null})"), ""},
        {"agent custom object", with("agent_type", R"({"custom":"aider"})"), ""},
        {"agent bare unknown", with("agent_type", R"("aider")"),
         "unknown variant `aider`, expected one of `claude`, `chatgpt`, `gemini`, `deepseek`, `cursor`, `copilot`, "
         "`codex`, `devin`, `driver`, `custom`"},
        {"agent bare custom", with("agent_type", R"("custom")"), "invalid type: unit variant, expected newtype variant"},
        {"agent custom null", with("agent_type", R"({"custom":null})"), "invalid type: unit value, expected a string"},
        {"agent capitalised", with("agent_type", R"("Claude")"), "unknown variant `Claude`"},
        {"agent unit object", with("agent_type", R"({"claude":null})"), ""},
        {"agent object two members", with("agent_type", R"({"claude":null,"x":1})"), "expected value"},
        {"deep unknown member", front("\"x\":" + std::string(500, '[') + std::string(500, ']')), "recursion limit exceeded"},
        {"very deep unknown member", front("\"x\":" + std::string(100000, '[') + std::string(100000, ']')), "recursion limit exceeded"},
        {"deep unknown object", front(R"("x":{"a":[{"b":{}},[],"s",1.5,-2,true,null]})"), ""},
        {"malformed unknown member", front(R"("x":[1,])"), "trailing comma"},
        {"malformed unknown object", front(R"("x":{"a" 1})"), "expected `:`"},
        {"unclosed unknown member", "{\"x\":[[[", "EOF while parsing"},
        {"id twice", front(R"("id":"s0")"), "duplicate field `id`"},
        {"reason twice as null", front(R"("privileged_reason":null)"), "duplicate field `privileged_reason`"},
        {"ID is unknown", "{\"ID\":\"s1\"," + without("id").substr(1), "missing field `id`"},
        {"pids missing", without("pids"), "missing field `pids`"},
        {"priv_esc_events missing", without("priv_esc_events"), "missing field `priv_esc_events`"},
        {"pids empty", with("pids", "[]"), ""},
        {"pid too large", with("pids", "[4294967296]"), "invalid value: integer `4294967296`, expected u32"},
        {"pid negative", with("pids", "[-1]"), "invalid value: integer `-1`, expected u32"},
        {"event_count fraction", with("event_count", "3.0"), "invalid type: floating point `3.0`, expected u64"},
        {"event_count exponent", with("event_count", "3e0"), "invalid type: floating point `3.0`, expected u64"},
        {"event_count plain", with("event_count", "3"), ""},
        {"event_count null", with("event_count", "null"), "invalid type: unit value, expected u64"},
        {"policies null", with("policies", "null"), "invalid type: unit value, expected a sequence"},
        {"time with offset", with("start_time", R"("2025-03-01T12:20:30.000000001+02:00")"), ""},
        {"time without offset", with("start_time", R"("2025-03-01T10:20:30")"), "premature end of input"},
        {"whitespace after", base + "\n \t\r", ""},
        {"second object", base + base, "trailing characters"},
        {"array form", array_form, ""},
        {"array form short", array_short, "invalid length 20, expected struct Session with 21 elements"},
        {"empty input", "", "EOF while parsing a value"},
        {"escalation missing requested_at",
         with("escalations", R"([{"id":"e","session_id":"s","tool_name":"t","reason":"r"}])"),
         "missing field `requested_at`"},
        {"escalation open, optional members missing",
         with("escalations", R"([{"id":"e","session_id":"s","tool_name":"t","reason":"r","requested_at":"2025-03-01T10:20:30Z"}])"),
         ""},
        {"jit missing revoked",
         with("jit_identities",
              R"([{"id":"j","scope":"/x","granted_at":"2025-03-01T10:20:30Z","expires_at":"2025-03-01T10:20:30Z"}])"),
         "missing field `revoked`"},
        {"priv esc pid too large",
         with("priv_esc_events",
              R"([{"kind":"k","process":"p","target":"t","pid":4294967296,"blocked":false,"timestamp":"2025-03-01T10:20:30Z"}])"),
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        auto r = Session::from_json(c.doc);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": got " << r.error().to_string();
        EXPECT_FALSE(decode_session(c.doc)) << c.name;
    }
}

TEST(SessionRecord, ReadValues) {
    const std::string base = sample().to_json();
    std::string doc = base;
    const std::string old_start = R"("start_time":"2025-03-01T10:20:30Z")";
    doc.replace(doc.find(old_start), old_start.size(), R"("start_time":"2025-03-01T12:20:30.000000001+02:00")");
    auto s = decode_session(doc);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start_time, at("2025-03-01T10:20:30.000000001Z"));

    std::string state = base;
    const std::string old_state = R"("state":"PENDING")";
    state.replace(state.find(old_state), old_state.size(), R"("state":{"ACTIVE":null})");
    s = decode_session(state);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, SessionState::Active);
}
