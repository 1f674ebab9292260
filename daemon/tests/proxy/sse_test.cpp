// The stream reassembler fed real-shaped provider streams in every split, and the request,
// response and tool-call tests around it.
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "proxy/sse.hpp"

namespace hv::sse {
namespace {

std::string read_sse_fixture(const std::string& name) {
    std::ifstream in(std::string(HV_SOURCE_DIR) + "/daemon/tests/proxy/fixtures/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The parts of an event that reassembly decides.
struct StreamOutcome {
    EventKind kind;
    std::string target;
    std::optional<std::string> text;
    std::optional<std::string> tool_call;
    std::optional<TokenUsage> usage;
    bool operator==(const StreamOutcome&) const = default;
};

void PrintTo(const StreamOutcome& o, std::ostream* os) {
    *os << event_kind_name(o.kind) << " " << o.target << " text=" << (o.text ? *o.text : "(none)")
        << " tool=" << (o.tool_call ? *o.tool_call : "(none)");
    if (o.usage)
        *os << " usage=" << (o.usage->input_tokens ? std::to_string(*o.usage->input_tokens) : "-") << "/"
            << (o.usage->output_tokens ? std::to_string(*o.usage->output_tokens) : "-");
}

StreamOutcome outcome_of(const SecurityEvent& ev) {
    const LlmContext& c = *ev.llm_context;
    return {ev.kind, ev.target, c.response_text, c.tool_call, c.usage};
}

// Feeds the pieces to a fresh stream and finishes it.
std::optional<SecurityEvent> reassemble(LlmProvider provider, const std::vector<std::string_view>& pieces) {
    SseReassembler r;
    r.start_stream("conn", provider);
    for (auto p : pieces) r.feed_chunk("conn", p);
    return r.finish_stream("conn", "agent", 42);
}

std::vector<std::string_view> pieces_of(std::string_view data, size_t size) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < data.size(); i += size) out.push_back(data.substr(i, size));
    return out;
}

std::string sse_lines(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

struct FixtureCase {
    const char* file;
    LlmProvider provider;
    StreamOutcome expected;
};

class SseFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(SseFixtureTest, OnePieceGivesTheExpectedEvent) {
    const auto& c = GetParam();
    const std::string data = read_sse_fixture(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    log::Capture cap(true);
    const auto ev = reassemble(c.provider, {data});
    ASSERT_TRUE(ev);
    EXPECT_EQ(outcome_of(*ev), c.expected);
    EXPECT_EQ(ev->pid, 42u);
    EXPECT_EQ(ev->process, "agent");
    EXPECT_TRUE(ev->id.starts_with("llm-42-"));
    EXPECT_EQ(ev->llm_context->provider, std::string(provider_name(c.provider)));
}

TEST_P(SseFixtureTest, EverySplitGivesTheOnePieceEvent) {
    const auto& c = GetParam();
    const std::string data = read_sse_fixture(c.file);
    log::Capture cap(true);
    const StreamOutcome whole = outcome_of(*reassemble(c.provider, {data}));
    const std::string_view all = data;
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        const auto ev = reassemble(c.provider, {all.substr(0, cut), all.substr(cut)});
        ASSERT_TRUE(ev);
        ASSERT_EQ(outcome_of(*ev), whole) << c.file << " cut at byte " << cut;
    }
    for (size_t size : {1, 7, 100}) {
        const auto ev = reassemble(c.provider, pieces_of(all, size));
        ASSERT_TRUE(ev);
        EXPECT_EQ(outcome_of(*ev), whole) << c.file << " in pieces of " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SseFixtureTest,
    ::testing::Values(
        FixtureCase{"openai_text.sse", LlmProvider::OpenAi,
                    {EventKind::LlmResponse, "openai:gpt-4o-2024-08-06",
                     "Grüße aus Zürich — naïve café ☕ 🙂 日本語テキスト.", std::nullopt, TokenUsage{31, 14}}},
        FixtureCase{"openai_tool.sse", LlmProvider::OpenAi,
                    {EventKind::LlmToolCall, "openai:gpt-4.1-mini", "Let me look at the key file.", "Bash",
                     TokenUsage{220, 41}}},
        FixtureCase{"anthropic_tool.sse", LlmProvider::Anthropic,
                    {EventKind::LlmToolCall, "anthropic:claude-sonnet-4-5-20250929",
                     "I'll read the file — it’s short.{\"file_path\": \"/home/u/project/README.md\"}", "Read",
                     TokenUsage{1482, 87}}},
        FixtureCase{"gemini.sse", LlmProvider::Google,
                    {EventKind::LlmToolCall, "google:gemini-2.5-pro", "Voilà les fichiers du dépôt : ",
                     "list_directory", TokenUsage{96, 23}}},
        FixtureCase{"cloudcode.sse", LlmProvider::Google,
                    {EventKind::LlmResponse, "google:gemini-2.5-flash", "Sure, done ✅", std::nullopt,
                     TokenUsage{5120, 4}}}),
    [](const auto& info) {
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

TEST(SseReassembler, OpenAiDeltasAndUsageGiveOneResponse) {
    const std::string data = sse_lines({
        R"({"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
        R"({"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lo"}}]})",
        R"({"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
        "[DONE]",
    });
    const auto ev = reassemble(LlmProvider::OpenAi, {data});
    ASSERT_TRUE(ev);
    EXPECT_EQ(outcome_of(*ev),
              (StreamOutcome{EventKind::LlmResponse, "openai:gpt-4o", "Hello", std::nullopt, TokenUsage{12, 3}}));
    EXPECT_EQ(ev->llm_context->model, "gpt-4o");
    EXPECT_EQ(ev->uid, 0u);
    EXPECT_TRUE(ev->allowed);
    EXPECT_FALSE(ev->reason);
    EXPECT_FALSE(ev->ppid);
}

TEST(SseReassembler, ModelsUsageAndTargets) {
    struct Case {
        const char* name;
        LlmProvider provider;
        std::vector<std::string> payloads;
        std::string target;
        std::optional<TokenUsage> usage;
    };
    const std::vector<Case> cases = {
        {"usage null resets the counts", LlmProvider::OpenAi,
         {R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", R"({"usage":null})"}, "openai", std::nullopt},
        {"negative and fractional counts are none", LlmProvider::OpenAi,
         {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})"}, "openai", std::nullopt},
        {"the first openai model stays", LlmProvider::OpenAi, {R"({"model":"a"})", R"({"model":"b"})"}, "openai:a",
         std::nullopt},
        {"local streams use the openai form", LlmProvider::Local,
         {R"({"model":"llama3","usage":{"prompt_tokens":1,"completion_tokens":0}})"}, "local:llama3",
         TokenUsage{1, 0}},
        {"message_start overwrites the model, even to none", LlmProvider::Anthropic,
         {R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":9}}})",
          R"({"type":"message_start","message":{"usage":{}}})"},
         "anthropic", std::nullopt},
        {"one count is enough for usage", LlmProvider::Anthropic,
         {R"({"type":"message_delta","usage":{"output_tokens":4}})"}, "anthropic", TokenUsage{std::nullopt, 4}},
        {"cloud code wraps the response", LlmProvider::Google,
         {R"({"response":{"modelVersion":"gemini-x","usageMetadata":{"promptTokenCount":3}}})"}, "google:gemini-x",
         TokenUsage{3, std::nullopt}},
        {"no model gives the bare provider", LlmProvider::Google, {R"({"candidates":[]})"}, "google", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string data = sse_lines(c.payloads);
        const auto ev = reassemble(c.provider, {data});
        ASSERT_TRUE(ev) << c.name;
        EXPECT_EQ(ev->target, c.target) << c.name;
        EXPECT_EQ(ev->llm_context->usage, c.usage) << c.name;
        EXPECT_EQ(ev->kind, EventKind::LlmResponse) << c.name;
        EXPECT_FALSE(ev->llm_context->response_text) << c.name;
    }
}

TEST(SseReassembler, GeminiThoughtPartsGiveNeitherTextNorTools) {
    const std::string data = sse_lines({
        R"({"candidates":[{"content":{"parts":[{"text":"secret plan","thought":true,"functionCall":{"name":"a"}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"signed","thoughtSignature":"x","functionCall":{"name":"b"}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"shown"}]}}]})",
    });
    const auto ev = reassemble(LlmProvider::Google, {data});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EventKind::LlmResponse);
    EXPECT_EQ(ev->llm_context->response_text, "shown");
    EXPECT_FALSE(ev->llm_context->tool_call);
}

TEST(SseReassembler, TheFirstToolCallNamesTheEvent) {
    const std::string data = sse_lines({
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"Glob","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"Grep","arguments":"{}"}}]}}]})",
    });
    const auto ev = reassemble(LlmProvider::OpenAi, {data});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EventKind::LlmToolCall);
    EXPECT_EQ(ev->llm_context->tool_call, "Glob");
}

TEST(SseReassembler, TextKeepsItsLastBytesAtACharacterBoundary) {
    // 9,000 bytes of text (a piece may cross the limit): the event carries the last 8,192 bytes.
    std::string ascii;
    for (int i = 0; i < 9000; ++i) ascii.push_back(static_cast<char>('a' + i % 26));
    std::vector<std::string> payloads = {R"({"choices":[{"delta":{"content":")" + ascii.substr(0, 8000) + R"("}}]})",
                                         R"({"choices":[{"delta":{"content":")" + ascii.substr(8000) + R"("}}]})"};
    auto ev = reassemble(LlmProvider::OpenAi, {sse_lines(payloads)});
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->llm_context->response_text);
    EXPECT_TRUE(*ev->llm_context->response_text == ascii.substr(ascii.size() - 8192));

    // Text grows only while at most 8,191 bytes: a piece that crosses the limit is the last one.
    payloads = {R"({"choices":[{"delta":{"content":")" + std::string(8191, 'x') + R"("}}]})",
                R"({"choices":[{"delta":{"content":"yz"}}]})", R"({"choices":[{"delta":{"content":"never"}}]})"};
    ev = reassemble(LlmProvider::OpenAi, {sse_lines(payloads)});
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->llm_context->response_text == std::string(8191, 'x').substr(1) + "yz");

    // Three-byte characters: the cut at 8,192 bytes from the end falls inside one.
    std::string euro;
    for (int i = 0; i < 3000; ++i) euro += "€";
    payloads = {R"({"choices":[{"delta":{"content":")" + euro + R"("}}]})"};
    ev = reassemble(LlmProvider::OpenAi, {sse_lines(payloads)});
    ASSERT_TRUE(ev);
    const std::string& text = *ev->llm_context->response_text;
    EXPECT_EQ(text.size(), 8190u);
    EXPECT_TRUE(utf8::is_valid(text));
    EXPECT_TRUE(euro.ends_with(text));
}

TEST(SseReassembler, TheCapStopsReassemblyButKeepsWhatCameBefore) {
    log::Capture cap(true);
    SseReassembler r;
    r.start_stream("ssl-1-ab-5", LlmProvider::OpenAi);
    const std::string first = sse_lines({R"({"model":"gpt-4o","choices":[{"delta":{"content":"kept"}}]})"});
    r.feed_chunk("ssl-1-ab-5", first);
    // Blank lines to just under the cap, then a chunk that passes it.
    r.feed_chunk("ssl-1-ab-5", std::string(kStreamByteCap - first.size(), '\n'));
    const std::string late = sse_lines({R"({"choices":[{"delta":{"content":" lost"}}]})"});
    r.feed_chunk("ssl-1-ab-5", late);
    r.feed_chunk("ssl-1-ab-5", late);
    const auto warns = cap.find("SSE stream exceeded 1 MB buffer cap — stopping reassembly");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("conn_id"), "ssl-1-ab-5");
    EXPECT_EQ(*warns[0].field("bytes"), std::to_string(1048576 + late.size()));
    EXPECT_EQ(*warns[1].field("bytes"), std::to_string(1048576 + 2 * late.size()));
    const auto ev = r.finish_stream("ssl-1-ab-5", "agent", 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->llm_context->response_text, "kept");
    EXPECT_EQ(ev->target, "openai:gpt-4o");
}

TEST(SseReassembler, TheCapCountsAnUnfinishedLine) {
    log::Capture cap(true);
    SseReassembler r;
    r.start_stream("k", LlmProvider::OpenAi);
    // One line without its end, larger than the cap: never parsed, not kept.
    r.feed_chunk("k", R"(data: {"choices":[{"delta":{"content":")");
    r.feed_chunk("k", std::string(kStreamByteCap, 'a'));
    r.feed_chunk("k", "\"}}]}\n\n");
    EXPECT_EQ(cap.find("SSE stream exceeded 1 MB buffer cap — stopping reassembly").size(), 2u);
    const auto ev = r.finish_stream("k", "agent", 1);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->llm_context->response_text);
}

TEST(SseReassembler, LinesAndChunksThatDoNotCount) {
    const std::string good = R"({"choices":[{"delta":{"content":"ok"}}]})";
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    const std::string data = "event: message\n: a comment\ndata:" + good + "\ndata: not json\ndata: " + deep +
                             "\ndata: [DONE]\ndata: " + good + "\r\n";
    const auto ev = reassemble(LlmProvider::OpenAi, {data});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->llm_context->response_text, "ok");
}

TEST(SseReassembler, AChunkThatIsNotUtf8IsLeftOutWithItsLine) {
    SseReassembler r;
    r.start_stream("k", LlmProvider::OpenAi);
    r.feed_chunk("k", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"delta\":");
    r.feed_chunk("k", "{\"content\":\"\xFF\"}}]}\n\nda");  // not UTF-8: the line it falls in is lost
    r.feed_chunk("k", "ta: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
    r.feed_chunk("k", "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n");
    const auto ev = r.finish_stream("k", "agent", 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->llm_context->response_text, "ab");

    // A character split between two chunks is not a fault.
    const std::string data = sse_lines({R"({"choices":[{"delta":{"content":"😀"}}]})"});
    const size_t at = data.find("😀") + 2;
    const auto split = reassemble(LlmProvider::OpenAi, {std::string_view(data).substr(0, at), std::string_view(data).substr(at)});
    ASSERT_TRUE(split);
    EXPECT_EQ(split->llm_context->response_text, "😀");
}

TEST(SseReassembler, FinishAppliesAnUnfinishedLastLine) {
    SseReassembler r;
    r.start_stream("k", LlmProvider::Anthropic);
    r.feed_chunk("k", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"tail"}})");
    const auto ev = r.finish_stream("k", "agent", 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->llm_context->response_text, "tail");
}

TEST(SseReassembler, StreamsAreKeyedAndRestartable) {
    SseReassembler r;
    SseReassembler copy = r;  // shares the streams
    r.feed_chunk("none", "data: {}\n");
    EXPECT_FALSE(r.finish_stream("none", "agent", 1));
    r.start_stream("a", LlmProvider::OpenAi);
    copy.feed_chunk("a", sse_lines({R"({"choices":[{"delta":{"content":"old"}}]})"}));
    r.start_stream("a", LlmProvider::Anthropic);  // discards the first stream
    EXPECT_EQ(copy.stream_count(), 1u);
    const auto ev = copy.finish_stream("a", "agent", 7);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "anthropic");
    EXPECT_FALSE(ev->llm_context->response_text);
    EXPECT_EQ(r.stream_count(), 0u);
    EXPECT_FALSE(r.finish_stream("a", "agent", 7));
}

TEST(SseReassembler, HandlesFedFromSeveralThreadsShareOneMap) {
    const std::string data = read_sse_fixture("anthropic_tool.sse");
    log::Capture cap(true);
    const StreamOutcome whole = outcome_of(*reassemble(LlmProvider::Anthropic, {data}));
    SseReassembler r;
    std::vector<std::thread> feeders;
    std::vector<std::optional<SecurityEvent>> events(4);
    for (int t = 0; t < 4; ++t) {
        feeders.emplace_back([copy = r, &data, &events, t]() mutable {
            const std::string key = "conn-" + std::to_string(t);
            copy.start_stream(key, LlmProvider::Anthropic);
            for (auto piece : pieces_of(data, 7 + t)) copy.feed_chunk(key, piece);
            events[t] = copy.finish_stream(key, "agent", static_cast<uint32_t>(t));
        });
    }
    for (auto& f : feeders) f.join();
    for (const auto& ev : events) {
        ASSERT_TRUE(ev);
        EXPECT_EQ(outcome_of(*ev), whole);
    }
    EXPECT_EQ(r.stream_count(), 0u);
}

TEST(SseReassembler, AViolationAtTheEndOfAToolCallIsLogged) {
    log::Capture cap(true);
    const std::string data = read_sse_fixture("openai_tool.sse");
    ASSERT_TRUE(reassemble(LlmProvider::OpenAi, {data}));
    const auto warns = cap.find("SSE tool call touches a sensitive file");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("tool"), "Bash");
    EXPECT_EQ(*warns[0].field("reason"), "Shell command targets sensitive file: matched pattern 'id_rsa'");

    cap.clear();
    ASSERT_TRUE(reassemble(LlmProvider::Anthropic, {read_sse_fixture("anthropic_tool.sse")}));
    EXPECT_TRUE(cap.find("SSE tool call touches a sensitive file").empty());

    // The Anthropic form: a block stop ends the tool call.
    cap.clear();
    const std::string anthropic = sse_lines({
        R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Write"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"/home/u/.aws/"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"credentials\"}"}})",
        R"({"type":"content_block_stop"})",
    });
    ASSERT_TRUE(reassemble(LlmProvider::Anthropic, {anthropic}));
    const auto more = cap.find("SSE tool call touches a sensitive file");
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(*more[0].field("tool"), "Write");
    EXPECT_EQ(*more[0].field("reason"), "Sensitive file access blocked: matched pattern '.aws/credentials'");
}

// Fixture bytes with stray bytes dropped in, fed in random pieces to every parser: no fault, and
// whatever text comes out is valid UTF-8.
TEST(SseReassembler, DamagedStreamsNeverFault) {
    log::Capture cap(true);
    std::string all;
    for (const char* f : {"openai_text.sse", "openai_tool.sse", "anthropic_tool.sse", "gemini.sse", "cloudcode.sse"})
        all += read_sse_fixture(f);
    const std::string junk[] = {"\xFF", "\xE2\x82", "\n", "\r", "data: ", "{", "\"", "[[[[", "\xF0\x9F\x98"};
    std::mt19937 rng(34);
    for (int round = 0; round < 200; ++round) {
        std::string data = all;
        for (int k = 0; k < 20; ++k) data.insert(rng() % data.size(), junk[rng() % std::size(junk)]);
        const auto provider = static_cast<LlmProvider>(rng() % 4);
        SseReassembler r;
        r.start_stream("k", provider);
        for (size_t pos = 0; pos < data.size();) {
            const size_t len = 1 + rng() % 300;
            r.feed_chunk("k", std::string_view(data).substr(pos, len));
            pos += len;
        }
        const auto ev = r.finish_stream("k", "agent", 1);
        ASSERT_TRUE(ev);
        if (ev->llm_context->response_text) {
            EXPECT_TRUE(utf8::is_valid(*ev->llm_context->response_text));
        }
        EXPECT_TRUE(utf8::is_valid(ev->target));
    }
}

TEST(SseFunctions, DetectLlmProvider) {
    struct Case {
        const char* host;
        const char* path;
        std::optional<LlmProvider> want;
    };
    const Case cases[] = {
        {"api.openai.com", "/v1/chat/completions", LlmProvider::OpenAi},
        {"API.OpenAI.com:443", "/v1/completions", LlmProvider::OpenAi},
        {"myres.openai.azure.com", "/openai/deployments/x/chat/completions", LlmProvider::OpenAi},
        {"api.openai.com", "/v1/models", std::nullopt},
        {"api.anthropic.com", "/v1/messages", LlmProvider::Anthropic},
        {"api.anthropic.com", "/v1/complete", std::nullopt},
        {"generativelanguage.googleapis.com", "/v1beta/models/gemini-2.5-pro:streamGenerateContent", LlmProvider::Google},
        {"us-central1-aiplatform.googleapis.com", "/v1/x:generateContent", LlmProvider::Google},
        {"cloudcode-pa.googleapis.com", "/v1internal:countTokens", LlmProvider::Google},
        {"generativelanguage.googleapis.com", "/v1beta/models/x:generatecontent", std::nullopt},
        {"localhost:11434", "/api/chat", LlmProvider::Local},
        {"127.0.0.1:11434", "/api/chat", LlmProvider::Local},
        {"localhost:8080", "/v1/chat/completions", std::nullopt},
        {"example.com", "/api/chat", std::nullopt},
        // A host that fits an earlier rule but not its path goes on to the later rules.
        {"api.openai.com.localhost", "/api/chat", LlmProvider::Local},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_llm_provider(c.host, c.path), c.want) << c.host << c.path;
    EXPECT_EQ(provider_name(LlmProvider::OpenAi), "openai");
    EXPECT_EQ(provider_name(LlmProvider::Anthropic), "anthropic");
    EXPECT_EQ(provider_name(LlmProvider::Google), "google");
    EXPECT_EQ(provider_name(LlmProvider::Local), "local");
}

TEST(SseFunctions, IsSseResponse) {
    EXPECT_TRUE(is_sse_response("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n\r\n"));
    EXPECT_TRUE(is_sse_response("HTTP/1.1 200 OK\r\ncontent-type:TEXT/EVENT-STREAM\r\n\r\n"));
    EXPECT_FALSE(is_sse_response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"));
    EXPECT_FALSE(is_sse_response("HTTP/1.1 200 OK\r\nContent-Type:  text/event-stream\r\n\r\n"));
    EXPECT_FALSE(is_sse_response("HTTP/1.1 200 OK\r\nX: \xFF\r\nContent-Type: text/event-stream\r\n\r\n"));
}

TEST(SseFunctions, IsSensitiveTargetTakesTheFirstPatternInOrder) {
    EXPECT_EQ(is_sensitive_target("/home/u/.ssh/ID_RSA.pub"), "id_rsa");
    EXPECT_EQ(is_sensitive_target("/home/u/.ssh/known_hosts"), ".ssh/");
    EXPECT_EQ(is_sensitive_target("~/.aws/credentials"), ".aws/credentials");
    EXPECT_EQ(is_sensitive_target("my-secret-token"), "secret");
    EXPECT_EQ(is_sensitive_target("/etc/shadow"), "shadow");
    EXPECT_EQ(is_sensitive_target("~/.docker/config.json"), ".docker/config");
    EXPECT_FALSE(is_sensitive_target("/home/u/project/README.md"));
}

TEST(SseFunctions, CheckToolCallPolicy) {
    struct Case {
        const char* tool;
        std::string args;
        std::optional<ToolCallViolation> want;
    };
    const std::string long_cmd = "cat ~/.ssh/id_rsa " + std::string(300, 'x');
    std::string wide_cmd = "cat ~/.env ";
    for (int i = 0; i < 250; ++i) wide_cmd += "é";
    std::string wide_200 = "cat ~/.env ";
    for (int i = 0; i < 189; ++i) wide_200 += "é";
    const Case cases[] = {
        {"Bash", R"({"command": "cat ~/.ssh/id_rsa"})",
         ToolCallViolation{"Bash", "cat ~/.ssh/id_rsa", "Shell command targets sensitive file: matched pattern 'id_rsa'"}},
        {"Read", R"({"file_path": "/home/u/project/README.md"})", std::nullopt},
        {"search", R"({"path": "/home/u/.ssh/id_rsa"})", std::nullopt},
        {"Read", "open /home/u/.env",
         ToolCallViolation{"Read", "open /home/u/.env", "Sensitive file access blocked: matched pattern '.env'"}},
        {"READ_FILE", R"({"filename": "x", "path": "/etc/passwd"})",
         ToolCallViolation{"READ_FILE", "/etc/passwd", "Sensitive file access blocked: matched pattern 'passwd'"}},
        {"myFileTool", R"({"file": "C:\\Users\\u\\.npmrc"})",
         ToolCallViolation{"myFileTool", "C:\\Users\\u\\.npmrc", "Sensitive file access blocked: matched pattern '.npmrc'"}},
        {"terminal", R"({"cmd": ")" + long_cmd + R"("})",
         ToolCallViolation{"terminal", long_cmd.substr(0, 200), "Shell command targets sensitive file: matched pattern 'id_rsa'"}},
        {"shell", R"({"input": ")" + wide_cmd + R"("})",
         ToolCallViolation{"shell", wide_200, "Shell command targets sensitive file: matched pattern '.env'"}},
        // No member matched: the whole text counts when it holds a path separator.
        {"Bash", R"({"command": "ls", "note": "see ~/.netrc"})",
         ToolCallViolation{"Bash", R"({"command": "ls", "note": "see ~/.netrc"})",
                           "Sensitive file access blocked: matched pattern '.netrc'"}},
        {"Bash", R"({"command": "echo token"})",
         ToolCallViolation{"Bash", "echo token", "Shell command targets sensitive file: matched pattern 'token'"}},
        {"Bash", R"({"command": "ls", "note": "token"})", std::nullopt},
        {"Bash", "print token", std::nullopt},
        {"Edit", R"({"file_path": 5, "path": "/x/.pypirc"})",
         ToolCallViolation{"Edit", "/x/.pypirc", "Sensitive file access blocked: matched pattern '.pypirc'"}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_tool_call_policy(c.tool, c.args), c.want) << c.tool << " " << c.args;
}

}  // namespace
}  // namespace hv::sse
