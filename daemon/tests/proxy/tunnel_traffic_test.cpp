// Both directions of one tunnel without sockets: rewrite, framing, numbering and capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async.hpp"
#include "support/event_probe.hpp"
#include "proxy/tunnel_traffic.hpp"

namespace fp = hv::forward_proxy;
using hv::SecurityEvent;

namespace {


const std::string kBody = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";

std::string chat_request(std::string_view extra_headers) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com.test\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

TEST(TunnelTraffic, LanguageModelExchange) {
    hv::test::EventProbe ev;
    fp::TunnelTraffic t("api.openai.com.test", 4242, ev.sender());
    auto up = t.from_agent(chat_request("Accept-Encoding: gzip, br\r\n"));
    EXPECT_EQ(up.forward, chat_request("Accept-Encoding: identity\r\n"));
    t.captured_request(std::move(up));
    auto req_events = ev.drain();
    ASSERT_EQ(req_events.size(), 1u);
    EXPECT_EQ(req_events[0].target, "openai:gpt-x");
    ASSERT_TRUE(req_events[0].llm_context);
    EXPECT_EQ(req_events[0].llm_context->response_text, "[user] hello");

    const std::string sse = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                              std::to_string(sse.size()) + "\r\n\r\n" + sse;
    std::string to_agent;
    for (std::size_t i = 0; i < reply.size(); i += 16) {
        auto down = t.from_upstream(std::string_view(reply).substr(i, 16));
        to_agent += down.forward;
        t.captured_response(std::move(down));
    }
    EXPECT_EQ(to_agent, reply);
    EXPECT_EQ(t.responses(), 1u);
    auto resp_events = ev.drain();
    ASSERT_EQ(resp_events.size(), 1u);
    ASSERT_TRUE(resp_events[0].llm_context);
    EXPECT_EQ(resp_events[0].llm_context->response_text, "hi");
}

TEST(TunnelTraffic, HeadAndInterimRepliesDoNotEndCapture) {
    hv::test::EventProbe ev;
    fp::TunnelTraffic t("api.openai.com.test", 1, ev.sender());
    t.captured_request(t.from_agent("HEAD /v1/models HTTP/1.1\r\nHost: a\r\n\r\n"));
    t.captured_request(t.from_agent(chat_request("Expect: 100-continue\r\n")));
    ev.drain();
    const std::string body = R"({"model":"gpt-x","choices":[{"message":{"content":"ok"}}]})";
    const std::string replies = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"
                                "HTTP/1.1 100 Continue\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto down = t.from_upstream(replies);
    EXPECT_EQ(down.forward, replies);
    t.captured_response(std::move(down));
    EXPECT_EQ(t.responses(), 2u);
}

TEST(TunnelTraffic, OtherHostsAreRelayedUntouched) {
    hv::test::EventProbe ev;
    fp::TunnelTraffic t("example.com", 1, ev.sender());
    const std::string req = chat_request("Accept-Encoding: gzip\r\n");
    auto up = t.from_agent(req);
    EXPECT_EQ(up.forward, req);
    t.captured_request(std::move(up));
    auto down = t.from_upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(down.forward, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    t.captured_response(std::move(down));
    EXPECT_EQ(t.responses(), 0u);
    EXPECT_TRUE(ev.drain().empty());
}

}  // namespace

TEST(TunnelTraffic, ReferencedBytesAreTheBytesFed) {
    for (const char* host : {"api.openai.com.test", "example.test"}) {
        SCOPED_TRACE(host);
        hv::test::EventProbe ev;
        fp::TunnelTraffic t(host, 4242, ev.sender());
        const std::string req = chat_request("");
        auto up = t.from_agent(req, true);
        EXPECT_EQ(up.forward_bytes(req), req);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        auto head = t.from_upstream(reply, true);
        EXPECT_EQ(head.forward_bytes(reply), reply);
        const std::string body = "done";
        auto rest = t.from_upstream(body, true);
        EXPECT_TRUE(rest.forward_is_input);
        EXPECT_TRUE(rest.forward.empty());
        EXPECT_EQ(rest.forward_bytes(body), body);
    }
}
