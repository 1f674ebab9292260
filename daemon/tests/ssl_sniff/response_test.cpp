// The response side of the TLS capture: reply heads, event streams in every encoding split
// into records at every offset, end markers, and plain JSON answers.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "proxy/sse.hpp"
#include "ssl_sniff/response.hpp"
#include "support/compress.hpp"

namespace hv::ssl_sniff {
namespace {

using test::Compression;
using Clock = ConnectionTable::Clock;

constexpr uint32_t kResponsePid = 4242;
constexpr std::string_view kConnId = "ssl-4242-55aa10-1";

std::string read_stream_fixture(const std::string& name) {
    std::ifstream in(std::string(HV_SOURCE_DIR) + "/daemon/tests/proxy/fixtures/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The events of a stream fixture, each with its blank line.
std::vector<std::string> split_events(const std::string& data) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < data.size();) {
        size_t end = data.find("\n\n", pos);
        end = end == std::string::npos ? data.size() : end + 2;
        out.push_back(data.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// The parts of a stream's event that reassembly decides.
struct Outcome {
    EventKind kind;
    std::string target;
    std::optional<std::string> text;
    std::optional<std::string> tool;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const SecurityEvent& ev) {
    return {ev.kind, ev.target, ev.llm_context->response_text, ev.llm_context->tool_call};
}

class ResponseTest : public ::testing::Test {
protected:
    ConnectionTable table;
    sse::SseReassembler reassembler;
    const ConnectionKey key{kResponsePid, 0x55aa10};
    Clock::time_point t0 = Clock::now();

    void open(sse::LlmProvider provider) {
        open_exchange(table, key, "claude", kResponsePid, std::string(kConnId), provider, "api.anthropic.com:/v1/messages", t0);
        reassembler.start_stream(kConnId, provider);
    }

    std::vector<SecurityEvent> read(std::string_view data, Clock::duration after = {}) {
        return process_response_fragment(table, reassembler, key, {kResponsePid, "claude", data}, t0 + after);
    }

    // Drops the connection and its stream, for the next run of a loop.
    void TearDownExchange() {
        table.erase(key);
        reassembler.finish_stream(kConnId, "claude", kResponsePid);
    }

    ConnectionBuffer entry() {
        return *table.with_entry(key, [](ConnectionBuffer& b) { return b; });
    }
};

constexpr std::string_view kSseHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nset-cookie: session=abcdef0123456789abcdef\r\n";

std::string stream_head(std::string_view encoding, bool chunked) {
    std::string head(kSseHead);
    if (!encoding.empty()) head += "Content-Encoding: " + std::string(encoding) + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    return head + "\r\n";
}

struct StreamCase {
    const char* name;
    const char* header;  // content-encoding value, "" for none
    const char* debug_name;
    Compression compression;
    bool compressed;
};

class StreamSplitTest : public ResponseTest, public ::testing::WithParamInterface<StreamCase> {};

// An Anthropic stream (text, tool_use "Read", message_stop), its body cut into two records at
// every offset: one llm_tool_call each time, the same text, the stream closed.
TEST_P(StreamSplitTest, EveryCutGivesTheSameEvent) {
    const auto& c = GetParam();
    const std::string fixture = read_stream_fixture("anthropic_tool.sse");
    const auto events = split_events(fixture);
    const auto pieces = c.compressed ? test::compress_flushed(events, c.compression, {.name = "stream.txt", .extra = "hv"})
                                     : events;
    const std::string head = stream_head(c.header, true);
    const std::string body = test::chunked(pieces);

    sse::SseReassembler reference;
    reference.start_stream("ref", sse::LlmProvider::Anthropic);
    reference.feed_chunk("ref", fixture);
    const Outcome want = outcome_of(*reference.finish_stream("ref", "claude", kResponsePid));
    ASSERT_EQ(want.tool, "Read");

    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        TearDownExchange();
        log::Capture cap(true);
        open(sse::LlmProvider::Anthropic);
        auto got = read(head + body.substr(0, cut));
        auto more = read(body.substr(cut), std::chrono::seconds(1));
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].id.starts_with("llm-4242-")) << got[0].id;
        EXPECT_EQ(outcome_of(got[0]), want);
        EXPECT_FALSE(entry().stream_active);

        const auto heads = cap.find("Response headers parsed");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(*heads[0].field("sse"), "true");
        EXPECT_EQ(*heads[0].field("encoding"), c.debug_name);
        EXPECT_EQ(cap.find("Initial SSE body decompressed").size(), c.compressed ? 1u : 0u);
        const auto done = cap.find("LLM response captured via SSL uprobe");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(*done[0].field("has_tool_call"), "true");
        if (cut == body.size()) {
            // Masked headers in the log.
            const std::string& headers = *heads[0].field("headers");
            EXPECT_EQ(headers.find("abcdef0123456789abcdef"), std::string::npos) << headers;
            EXPECT_NE(headers.find("set-cookie: sess"), std::string::npos) << headers;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, StreamSplitTest,
                         ::testing::Values(StreamCase{"gzip", "gzip", "Gzip", Compression::Gzip, true},
                                           StreamCase{"deflate", "deflate", "Deflate", Compression::RawDeflate, true},
                                           StreamCase{"brotli", "br", "Brotli", Compression::Brotli, true},
                                           StreamCase{"chunked", "", "None", Compression::Gzip, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unframed, unencoded stream: a cut through the end marker leaves the stream open, and the
// next request's finish gives the same event.
TEST_F(ResponseTest, ACutThroughTheEndMarkerLeavesTheStreamOpen) {
    const std::string fixture = read_stream_fixture("anthropic_tool.sse");
    const std::string head = stream_head("", false);
    const size_t marker = fixture.rfind(R"("type":"message_stop")");
    ASSERT_NE(marker, std::string::npos);
    log::Capture cap(true);
    size_t open_runs = 0;
    std::optional<Outcome> first;
    for (size_t cut = marker - 2; cut <= marker + 24; ++cut) {
        SCOPED_TRACE(cut);
        TearDownExchange();
        open(sse::LlmProvider::Anthropic);
        auto got = read(head + fixture.substr(0, cut));
        auto more = read(fixture.substr(cut));
        got.insert(got.end(), more.begin(), more.end());
        std::optional<SecurityEvent> ev;
        if (got.empty()) {
            ++open_runs;
            EXPECT_TRUE(entry().stream_active);
            ev = reassembler.finish_stream(kConnId, "claude", kResponsePid);  // as the next request does
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_FALSE(entry().stream_active);
            ev = got[0];
        }
        ASSERT_TRUE(ev);
        if (!first) first = outcome_of(*ev);
        EXPECT_EQ(outcome_of(*ev), *first);
    }
    EXPECT_EQ(open_runs, 20u);  // the cuts inside the 21-byte marker
    EXPECT_EQ(first->tool, "Read");
}

TEST_F(ResponseTest, OpenAiAndGeminiStreamsEndAtTheirMarkers) {
    struct Case {
        const char* file;
        sse::LlmProvider provider;
        const char* encoding;
        Compression compression;
    };
    const Case cases[] = {
        {"openai_tool.sse", sse::LlmProvider::OpenAi, "gzip", Compression::Gzip},
        {"openai_text.sse", sse::LlmProvider::OpenAi, "br", Compression::Brotli},
        {"gemini.sse", sse::LlmProvider::Google, "deflate", Compression::RawDeflate},
    };
    log::Capture cap(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TearDownExchange();
        open(c.provider);
        const auto events = split_events(read_stream_fixture(c.file));
        const std::string body = test::chunked(test::compress_flushed(events, c.compression));
        auto got = read(stream_head(c.encoding, true));
        EXPECT_TRUE(got.empty());
        for (size_t i = 0; i < body.size(); i += 100) {
            auto more = read(body.substr(i, 100));
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(entry().stream_active);
        // A second marker queues nothing: the stream is gone.
        EXPECT_FALSE(feed_sse_chunk(table, reassembler, key, kConnId, "claude", kResponsePid, "data: [DONE]\n\n"));
    }
    EXPECT_FALSE(cap.find("Decompressed SSE data").empty());
}

constexpr std::string_view kOpenAiAnswer =
    R"({"model":"m","choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

std::string plain_head(std::string_view extra) {
    return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ResponseTest, PlainAnswerTogetherOrInPieces) {
    const std::string length = "content-length: " + std::to_string(kOpenAiAnswer.size()) + "\r\n";
    const std::string gz = test::compress_whole(kOpenAiAnswer, Compression::Gzip);
    const std::string gz_chunked = test::chunked({gz.substr(0, gz.size())});
    struct Case {
        const char* name;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"together", {plain_head(length) + std::string(kOpenAiAnswer)}},
        {"head then body", {plain_head(length), std::string(kOpenAiAnswer)}},
        {"bytes past the length", {plain_head(length) + std::string(kOpenAiAnswer) + "HTTP/1.1 100"}},
        {"body over two", {plain_head(length) + std::string(kOpenAiAnswer.substr(0, 9)), std::string(kOpenAiAnswer.substr(9))}},
        {"no length", {plain_head(""), std::string(kOpenAiAnswer.substr(0, 30)), std::string(kOpenAiAnswer.substr(30))}},
        {"gzip", {plain_head("content-encoding: gzip\r\ncontent-length: " + std::to_string(gz.size()) + "\r\n") +
                      gz.substr(0, 10),
                  gz.substr(10)}},
        {"gzip chunked", {plain_head("content-encoding: gzip\r\ntransfer-encoding: chunked\r\n"), gz_chunked}},
        {"chunked", {plain_head("transfer-encoding: chunked\r\n"),
                     test::chunked({std::string(kOpenAiAnswer.substr(0, 20)), std::string(kOpenAiAnswer.substr(20))})}},
    };
    log::Capture cap(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownExchange();
        cap.clear();
        open(sse::LlmProvider::OpenAi);
        std::vector<SecurityEvent> got;
        for (const auto& r : c.records) {
            auto more = read(r);
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(read("trailing bytes").empty());
        const SecurityEvent& ev = got[0];
        EXPECT_TRUE(ev.id.starts_with("ssl-llm-4242-")) << ev.id;
        EXPECT_EQ(ev.kind, EventKind::LlmResponse);
        EXPECT_EQ(ev.target, "openai:m");
        EXPECT_EQ(ev.process, "claude");
        EXPECT_TRUE(ev.allowed);
        ASSERT_TRUE(ev.llm_context);
        EXPECT_EQ(ev.llm_context->provider, "openai");
        EXPECT_EQ(ev.llm_context->response_text, "Hi");
        EXPECT_EQ(ev.llm_context->usage, (TokenUsage{5, 2}));
        // The stream stays open; it is finished later, without text.
        EXPECT_TRUE(entry().stream_active);
        const auto logs = cap.find("Non-streaming LLM response captured via SSL uprobe");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(*logs[0].field("provider"), "openai");
        EXPECT_EQ(*logs[0].field("has_tool"), "false");
    }
}

TEST(TryParseJsonResponse, Shapes) {
    log::Capture cap(true);
    const auto anthropic = try_parse_json_response(
        R"(  {"model":"claude-x","type":"message","content":[{"type":"text","text":"ok"},{"type":"tool_use","name":"bash"}],
            "usage":{"input_tokens":3,"prompt_tokens":9,"output_tokens":4}}
        )",
        7, "agent");
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->kind, EventKind::LlmToolCall);
    EXPECT_EQ(anthropic->target, "anthropic:claude-x");
    EXPECT_EQ(anthropic->llm_context->response_text, "ok");
    EXPECT_EQ(anthropic->llm_context->tool_call, "bash");
    EXPECT_EQ(anthropic->llm_context->usage, (TokenUsage{3, 4}));

    const auto tool = try_parse_json_response(
        R"({"model":"g","choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"Read"}}]}}],
            "usage":{"prompt_tokens":-1}})",
        7, "agent");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->kind, EventKind::LlmToolCall);
    EXPECT_EQ(tool->llm_context->response_text, std::nullopt);
    EXPECT_EQ(tool->llm_context->tool_call, "Read");
    EXPECT_EQ(tool->llm_context->usage, std::nullopt);

    // Keys in the answer are stored masked.
    const auto keyed = try_parse_json_response(
        R"({"model":"g","choices":[{"message":{"content":"use ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"}}]})", 7, "agent");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->llm_context->response_text, "use ghp_****");

    for (std::string_view no : {R"({"choices":[]})", R"({"model":5,"choices":[]})",
                                R"({"model":"m","type":"error","content":[]})", R"({"model":"m"})", "not json",
                                R"({"model":"m","choices":[)"})
        EXPECT_FALSE(try_parse_json_response(no, 7, "agent")) << no;
    EXPECT_TRUE(try_parse_json_response(R"({"model":"m","choices":{}})", 7, "agent"));
}

TEST_F(ResponseTest, IgnoredAndOddReplies) {
    log::Capture cap(true);
    // No exchange, or one already ended: nothing happens.
    EXPECT_TRUE(read("HTTP/1.1 200 OK\r\n\r\n{}").empty());
    open(sse::LlmProvider::OpenAi);
    table.with_entry(key, [](ConnectionBuffer& b) { b.stream_active = false; });
    EXPECT_TRUE(read("HTTP/1.1 200 OK\r\n\r\n" + std::string(kOpenAiAnswer)).empty());
    EXPECT_TRUE(entry().response_head.empty());

    // Headers over two fragments: the body part of the second is the start of the body.
    TearDownExchange();
    open(sse::LlmProvider::OpenAi);
    EXPECT_TRUE(read("HTTP/1.1 200 OK\r\ncontent-type: text/event-").empty());
    EXPECT_FALSE(entry().headers_done);
    EXPECT_TRUE(read("stream\r\n\r\ndata: {\"model\":\"m\"}\n\n").empty());
    EXPECT_TRUE(entry().headers_done);
    EXPECT_TRUE(entry().is_sse);
    const auto feeds = cap.find("SSE feed");
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_EQ(*feeds[0].field("len"), "21");

    // A header block that is not UTF-8 is shown as such (and is no event stream).
    TearDownExchange();
    cap.clear();
    open(sse::LlmProvider::OpenAi);
    EXPECT_TRUE(read("HTTP/1.1 200 OK\r\nx-bin: \xFF\r\ncontent-type: text/event-stream\r\n\r\n").empty());
    const auto heads = cap.find("Response headers parsed");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(*heads[0].field("headers"), "<binary headers>");
    EXPECT_EQ(*heads[0].field("encoding"), "None");
    EXPECT_EQ(*heads[0].field("sse"), "false");

    // A head that never ends within 32 KiB plus one fragment is never recognised.
    TearDownExchange();
    open(sse::LlmProvider::OpenAi);
    const std::string filler(16'000, 'h');
    for (int i = 0; i < 4; ++i) read(filler);
    EXPECT_EQ(entry().response_head.size(), 48'000u);
    read("\r\n\r\n" + std::string(kOpenAiAnswer));
    EXPECT_FALSE(entry().headers_done);
    EXPECT_EQ(entry().last_activity, t0);
}

}  // namespace
}  // namespace hv::ssl_sniff
