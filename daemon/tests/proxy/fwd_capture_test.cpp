// Prompt and response capture of the forward proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "proxy/framer.hpp"
#include "support/event_probe.hpp"
#include "support/key_pieces.hpp"
#include "support/log_records.hpp"
#include "proxy/capture.hpp"

namespace fp = hv::forward_proxy;
using hv::SecurityEvent;
using hv::sse::LlmProvider;

namespace {


const std::string kChatBody = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";

TEST(FwdCapturePrompt, JsonBodyGivesOneRequestEvent) {
    hv::test::EventProbe ev;
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com.test\r\nContent-Length: " +
                            std::to_string(kChatBody.size()) + "\r\n\r\n" + kChatBody;
    fp::capture_prompt(4242, "api.openai.com.test", "/v1/chat/completions", LlmProvider::OpenAi, req, ev.sender());
    auto got = ev.drain();
    ASSERT_EQ(got.size(), 1u);
    const SecurityEvent& e = got[0];
    EXPECT_TRUE(e.id.starts_with("fwdproxy-4242-")) << e.id;
    EXPECT_EQ(e.kind, hv::EventKind::LlmRequest);
    EXPECT_EQ(e.pid, 4242u);
    EXPECT_EQ(e.process, "agent");
    EXPECT_EQ(e.target, "openai:gpt-x");
    ASSERT_TRUE(e.llm_context);
    EXPECT_EQ(e.llm_context->provider, "openai");
    EXPECT_EQ(e.llm_context->response_text, "[user] hello");
}

// A request without a model is targeted at its host and path; a key in the query string is
// masked there, the rest of the path stays readable.
TEST(FwdCapturePrompt, KeyInTheQueryIsMaskedInTheTarget) {
    hv::test::EventProbe ev;
    const std::string key = "AIzaSyA-bcdefghijklmnopqrstuvwxyz0123456";
    const std::string path = "/v1beta/models/x:generateContent?alt=sse&key=" + key;
    const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})";
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: generativelanguage.googleapis.com\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    fp::capture_prompt(4242, "generativelanguage.googleapis.com", path, LlmProvider::Google, req, ev.sender());
    auto got = ev.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "generativelanguage.googleapis.com/v1beta/models/x:generateContent?alt=sse&key=****");
}

TEST(FwdCapturePrompt, NothingForUnusableBodies) {
    hv::test::EventProbe ev;
    for (std::string req : {std::string("POST /v1/chat/completions HTTP/1.1\r\n"),
                            std::string("POST / HTTP/1.1\r\n\r\n\xff\xfe"),
                            std::string("POST / HTTP/1.1\r\n\r\nnot json, no user turn")})
        fp::capture_prompt(1, "api.openai.com", "/v1/chat/completions", LlmProvider::OpenAi, req, ev.sender());
    EXPECT_TRUE(ev.drain().empty());
}

// Keys in a captured prompt and reply are stored masked.
TEST(FwdCapture, KeysInPromptAndReplyAreStoredMasked) {
    const std::string gh = "ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // "ghp_" and 36 letters
    hv::test::EventProbe ev;
    const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"push with )" + gh + R"("}]})";
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    fp::capture_prompt(9, "api.openai.com", "/v1/chat/completions", LlmProvider::OpenAi, req, ev.sender());
    // A reply longer than the event keeps, whose kept end begins inside the key.
    const std::string d1 = "data: {\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"" + std::string(8000, 'x') +
                           "\"}}]}\n\n";
    const std::string d2 = "data: {\"choices\":[{\"delta\":{\"content\":\"" + gh + " " + std::string(160, 'y') + "\"}}]}\n\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                             std::to_string(d1.size() + d2.size()) + "\r\n\r\n";
    fp::capture_response(head + d1 + d2, head.size(), false, LlmProvider::OpenAi, "fwd-9-1", 9, ev.sender());
    auto got = ev.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].llm_context->response_text, "[user] push with ghp_****");
    EXPECT_EQ(got[1].llm_context->response_text, std::string(8000, 'x') + "ghp_**** " + std::string(160, 'y'));
    for (const auto& e : got) EXPECT_EQ(e.to_json().find("abcdefghij"), std::string::npos);
}

TEST(FwdCaptureResponse, ChunkedSseGivesTheJoinedText) {
    hv::test::EventProbe ev;
    const std::string d1 = "data: {\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    const std::string d2 = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n";
    auto chunk = [](const std::string& s) {
        char n[16];
        std::snprintf(n, sizeof n, "%zx", s.size());
        return std::string(n) + "\r\n" + s + "\r\n";
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string resp = head + chunk(d1) + chunk(d2) + "0\r\n\r\n";
    fp::capture_response(resp, head.size(), true, LlmProvider::OpenAi, "fwd-7-1", 7, ev.sender());
    auto got = ev.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].id.starts_with("llm-7-")) << got[0].id;
    EXPECT_EQ(got[0].kind, hv::EventKind::LlmResponse);
    ASSERT_TRUE(got[0].llm_context);
    EXPECT_EQ(got[0].llm_context->response_text, "Hello");

    const std::string gz = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc";
    fp::capture_response(gz, gz.size() - 3, false, LlmProvider::OpenAi, "fwd-7-2", 7, ev.sender());
    EXPECT_TRUE(ev.drain().empty());
}


// A key placed at every offset around the cuts: the log's preview of the prompt (80 characters)
// and the capture copy's end (the head and 1 MiB of the body), as the framer keeps it. No event
// or log line shows more than 4 of its characters.
TEST(FwdCapturePrompt, AKeyAroundEveryCutShowsAtMostFourCharacters) {
    using hv::test::longest_key_piece;
    for (const auto& key : hv::test::cut_test_keys()) {
        const std::string before = R"({"model":"m","messages":[{"role":"user","content":")";
        // Around the preview: the prompt is "[user] " and the content.
        for (std::size_t at = 80 - key.size() - 2 - 7; at <= 80 + 2; ++at) {
            const std::string body = before + hv::test::text_with_key_at(key, at > 7 ? at - 7 : 0, 400) + R"("}]})";
            const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
            hv::test::EventProbe ev;
            hv::log::Capture logs(true);
            fp::capture_prompt(1, "api.openai.com", "/v1/chat/completions", LlmProvider::OpenAi, req, ev.sender());
            for (const auto& e : ev.drain()) EXPECT_LE(longest_key_piece(e.to_json(), key), 4u) << key << " at " << at;
            for (const auto& line : logs.records())
                EXPECT_LE(longest_key_piece(line.line, key), 4u) << key << " at " << at << ": " << line.line;
        }
        // Around the copy's end: the message as the framer keeps it, cut 1 MiB (and the slack)
        // into the body.
        const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\nContent-Length: 2000000\r\n\r\n";
        const std::size_t cut = fp::kCaptureBodyBytes;
        for (std::size_t at = cut - before.size() - key.size() - 2; at <= cut - before.size() + 2; ++at) {
            std::string body = before + hv::test::text_with_key_at(key, at, cut + 300) + R"("}]})";
            const std::string copy = head + body.substr(0, cut + fp::kCaptureSlackBytes);
            hv::test::EventProbe ev;
            hv::log::Capture logs(true);
            fp::capture_prompt(1, "api.openai.com", "/v1/chat/completions", LlmProvider::OpenAi, copy, ev.sender(), true);
            const auto events = ev.drain();
            ASSERT_EQ(events.size(), 1u) << "a prompt cut short is still captured";
            for (const auto& e : events) EXPECT_LE(longest_key_piece(e.to_json(), key), 4u) << key << " at " << at;
            for (const auto& line : logs.records())
                EXPECT_LE(longest_key_piece(line.line, key), 4u) << key << " at " << at;
        }
    }
}

}  // namespace
