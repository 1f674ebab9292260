// The loopback stub server as clients see it: libcurl (as the daemon's outbound clients use it)
// and the tests' own HTTP client.
#include "support/stub_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using hv::test::Headers;
using hv::test::StubReply;
using hv::test::StubRequest;
using hv::test::StubServer;

namespace {

struct Fetch {
    std::string method = "GET";
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long timeout_ms = 10000;
    std::optional<std::string> ca_file;  // none: the system's authorities
};

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;

    bool has_header_line(std::string_view prefix) const {
        for (const auto& l : header_lines)
            if (l.starts_with(prefix)) return true;
        return false;
    }
};

size_t on_data(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* out) {
    std::string line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * n;
}

Fetched fetch(const std::string& url, const Fetch& f = {}) {
    Fetched out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, f.timeout_ms);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, f.method.c_str());
    if (f.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, f.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body->size()));
    }
    if (f.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, f.ca_file->c_str());
    curl_slist* list = nullptr;
    for (const auto& h : f.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.header_lines);
    out.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return out;
}

StubReply reply(unsigned status, std::string body = {}, Headers headers = {}) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

}  // namespace

TEST(StubServer, CannedReplyAndTheRecordedRequest) {
    StubServer stub;
    stub.on("POST", "/v1/messages", reply(201, R"({"ok":true})", {{"X-Reply", "canned"}}));
    auto r = fetch(stub.url("/v1/messages?stream=0"),
                   {.method = "POST",
                    .headers = {"Content-Type: application/json", "X-First: 1", "X-Second: two", "X-First: again"},
                    .body = R"({"q":"hi"})"});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(r.has_header_line("X-Reply: canned"));

    ASSERT_TRUE(stub.wait_for_requests(1));
    const auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const StubRequest& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v1/messages?stream=0");
    EXPECT_EQ(q.body, R"({"q":"hi"})");
    EXPECT_EQ(q.header("content-type"), "application/json");
    // The test's own headers, in the order sent, duplicates kept.
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& [k, v] : q.headers)
        if (k.starts_with("X-")) mine.emplace_back(k, v);
    EXPECT_EQ(mine, (Headers{{"X-First", "1"}, {"X-Second", "two"}, {"X-First", "again"}}));

    stub.clear_requests();
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST(StubServer, StatusCodesOnOneKeptConnection) {
    StubServer stub;
    const unsigned codes[] = {200, 204, 301, 400, 401, 403, 429, 500, 502, 503};
    for (unsigned code : codes) stub.on("GET", "/s/" + std::to_string(code), reply(code, code == 204 ? "" : "x"));
    hv::test::HttpClient client(stub.port());
    for (unsigned code : codes) {
        auto r = client.request("GET", "/s/" + std::to_string(code));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, code);
    }
    // No canned reply and no handler: 404.
    auto missing = client.request("DELETE", "/s/200");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(stub.connections(), 1u);
    EXPECT_EQ(stub.request_count(), std::size(codes) + 1);
}

TEST(StubServer, HandlerAnswersWhatHasNoCannedReply) {
    StubServer stub;
    stub.on("GET", "/fixed", reply(200, "fixed"));
    stub.handle([](const StubRequest& q) {
        return reply(202, q.method + " " + q.target + " " + q.body, {{"Retry-After", "3"}});
    });
    auto a = fetch(stub.url("/fixed"));
    EXPECT_EQ(a.body, "fixed");
    auto b = fetch(stub.url("/echo?x=1"), {.method = "PUT", .body = "payload"});
    ASSERT_EQ(b.code, CURLE_OK);
    EXPECT_EQ(b.status, 202);
    EXPECT_EQ(b.body, "PUT /echo?x=1 payload");
    EXPECT_TRUE(b.has_header_line("Retry-After: 3"));
}

TEST(StubServer, ThrowingHandlerAnswers500) {
    StubServer stub;
    stub.handle([](const StubRequest&) -> StubReply { throw std::runtime_error("handler broke"); });
    auto r = fetch(stub.url("/x"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "handler broke");
    EXPECT_EQ(fetch(stub.url("/y")).status, 500);  // still serving
}

TEST(StubServer, ChunkedBody) {
    StubServer stub;
    StubReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
    r.chunk_delay = 5ms;  // written as separate pieces
    stub.on("GET", "/stream", r);
    auto got = fetch(stub.url("/stream"));
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_TRUE(got.has_header_line("Transfer-Encoding: chunked"));
    EXPECT_FALSE(got.has_header_line("Content-Length"));
}

TEST(StubServer, TruncatedBodiesEndTheConnection) {
    StubServer stub;
    StubReply plain;
    plain.body = std::string(1000, 'b');
    plain.truncate_at = 100;
    stub.on("GET", "/plain", plain);
    StubReply chunked;
    chunked.chunks = {"first", "second"};
    chunked.truncate_at = 12;  // "5\r\nfirst\r\n6\r" : inside the second chunk's size line
    stub.on("GET", "/chunked", chunked);

    auto a = fetch(stub.url("/plain"));
    EXPECT_EQ(a.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(a.code);
    EXPECT_EQ(a.body, std::string(100, 'b'));
    EXPECT_TRUE(a.has_header_line("Content-Length: 1000"));
    auto b = fetch(stub.url("/chunked"));
    EXPECT_NE(b.code, CURLE_OK);
    EXPECT_EQ(b.body, "first");
    // The kept-connection client sees the cut as an error too.
    hv::test::HttpClient client(stub.port());
    EXPECT_FALSE(client.request("GET", "/plain"));
}

TEST(StubServer, DelayedAndUnansweredRequestsRunIntoTheClientsTimeout) {
    StubServer stub;
    StubReply slow = reply(200, "late");
    slow.delay = 30s;
    stub.on("GET", "/slow", slow);
    StubReply never;
    never.never = true;
    stub.on("GET", "/never", never);
    stub.on("GET", "/quick", reply(200, "quick"));

    for (const char* path : {"/slow", "/never"}) {
        auto r = fetch(stub.url(path), {.timeout_ms = 300});
        EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << path << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.body, "") << path;
    }
    // A held connection does not hold the others up.
    EXPECT_EQ(fetch(stub.url("/quick")).body, "quick");
    EXPECT_EQ(stub.request_count(), 3u);
}

TEST(StubServer, LargeBodiesWithExpectContinueAndTheBodyLimit) {
    StubServer stub({.max_body = 64 << 10});
    stub.on("POST", "/upload", reply(200, "stored"));
    const std::string small(60 << 10, 's');
    auto ok = fetch(stub.url("/upload"), {.method = "POST", .headers = {"Expect: 100-continue"}, .body = small});
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.body, "stored");
    ASSERT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(stub.requests()[0].body, small);

    // Refused on its announced length, before the client sends it.
    auto big = fetch(stub.url("/upload"),
                     {.method = "POST", .headers = {"Expect: 100-continue"}, .body = std::string(65 << 10, 'b')});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(stub.request_count(), 1u);
}

TEST(StubServer, HttpsIsVerifiedWithTheTestCaAndRefusedWithoutIt) {
    StubServer stub({.tls = true});
    stub.on("GET", "/secure", reply(200, "secret"));
    ASSERT_TRUE(stub.ca());
    EXPECT_TRUE(stub.url("/").starts_with("https://127.0.0.1:"));
    const std::string ca = stub.ca()->cert_file().string();
    EXPECT_TRUE(stub.ca()->cert_pem().starts_with("-----BEGIN CERTIFICATE-----"));

    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto r = fetch(stub.url("/secure", host), {.ca_file = ca});
        ASSERT_EQ(r.code, CURLE_OK) << host << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.body, "secret");
    }
    auto untrusted = fetch(stub.url("/secure"));
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
    EXPECT_EQ(untrusted.body, "");
    EXPECT_EQ(stub.request_count(), 2u);  // the refused handshake brought no request

    // A second stub under the same authority is trusted through the same file.
    StubServer other({.tls = true, .ca = stub.ca()});
    other.on("GET", "/", reply(200, "other"));
    EXPECT_EQ(fetch(other.url("/"), {.ca_file = ca}).body, "other");
}

TEST(StubServer, ListensOnIpv6LoopbackWhenAsked) {
    StubServer stub({.ipv6 = true});
    if (stub.port_v6() == 0) GTEST_SKIP() << "no ::1 on this machine";
    stub.on("GET", "/", reply(200, "six"));
    auto r = fetch(stub.url("/", "::1"));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "six");
    EXPECT_EQ(fetch(stub.url("/")).body, "six");
}
