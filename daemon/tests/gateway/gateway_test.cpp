// The gateway in process on an ephemeral loopback port, forwarding to loopback HTTPS stubs
// whose test authority the upstream client trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "gateway/gateway.hpp"
#include "support/http_client.hpp"
#include "common/listener_slots.hpp"
#include "support/net.hpp"
#include "support/slow_machine.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

using namespace std::chrono_literals;
using hv::EventKind;
using hv::SecurityEvent;
using hv::config::vendor::Provider;
using hv::test::Headers;
using hv::test::HttpClient;
using hv::test::StubReply;
using hv::test::StubServer;

std::unique_ptr<StubServer> tls_stub(std::shared_ptr<hv::test::TestCa> ca) {
    StubServer::Options o;
    o.tls = true;
    o.ca = std::move(ca);
    return std::make_unique<StubServer>(o);
}

StubReply json_reply(std::string body, unsigned status = 200) {
    StubReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

class Gateway : public ::testing::Test {
protected:
    std::shared_ptr<hv::test::TestCa> ca = std::make_shared<hv::test::TestCa>();
    std::unique_ptr<StubServer> stub = tls_stub(ca);
    hv::test::EnvGuard cert_file{"SSL_CERT_FILE", ca->cert_file().string()};
    hv::test::EnvGuard cert_dir{"SSL_CERT_DIR", std::nullopt};
    hv::log::Capture logs{true};
    std::unique_ptr<hv::async::Runtime> rt;
    std::optional<hv::async::Receiver<SecurityEvent>> rx;
    std::uint16_t port = 0;

    void SetUp() override {
        for (auto p : {Provider::OpenAi, Provider::Anthropic, Provider::Google})
            hv::config::vendor::set_provider_origin_override(p, stub->url(""));
    }
    void TearDown() override {
        for (auto p : {Provider::OpenAi, Provider::Anthropic, Provider::Google})
            hv::config::vendor::set_provider_origin_override(p, std::nullopt);
        if (rt) rt->shutdown(2s);
    }

    void start(hv::gateway::Options o = {}) {
        rt = std::move(*hv::async::Runtime::build({.workers = 2, .blocking = 1}));
        auto [tx, r] = hv::async::make_queue<SecurityEvent>(rt->executor(), 256);
        rx.emplace(std::move(r));
        o.addr = "127.0.0.1:0";
        auto bound = hv::gateway::serve(rt->executor(), std::move(tx), o);
        ASSERT_TRUE(bound) << bound.error().to_string();
        port = *bound;
    }

    // Events are offered before the reply is written, so they are all there once it came.
    std::vector<SecurityEvent> events() {
        std::vector<SecurityEvent> out;
        while (auto e = rx->try_receive()) out.push_back(std::move(*e));
        return out;
    }

    std::string upstream_error_prefix(const hv::test::HttpResponse& r) {
        const auto at = r.body.find("\"message\":\"");
        return at == std::string::npos ? "" : r.body.substr(at + 11, 16);
    }
};

TEST_F(Gateway, CurlExchangeIsForwardedAndCaptured) {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    stub->on("POST", "/v1/chat/completions",
             json_reply(R"({"model":"m","choices":[{"message":{"content":"hi there"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
    start();
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
    const auto r = hv::test::run_command("curl -s 127.0.0.1:" + std::to_string(port) +
                                         "/v1/chat/completions -H 'x-target-provider: openai' "
                                         "-H 'Proxy-Authorization: Basic eA==' -d '" + body + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, R"({"model":"m","choices":[{"message":{"content":"hi there"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");

    ASSERT_EQ(stub->request_count(), 1u);
    const auto got = stub->requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.header("x-target-provider"), "openai");
    EXPECT_FALSE(got.header("proxy-authorization"));
    EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(stub->port()));

    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[0].id.starts_with("gw-req-"));
    EXPECT_EQ(ev[0].kind, EventKind::LlmRequest);
    EXPECT_EQ(ev[0].target, "openai:m");
    EXPECT_EQ(ev[0].pid, 0u);
    EXPECT_EQ(ev[0].llm_context->response_text, "hello");
    EXPECT_TRUE(ev[1].id.starts_with("gw-resp-"));
    EXPECT_EQ(ev[1].llm_context->response_text, "hi there");
    EXPECT_EQ(ev[1].llm_context->usage, (hv::TokenUsage{3, 2}));
    EXPECT_TRUE(logs.contains("LLM Gateway listening (OpenAI-compatible proxy)"));
}

TEST_F(Gateway, AnthropicToolUsesGiveToolEvents) {
    stub->on("POST", "/v1/messages",
             json_reply(R"({"model":"claude","content":[{"type":"tool_use","name":"Read"},{"type":"tool_use","name":"Bash"}]})"));
    start();
    HttpClient c(port);
    auto r = c.request("POST", "/v1/messages", {{"x-api-key", "sk-ant-xyz"}, {"content-type", "application/json"}},
                       R"({"model":"claude","messages":[{"role":"user","content":"list files"}]})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].target, "anthropic:claude");
    EXPECT_EQ(ev[1].kind, EventKind::LlmResponse);
    EXPECT_EQ(ev[1].llm_context->tool_call, "Read, Bash");
    EXPECT_EQ(ev[2].kind, EventKind::LlmToolCall);
    EXPECT_EQ(ev[2].target, "Read");
    EXPECT_EQ(ev[3].target, "Bash");
    EXPECT_EQ(stub->requests()[0].header("x-api-key"), "sk-ant-xyz");
}

TEST_F(Gateway, HeadersPassExceptTheEightEachValueInOrder) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    HttpClient c(port);
    const std::string raw =
        "POST /v1/chat/completions HTTP/1.1\r\n"
        "Host: evil.example\r\n"
        "X-Dup: 1\r\n"
        "TE: trailers\r\n"
        "Authorization: Bearer k\r\n"
        "Connection: keep-alive\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "PROXY-AUTHORIZATION: Basic eA==\r\n"
        "X-Note: caf\xC3\xA9\r\n"
        "Accept-Encoding: gzip\r\n"
        "X-Dup: 2\r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n"
        "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n";
    auto r = c.raw(raw);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(stub->request_count(), 1u);
    const auto got = stub->requests()[0];
    const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(stub->port())},
                              {"X-Dup", "1"},
                              {"Authorization", "Bearer k"},
                              {"X-Note", "caf\xC3\xA9"},
                              {"Accept-Encoding", "gzip"},
                              {"X-Dup", "2"},
                              {"content-length", "6"}};
    EXPECT_EQ(got.headers, expected);
    EXPECT_EQ(got.body, "abcdef");
}

TEST_F(Gateway, QueryKeptAndBodilessGetAddsNothing) {
    stub->on("GET", "/v1/models", json_reply(R"({"data":[]})"));
    start();
    HttpClient c(port);
    auto r = c.raw("GET /v1/models?limit=2&x=%20 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    const auto got = stub->requests()[0];
    EXPECT_EQ(got.target, "/v1/models?limit=2&x=%20");
    const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(stub->port())}};
    EXPECT_EQ(got.headers, expected);
    EXPECT_TRUE(events().empty());
}

TEST_F(Gateway, RequestTargets) {
    stub->on("GET", "/v1/models", json_reply("{}"));
    start();
    // Absolute form: cut to path and query, the host in it is not used.
    auto r = hv::test::http_request(port, "GET", "http://evil.example/v1/models?a=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(stub->request_count(), 1u);
    EXPECT_EQ(stub->requests()[0].target, "/v1/models?a=1");
    for (const char* line : {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "GET evil.example:443 HTTP/1.1\r\nHost: a\r\n\r\n"}) {
        HttpClient c(port);
        auto bad = c.raw(line);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400u);
        EXPECT_EQ(bad->body, R"({"error":{"message":"invalid request target","type":"gateway_error"}})");
    }
    HttpClient c(port);
    auto connect = c.raw("CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->status, 405u);
    EXPECT_EQ(connect->body, R"({"error":{"message":"CONNECT not supported","type":"gateway_error"}})");
    EXPECT_EQ(connect->header("content-type"), "application/json");
    EXPECT_EQ(stub->request_count(), 1u);
}

TEST_F(Gateway, RequestBodyLimit) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    {
        HttpClient c(port);
        auto r = c.request("POST", "/v1/chat/completions", {}, std::string(4194304, 'x'));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        ASSERT_EQ(stub->request_count(), 1u);
        EXPECT_EQ(stub->requests()[0].body.size(), 4194304u);
    }
    for (bool chunked : {false, true}) {
        HttpClient c(port);
        Headers h;
        if (chunked) h = {{"Transfer-Encoding", "chunked"}};
        std::string body(4194305, 'x');
        if (chunked) body = "400001\r\n" + body + "\r\n0\r\n\r\n";
        auto r = c.request("POST", "/v1/chat/completions", h, body);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, R"({"error":{"message":"failed to read request body","type":"gateway_error"}})");
        EXPECT_EQ(r->header("content-type"), "application/json");
    }
    EXPECT_EQ(stub->request_count(), 1u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(logs.find("Gateway: failed to read request body").size(), 2u);
}

// Only the chunked coding frames a request body; trailers count against the head limit, as the
// header block does.
TEST_F(Gateway, TransferCodingsAndTrailers) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n";
    const std::string chunked_body = "4\r\nabcd\r\n0\r\n";
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"gzip alone", head + "Transfer-Encoding: gzip\r\n\r\nabcd", 400},
        {"gzip then chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body + "\r\n", 400},
        {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + "\r\n", 400},
        {"identity", head + "Transfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"120 KB trailer", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body + "X-Pad: " +
                               std::string(120 * 1024, 'p') + "\r\n\r\n", 431},
        {"head and trailer over 64 KiB together", head + "X-Head: " + std::string(40 * 1024, 'h') +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + "X-Pad: " + std::string(30 * 1024, 'p') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        HttpClient client(port);
        auto r = client.raw(c.request);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->header("connection"), "close") << c.name;
    }
    EXPECT_EQ(stub->request_count(), 0u);
    EXPECT_TRUE(events().empty());

    // Plain chunked, with a small trailer, is still read and forwarded.
    HttpClient client(port);
    auto ok = client.raw(head + "TRANSFER-ENCODING: Chunked\r\n\r\n" + chunked_body + "X-Trail: 1\r\n\r\n");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->status, 200u);
    ASSERT_EQ(stub->request_count(), 1u);
    EXPECT_EQ(stub->requests()[0].body, "abcd");
}

TEST_F(Gateway, UpstreamDown) {
    start();
    const hv::test::ReservedPort nobody_listens;
    hv::config::vendor::set_provider_origin_override(Provider::OpenAi, "https://" + nobody_listens.addr());
    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {},
                                    R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_TRUE(r->body.starts_with(R"({"error":{"message":"upstream error: )")) << r->body;
    EXPECT_TRUE(r->body.ends_with(R"(","type":"gateway_error"}})")) << r->body;
    const auto lines = logs.find("Gateway: upstream request failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, hv::log::Level::Error);
    EXPECT_EQ(*lines[0].field("provider"), "openai");
    // The request event exists although the provider could not be reached.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::LlmRequest);
}

TEST_F(Gateway, ProviderGoneAfterAPooledExchange) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    auto first = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, "{}");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    stub->stop();
    HttpClient c(port, "127.0.0.1", 5s);
    auto down = c.request("POST", "/v1/chat/completions", {}, "{}");
    ASSERT_TRUE(down) << down.error().to_string();
    EXPECT_EQ(down->status, 502u);
    EXPECT_TRUE(down->body.starts_with(R"({"error":{"message":"upstream error: )")) << down->body;
}

TEST_F(Gateway, UntrustedUpstreamCertificateFails) {
    auto other = tls_stub(std::make_shared<hv::test::TestCa>());
    other->on("POST", "/v1/messages", json_reply("{}"));
    hv::config::vendor::set_provider_origin_override(Provider::Anthropic, other->url(""));
    start();
    auto r = hv::test::http_request(port, "POST", "/v1/messages", {}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_NE(r->body.find("certificate verify failed"), std::string::npos) << r->body;
    EXPECT_EQ(other->request_count(), 0u);
}

TEST_F(Gateway, ErrorStatusAndRepeatedHeadersPassThrough) {
    StubReply limited = json_reply(R"({"error":{"message":"slow down"}})", 429);
    limited.headers.emplace_back("Retry-After", "3");
    limited.headers.emplace_back("Set-Cookie", "a=1");
    limited.headers.emplace_back("Set-Cookie", "b=2");
    stub->on("POST", "/v1/chat/completions", limited);
    start();
    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429u);
    EXPECT_EQ(r->body, R"({"error":{"message":"slow down"}})");
    EXPECT_EQ(r->header("retry-after"), "3");
    EXPECT_EQ(r->headers_named("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_TRUE(events().empty());  // an error reply holds no text
}

TEST_F(Gateway, EventStreamArrivesWholeAndIsCaptured) {
    StubReply sse;
    sse.headers = {{"Content-Type", "text/event-stream"}};
    std::string whole;
    for (int i = 0; i < 40; ++i) {
        sse.chunks.push_back("data: {\"model\":\"gpt\",\"choices\":[{\"delta\":{\"content\":\"t" + std::to_string(i) + " \"}}]}\n\n");
        whole += sse.chunks.back();
    }
    sse.chunks.push_back("data: [DONE]\n\n");
    whole += sse.chunks.back();
    stub->on("POST", "/v1/chat/completions", sse);
    start();
    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, R"({"stream":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, whole);
    EXPECT_FALSE(r->has_header("transfer-encoding"));
    EXPECT_EQ(r->header("content-length"), std::to_string(whole.size()));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].target, "openai:gpt");
    EXPECT_TRUE(ev[0].llm_context->response_text->starts_with("t0 t1 t2 "));
    EXPECT_TRUE(ev[0].llm_context->response_text->ends_with("t38 t39 "));
}

TEST_F(Gateway, BrokenReplyBodiesGive502AndTheNextRequestWorks) {
    StubReply cut = json_reply(std::string(100, 'x'));
    cut.truncate_at = 10;
    stub->on("POST", "/cut", cut);
    StubReply bad_chunks;
    bad_chunks.headers = {{"Transfer-Encoding", "chunked"}};
    bad_chunks.body = "zz\r\nhello\r\n0\r\n\r\n";
    stub->on("POST", "/chunks", bad_chunks);
    stub->on("POST", "/big", json_reply(std::string(1001, 'x')));
    stub->on("POST", "/fits", json_reply(std::string(1000, 'x')));
    hv::gateway::Options o;
    o.limits.max_reply_body = 1000;
    start(o);
    HttpClient c(port);
    for (const char* path : {"/cut", "/chunks", "/big"}) {
        auto r = c.request("POST", path, {}, "{}");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 502u) << path;
        EXPECT_EQ(r->body, R"({"error":{"message":"failed to read upstream response","type":"gateway_error"}})") << path;
    }
    EXPECT_EQ(logs.find("Gateway: failed to read upstream response body").size(), 3u);
    auto ok = c.request("POST", "/fits", {}, "{}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body.size(), 1000u);
}

TEST_F(Gateway, SilentUpstreamTimesOut) {
    StubReply never;
    never.never = true;
    stub->on("POST", "/v1/chat/completions", never);
    stub->on("GET", "/v1/models", json_reply("{}"));
    hv::gateway::Options o;
    o.limits.reply_timeout = 300ms;
    start(o);
    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_NE(r->body.find("upstream error: "), std::string::npos);
    EXPECT_NE(r->body.find("timed out"), std::string::npos) << r->body;
    auto next = hv::test::http_request(port, "GET", "/v1/models");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
}

TEST_F(Gateway, UpstreamThatNeverShakesHandsTimesOut) {
    // A listener that never accepts: the TCP connect succeeds, the TLS handshake never ends.
    std::uint16_t silent_port = 0;
    const int fd = hv::test::loopback_listener(silent_port);
    ASSERT_GE(fd, 0);
    hv::config::vendor::set_provider_origin_override(Provider::OpenAi, "https://127.0.0.1:" + std::to_string(silent_port));
    hv::gateway::Options o;
    o.limits.connect_timeout = 300ms;
    start(o);
    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, "{}");
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_NE(r->body.find("upstream error: TLS handshake with 127.0.0.1:"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("timed out"), std::string::npos) << r->body;
}

TEST_F(Gateway, UpstreamConnectionsAreKeptAlive) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    for (int i = 0; i < 3; ++i) {
        auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
    EXPECT_EQ(stub->connections(), 1u);
    // A pooled connection the provider closed is replaced without an error.
    StubReply closing = json_reply("{}");
    closing.close = true;
    stub->on("POST", "/close", closing);
    for (int i = 0; i < 2; ++i) {
        auto r = hv::test::http_request(port, "POST", "/close", {}, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
}

TEST_F(Gateway, BadRequestBodiesGiveNoEvent) {
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start();
    const std::string deep = "{\"messages\":" + std::string(200, '[') + std::string(200, ']') + "}";
    for (const std::string& body : {std::string("{\"messages\":[{\"role\":\"user\",\"content\":\"\xC3\x28\"}]}"), deep}) {
        auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {}, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
    EXPECT_EQ(stub->request_count(), 2u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Gateway, ConnectionLimitAndRequestDeadline) {
    hv::gateway::Options o;
    o.max_connections = 2;
    o.request_timeout = 300ms;
    o.idle_timeout = 5s;
    stub->on("GET", "/v1/models", json_reply("{}"));
    start(o);
    HttpClient a(port), b(port);
    ASSERT_TRUE(a.request("GET", "/v1/models"));
    ASSERT_TRUE(b.request("GET", "/v1/models"));
    HttpClient extra(port);
    EXPECT_TRUE(extra.wait_closed(2s));
    EXPECT_TRUE(logs.contains("LLM gateway connection limit reached; closing new connections"));
    a.close();
    b.close();
    // A connection that sends no request is closed at the request deadline.
    std::this_thread::sleep_for(100ms);
    HttpClient silent(port);
    EXPECT_TRUE(silent.wait_closed(3s));
}

// At the cap a newcomer takes the slot of the oldest connection that has not sent a whole request
// head yet or waits between requests.
TEST_F(Gateway, NewcomersEvictTheOldestWaitingConnectionAtTheCap) {
    hv::gateway::Options o;
    o.max_connections = 2;
    o.slots = hv::listener::Slots::create(o.max_connections, hv::listener::Slots::daemon_uids());
    const auto slots = o.slots;
    stub->on("GET", "/v1/models", json_reply("{}"));
    start(o);
    hv::test::TcpClient slow(port);
    ASSERT_TRUE(slow.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n"));
    HttpClient idle(port);
    ASSERT_TRUE(idle.request("GET", "/v1/models"));
    // The reply can reach the client before its connection is back to waiting for the next request.
    ASSERT_TRUE(hv::test::wait_until([&] { return slots->waiting() == 2; }, std::chrono::seconds(10)));

    HttpClient first(port);
    auto r = first.request("GET", "/v1/models");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(slow.closed_within(5s));
    HttpClient second(port);
    r = second.request("GET", "/v1/models");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_TRUE(first.request("GET", "/v1/models"));
    const auto warned = logs.find("LLM gateway connection limit reached; closing new connections");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("evicted"), "1");
}

// A connection whose request is with the provider keeps its slot; one whose body trickles in (its
// head complete) waits on the agent and gives its slot to a newcomer.
TEST_F(Gateway, AConnectionWaitingOnItsBodyGivesWayAtTheCap) {
    hv::gateway::Options o;
    o.max_connections = 2;
    o.slots = hv::listener::Slots::create(o.max_connections, hv::listener::Slots::daemon_uids());
    const auto slots = o.slots;
    StubReply slow = json_reply("{}");
    slow.delay = 3s;
    stub->on("GET", "/v1/models", slow);
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start(o);
    hv::test::TcpClient with_provider(port);
    ASSERT_TRUE(with_provider.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"));
    hv::test::TcpClient trickle(port);
    ASSERT_TRUE(trickle.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
    ASSERT_TRUE(hv::test::wait_until([&] { return slots->open() == 2 && slots->waiting() == 1; }, 10s));

    HttpClient newcomer(port);
    auto r = newcomer.request("POST", "/v1/chat/completions", {}, "{}");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(trickle.closed_within(5s));
    EXPECT_FALSE(with_provider.closed_within(0ms));
    EXPECT_TRUE(with_provider.read_line().starts_with("HTTP/1.1 200"));
}

// Buffered request bodies share one budget: a large body that finds no share waits for it, then
// is refused with 503 in the gateway's error shape (counted in a WARN); small bodies never wait,
// and a body whose share came back is served.
TEST_F(Gateway, RequestBodiesShareOneMemoryBudget) {
    hv::gateway::Options o;
    o.body_budget = 1 << 20;
    o.body_budget_wait = 300ms;
    stub->on("POST", "/v1/chat/completions", json_reply("{}"));
    start(o);
    // 900 KiB declared, half of it sent: its share is held while the rest comes.
    const std::string big(900 * 1024, 'x');
    hv::test::TcpClient holder(port);
    ASSERT_TRUE(holder.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, big.size() / 2)));
    std::this_thread::sleep_for(200ms);

    struct Case {
        const char* what;
        Headers headers;
        std::string body;
        unsigned status;
    };
    const std::string chunked_big = "80000\r\n" + std::string(0x80000, 'y') + "\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"declared 200 KiB", {}, std::string(200 * 1024, 'z'), 503},
        {"chunked 512 KiB", {{"Transfer-Encoding", "chunked"}}, chunked_big, 503},
        {"small body", {}, std::string(60 * 1024, 's'), 200},
    };
    for (const auto& c : cases) {
        HttpClient client(port);
        auto r = client.request("POST", "/v1/chat/completions", c.headers, c.body);
        ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 503) {
            EXPECT_EQ(r->body, R"({"error":{"message":"gateway busy: too many large request bodies at once, try again","type":"gateway_error"}})")
                << c.what;
            EXPECT_EQ(r->header("content-type"), "application/json") << c.what;
        }
    }
    const auto warned = logs.find("LLM gateway request body budget full; requests refused");
    ASSERT_EQ(warned.size(), 1u);  // once a minute
    EXPECT_EQ(warned[0].level, hv::log::Level::Warn);
    EXPECT_EQ(*warned[0].field("refused"), "1");

    // The holder's body comes whole: it is served, and its share comes back.
    ASSERT_TRUE(holder.send(big.substr(big.size() / 2)));
    EXPECT_TRUE(holder.read_line().starts_with("HTTP/1.1 200"));
    HttpClient again(port);
    auto r = again.request("POST", "/v1/chat/completions", {}, std::string(700 * 1024, 'w'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST_F(Gateway, BindErrors) {
    rt = std::move(*hv::async::Runtime::build({.workers = 1, .blocking = 1}));
    auto [tx, r] = hv::async::make_queue<SecurityEvent>(rt->executor(), 4);
    hv::test::TempDir unused;
    StubServer plain;  // holds a port
    hv::gateway::Options o;
    o.addr = "127.0.0.1:" + std::to_string(plain.port());
    auto taken = hv::gateway::serve(rt->executor(), tx, o);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().to_string().starts_with("gateway: bind 127.0.0.1:" + std::to_string(plain.port()) +
                                                      ": Address already in use"))
        << taken.error().to_string();
    o.addr = "0.0.0.0:0";
    auto wide = hv::gateway::serve(rt->executor(), tx, o);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().to_string(), "gateway: bind 0.0.0.0:0: not a loopback address");
}

}  // namespace
