// The capture's parsers on the three API formats, and the events its emitters offer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "gateway/capture.hpp"
#include "gateway/state.hpp"
#include "support/key_pieces.hpp"

namespace {

namespace cap = hv::gateway::capture;
using hv::EventKind;
using hv::SecurityEvent;

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- requests ------------------------------------------------------------------------------

TEST(ParseRequest, LastUserMessageWithArrayContent) {
    const auto r = cap::parse_request(
        R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},
            {"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"describe it"}]},
            {"role":"assistant","content":"ok"}]})",
        "openai");
    EXPECT_EQ(r.provider, "openai");
    EXPECT_EQ(r.model, "gpt-4o");
    EXPECT_EQ(r.prompt, "describe it");
}

TEST(ParseRequest, PromptCutTo200Characters) {
    const std::string text = repeat("\xC3\xA9", 250);  // 250 characters, 500 bytes
    const auto r = cap::parse_request(R"({"messages":[{"role":"user","content":")" + text + R"("}]})", "anthropic");
    ASSERT_TRUE(r.prompt);
    EXPECT_EQ(*r.prompt, repeat("\xC3\xA9", 200));
    EXPECT_FALSE(r.model);
}

TEST(ParseRequest, NoPromptCases) {
    for (const char* body : {"not json", R"({"contents":[{"parts":[{"text":"hi"}]}]})",
                             R"({"messages":[{"role":"assistant","content":"x"}]})",
                             R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})",
                             R"({"messages":"user"})", "{\"messages\":[{\"role\":\"user\",\"content\":\"\xFF\"}]}"}) {
        const auto r = cap::parse_request(body, "openai");
        EXPECT_FALSE(r.prompt) << body;
    }
    // A user turn without text: the walk goes on to the one before it.
    const auto r = cap::parse_request(
        R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":[{"type":"image"}]}]})", "openai");
    EXPECT_EQ(r.prompt, "first");
}

TEST(ParseRequest, DeeplyNestedJsonGivesNothing) {
    const std::string body = "{\"model\":\"m\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const auto r = cap::parse_request(body, "openai");
    EXPECT_FALSE(r.model);
    EXPECT_FALSE(r.prompt);
}

// ---- JSON replies --------------------------------------------------------------------------

TEST(ParseResponse, OpenAiToolCallWithNullContent) {
    const auto r = cap::parse_response(
        R"({"model":"gpt-4o","choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"get_weather","arguments":"{}"}}]}}],
            "usage":{"prompt_tokens":12,"completion_tokens":3}})",
        "openai");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.tool_calls, std::vector<std::string>{"get_weather"});
    EXPECT_EQ(r.model, "gpt-4o");
    EXPECT_EQ(r.input_tokens, 12u);
    EXPECT_EQ(r.output_tokens, 3u);
}

TEST(ParseResponse, AnthropicTextAndTwoToolUses) {
    const auto r = cap::parse_response(
        R"({"model":"claude-x","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","name":"Read"},
            {"type":"thinking","text":"no"},{"type":"tool_use","name":"Bash"}],"usage":{"input_tokens":7,"output_tokens":9}})",
        "anthropic");
    EXPECT_EQ(r.text, "Let me look.");
    EXPECT_EQ(r.tool_calls, (std::vector<std::string>{"Read", "Bash"}));
    EXPECT_EQ(r.input_tokens, 7u);
    EXPECT_EQ(r.output_tokens, 9u);
}

TEST(ParseResponse, GoogleCandidates) {
    const auto r = cap::parse_response(
        R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f"}},{"text":"b"}]}}]})", "google");
    EXPECT_EQ(r.text, "ab");
    EXPECT_EQ(r.tool_calls, std::vector<std::string>{"f"});
    EXPECT_FALSE(r.model);
}

TEST(ParseResponse, UsageMembersThatAreNoCount) {
    // An existing member that is no count makes the count absent; the other name is not tried.
    auto r = cap::parse_response(R"({"usage":{"prompt_tokens":"5","input_tokens":5,"completion_tokens":-1,"output_tokens":2}})",
                                 "openai");
    EXPECT_FALSE(r.input_tokens);
    EXPECT_FALSE(r.output_tokens);
    r = cap::parse_response(R"({"usage":{"input_tokens":1.5,"output_tokens":18446744073709551615}})", "openai");
    EXPECT_FALSE(r.input_tokens);
    EXPECT_EQ(r.output_tokens, 18446744073709551615ull);
    r = cap::parse_response(R"({"usage":[1,2]})", "openai");
    EXPECT_FALSE(r.input_tokens);
    EXPECT_FALSE(r.output_tokens);
}

TEST(ParseResponse, TextCuts) {
    const auto r = cap::parse_response(R"({"content":[{"type":"text","text":")" + std::string(6000, 'x') + R"("}]})",
                                       "anthropic");
    EXPECT_EQ(r.text, std::string(4096, 'x'));
    // Not JSON: the first 500 characters, invalid bytes replaced.
    const auto html = cap::parse_response("\xFF" + std::string(600, 'h'), "openai");
    EXPECT_EQ(html.text, "\xEF\xBF\xBD" + std::string(499, 'h'));
    const auto wide = cap::parse_response(repeat("\xF0\x9F\x98\x80", 600), "openai");
    EXPECT_EQ(wide.text, repeat("\xF0\x9F\x98\x80", 500));
}

TEST(ParseResponse, ErrorOnlyReplyHasNothing) {
    const auto r = cap::parse_response(R"({"error":{"message":"rate limited","type":"rate_limit"}})", "openai");
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.tool_calls.empty());
}

// ---- event streams -------------------------------------------------------------------------

TEST(ParseSse, AnthropicStream) {
    const std::string s =
        "event: message_start\n"
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{\"input_tokens\":25}}}\n\n"
        "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"name\":\"Grep\"}}\r\n"
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n"
        "data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"IGNORED\"}}\n"
        "data: not json\n"
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\" world\"}}\n"
        "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n"
        "data: [DONE]";
    const auto r = cap::parse_sse_stream(s, "anthropic");
    EXPECT_EQ(r.text, "Hello world");
    EXPECT_EQ(r.model, "claude-x");
    EXPECT_EQ(r.input_tokens, 25u);
    EXPECT_EQ(r.output_tokens, 15u);
    EXPECT_EQ(r.tool_calls, std::vector<std::string>{"Grep"});
}

TEST(ParseSse, OpenAiUsageFirstSeenStays) {
    const std::string s =
        "data: {\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n"
        "data: {\"model\":\"other\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"run\"}}]}}]}\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2}}\n"
        "data: {\"usage\":{\"prompt_tokens\":99,\"completion_tokens\":98}}\n";
    const auto r = cap::parse_sse_stream(s, "openai");
    EXPECT_EQ(r.text, "Hi");
    EXPECT_EQ(r.model, "gpt-4o");
    EXPECT_EQ(r.tool_calls, std::vector<std::string>{"run"});
    EXPECT_EQ(r.input_tokens, 10u);
    EXPECT_EQ(r.output_tokens, 2u);
}

TEST(ParseSse, GoogleStreamAndNothingUsable) {
    const auto g = cap::parse_sse_stream(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"},{\"functionCall\":{\"name\":\"f\"}}]}}]}\n", "google");
    EXPECT_EQ(g.text, "x");
    EXPECT_TRUE(g.tool_calls.empty());
    const auto none = cap::parse_sse_stream("event: ping\ndata:\ndata: [DONE]\n", "openai");
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.tool_calls.empty());
    EXPECT_FALSE(none.model);
}

// ---- events --------------------------------------------------------------------------------

struct Queue {
    boost::asio::io_context io;
    std::pair<hv::async::Sender<SecurityEvent>, hv::async::Receiver<SecurityEvent>> q =
        hv::async::make_queue<SecurityEvent>(io.get_executor(), 16);
    hv::gateway::GatewayState state{nullptr, q.first};

    std::vector<SecurityEvent> drain() {
        std::vector<SecurityEvent> out;
        while (auto e = q.second.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

TEST(EmitRequest, OneEventWithPromptAndMaskedLogPreview) {
    Queue q;
    hv::log::Capture logs(true);
    cap::CapturedRequest r{"openai", "m", std::string("key sk-abcdefghijklmnopqrstuvwx please ") + std::string(100, 'y'), hv::time::now()};
    cap::emit_request_event(r, q.state);
    auto events = q.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_TRUE(e.id.starts_with("gw-req-"));
    EXPECT_EQ(e.kind, EventKind::LlmRequest);
    EXPECT_EQ(e.pid, 0u);
    EXPECT_EQ(e.process, "agent");
    EXPECT_EQ(e.target, "openai:m");
    EXPECT_FALSE(e.reason);
    ASSERT_TRUE(e.llm_context);
    EXPECT_EQ(e.llm_context->response_text, "key sk-a**** please " + std::string(100, 'y'));
    EXPECT_FALSE(e.llm_context->usage);
    EXPECT_EQ(e.timestamp, r.timestamp);
    EXPECT_EQ(e.llm_context->response_ts, r.timestamp);
    const auto lines = logs.find("Gateway captured LLM request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("prompt"), "key sk-a**** please " + std::string(41, 'y'));
    EXPECT_EQ(*lines[0].field("provider"), "openai");
}

// Keys in prompt and reply texts are stored masked, as the log lines show them.
TEST(EmitEvents, KeysInPromptAndReplyTextsAreStoredMasked) {
    const std::string gh = "ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // "ghp_" and 36 letters
    const struct {
        std::string text, stored;
    } cases[] = {
        {"push with " + gh + " now", "push with ghp_**** now"},
        {"aws AKIAIOSFODNN7EXAMPLE here", "aws AKIA**** here"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) {
        Queue q;
        hv::log::Capture logs(true);
        cap::emit_request_event({"openai", "m", c.text, hv::time::now()}, q.state);
        cap::CapturedResponse reply;
        reply.provider = "openai";
        reply.text = c.text;
        reply.timestamp = hv::time::now();
        cap::emit_response_event(reply, q.state);
        auto events = q.drain();
        ASSERT_EQ(events.size(), 2u) << c.text;
        for (const auto& e : events) {
            EXPECT_EQ(e.llm_context->response_text, c.stored) << c.text;
            EXPECT_EQ(e.to_json().find(gh), std::string::npos);
        }
    }
}

// A key placed at every offset around the cuts of the prompt (200 characters, its log preview 80)
// and of the reply (4,096): the stored events and the log lines show at most 4 of its characters.
TEST(EmitEvents, AKeyAroundEveryCutShowsAtMostFourCharacters) {
    using hv::test::longest_key_piece;
    for (const auto& key : hv::test::cut_test_keys()) {
        for (std::size_t cut : {cap::kPromptChars, cap::kLogPromptChars, cap::kReplyChars}) {
            for (std::size_t at = cut - key.size() - 2; at <= cut + 2; ++at) {
                const std::string text = hv::test::text_with_key_at(key, at, cut + 300);
                Queue q;
                hv::log::Capture logs(true);
                const auto request = cap::parse_request(
                    R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})", "openai");
                cap::emit_request_event(request, q.state);
                const auto reply = cap::parse_response(
                    R"({"model":"m","choices":[{"message":{"content":")" + text + R"("}}]})", "openai");
                cap::emit_response_event(reply, q.state);
                for (const auto& e : q.drain())
                    EXPECT_LE(longest_key_piece(e.to_json(), key), 4u) << key << " at " << at << " of " << cut;
                for (const auto& line : logs.records())
                    EXPECT_LE(longest_key_piece(line.line, key), 4u) << key << " at " << at << ": " << line.line;
            }
        }
    }
}

TEST(EmitRequest, HousekeepingAndAbsentPromptsGiveNothing) {
    Queue q;
    hv::log::Capture logs(true);
    cap::emit_request_event({"openai", "m", "<command-name>/clear</command-name>", hv::time::now()}, q.state);
    cap::emit_request_event({"openai", "m", std::nullopt, hv::time::now()}, q.state);
    EXPECT_TRUE(q.drain().empty());
    EXPECT_FALSE(logs.contains("Gateway captured LLM request"));
}

TEST(EmitResponse, ResponseThenOneToolEventPerName) {
    Queue q;
    hv::log::Capture logs(true);
    cap::CapturedResponse r;
    r.provider = "anthropic";
    r.text = "ok";
    r.tool_calls = {"Read", "Bash"};
    r.timestamp = hv::time::now();
    cap::emit_response_event(r, q.state);
    auto events = q.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].id.starts_with("gw-resp-"));
    EXPECT_EQ(events[0].target, "anthropic");
    EXPECT_EQ(events[0].llm_context->tool_call, "Read, Bash");
    ASSERT_TRUE(events[0].llm_context->usage);  // always there, counts may be null
    EXPECT_FALSE(events[0].llm_context->usage->input_tokens);
    EXPECT_EQ(events[1].kind, EventKind::LlmToolCall);
    EXPECT_TRUE(events[1].id.starts_with("gw-tool-"));
    EXPECT_EQ(events[1].target, "Read");
    EXPECT_EQ(events[1].llm_context->tool_call, "Read");
    EXPECT_FALSE(events[1].llm_context->response_text);
    EXPECT_FALSE(events[1].llm_context->usage);
    EXPECT_EQ(events[2].target, "Bash");
    const auto lines = logs.find("Gateway captured LLM response");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("response_len"), "2");
    EXPECT_EQ(*lines[0].field("tool_calls"), "[Read, Bash]");
    // The JSON form: usage with null counts, as the pipeline stores it.
    EXPECT_NE(events[0].to_json().find(R"("usage":{"input_tokens":null,"output_tokens":null})"), std::string::npos);
}

TEST(EmitResponse, NothingToReport) {
    Queue q;
    cap::CapturedResponse r;
    r.provider = "openai";
    cap::emit_response_event(r, q.state);
    EXPECT_TRUE(q.drain().empty());
}

TEST(EmitResponse, FullQueueDropsSilently) {
    boost::asio::io_context io;
    auto [tx, rx] = hv::async::make_queue<SecurityEvent>(io.get_executor(), 1);
    hv::gateway::GatewayState state{nullptr, tx};
    cap::CapturedResponse r;
    r.provider = "openai";
    r.tool_calls = {"a", "b", "c"};
    cap::emit_response_event(r, state);
    auto first = rx.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, EventKind::LlmResponse);
    EXPECT_FALSE(rx.try_receive());
}

}  // namespace
