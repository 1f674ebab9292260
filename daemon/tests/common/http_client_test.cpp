// The shared outbound HTTP client against the loopback stub server: replies of any status, the
// body cap, time-outs, no redirects, no environment proxy, and the trusted-authority seam.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "support/net.hpp"
#include "support/stub_server.hpp"

namespace hv::http {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;

Result<Response> call(Client& c, Request r) {
    std::promise<Result<Response>> p;
    auto f = p.get_future();
    c.start(std::move(r), [&p](Result<Response> res) { p.set_value(std::move(res)); });
    return f.get();
}

Request post(std::string url, std::string body = "{}") {
    Request r;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"X-Order", "2"}};
    return r;
}

TEST(HttpClient, ReplyOfAnyStatusAndHeadersInOrder) {
    StubServer stub;
    stub.on("POST", "/x", StubReply{503, {}, "busy"});
    auto c = Client::create();
    auto r = call(*c, post(stub.url("/x")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 503u);
    EXPECT_EQ(r->body, "busy");
    EXPECT_FALSE(r->truncated);
    auto req = stub.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "{}");
    EXPECT_FALSE(req.header("Expect"));
    std::vector<std::string> ours;
    for (const auto& [k, v] : req.headers)
        if (k == "Content-Type" || k == "X-Order") ours.push_back(k);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "X-Order"}));
}

TEST(HttpClient, BodyIsCappedAndTheRestNotRead) {
    StubServer stub;
    stub.on("POST", "/big", StubReply{500, {}, std::string(10 << 20, 'z')});
    stub.on("POST", "/chunked", StubReply{.status = 200, .chunks = {"ab", "cd", "ef"}});
    auto c = Client::create();
    auto r = call(*c, post(stub.url("/big")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 500u);
    EXPECT_EQ(r->body.size(), 64u << 10);
    EXPECT_TRUE(r->truncated);
    auto chunked = call(*c, post(stub.url("/chunked")));
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "abcdef");
}

TEST(HttpClient, FailuresCarryTheTransferError) {
    StubServer stub;
    stub.on("POST", "/mute", StubReply{.never = true});
    stub.on("POST", "/cut", StubReply{.status = 200, .body = std::string(500, 'q'), .truncate_at = 10});
    auto c = Client::create();
    Request mute = post(stub.url("/mute"));
    mute.timeout = 300ms;
    auto r = call(*c, mute);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(call(*c, post(stub.url("/cut"))));
    const test::ReservedPort nobody_listens;
    auto closed = call(*c, post("http://" + nobody_listens.addr() + "/"));
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().to_string().find("connect"), std::string::npos) << closed.error().to_string();
    EXPECT_FALSE(call(*c, post("ftp://127.0.0.1/")));
}

TEST(HttpClient, PartialRepliesKeepTheStatusOfABodyThatBrokeOff) {
    StubServer stub;
    stub.on("GET", "/cut", StubReply{.status = 200, .body = std::string(500, 'q'), .truncate_at = 10});
    stub.on("GET", "/slow", StubReply{.status = 200, .chunks = {"ab", "cd"}, .chunk_delay = 2s});
    stub.on("GET", "/mute", StubReply{.never = true});
    auto c = Client::create();
    Request r;
    r.method = "GET";
    r.partial_replies = true;

    r.url = stub.url("/cut");
    auto cut = call(*c, r);
    ASSERT_TRUE(cut) << cut.error().to_string();
    EXPECT_EQ(cut->status, 200u);
    EXPECT_EQ(cut->body, std::string(10, 'q'));
    ASSERT_TRUE(cut->broke_off);

    r.url = stub.url("/slow");
    r.timeout = 500ms;
    auto slow = call(*c, r);
    ASSERT_TRUE(slow) << slow.error().to_string();
    EXPECT_EQ(slow->status, 200u);
    ASSERT_TRUE(slow->broke_off);
    EXPECT_NE(slow->broke_off->find("timed out"), std::string::npos) << *slow->broke_off;

    // No headers came: still an error.
    r.url = stub.url("/mute");
    EXPECT_FALSE(call(*c, r));
}

TEST(HttpClient, NoRedirectsAndNoEnvironmentProxy) {
    StubServer stub;
    StubServer proxy;
    stub.on("POST", "/moved", StubReply{301, {{"Location", "/elsewhere"}}, ""});
    ::setenv("http_proxy", proxy.url("/").c_str(), 1);
    ::setenv("ALL_PROXY", proxy.url("/").c_str(), 1);
    auto c = Client::create();
    auto r = call(*c, post(stub.url("/moved")));
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301u);
    EXPECT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClient, TrustsTheConfiguredAuthorityOnly) {
    StubServer stub(StubServer::Options{.tls = true});
    stub.on("POST", "/s", StubReply{200, {}, "ok"});
    {
        auto c = Client::create(Client::Options{.ca_file = stub.ca()->cert_file()});
        auto r = call(*c, post(stub.url("/s")));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->body, "ok");
    }
    {
        // Another authority: verification fails.
        test::TestCa other;
        auto c = Client::create(Client::Options{.ca_file = other.cert_file()});
        EXPECT_FALSE(call(*c, post(stub.url("/s"))));
    }
    {
        ::setenv("SSL_CERT_FILE", stub.ca()->cert_file().c_str(), 1);
        auto c = Client::create();
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_TRUE(call(*c, post(stub.url("/s"))));
    }
}

TEST(HttpClient, FetchResumesTheAwaitingTask) {
    StubServer stub;
    stub.on("POST", "/x", StubReply{200, {}, "done"});
    auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
    ASSERT_TRUE(rt);
    auto c = Client::create();
    auto f = boost::asio::co_spawn((*rt)->executor(), fetch(*c, post(stub.url("/x"))), boost::asio::use_future);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    (*rt)->shutdown(1s);
}

// The library's wake-up socket pair is close-on-exec too, also when another thread closes and
// opens descriptors meanwhile (the pair then gets a number that was open before the client).
TEST(HttpClient, EveryDescriptorOfTheClientIsCloseOnExecWhileOthersComeAndGo) {
    // What the test process inherited stays as it came.
    auto inheritable = [] {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC))
                out.insert(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
        }
        return out;
    };
    const std::set<std::string> inherited = inheritable();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(Client::create());
    stop = true;
    churn.join();
    std::vector<std::string> left;
    for (const auto& d : inheritable())
        if (!inherited.contains(d)) left.push_back(d);
    EXPECT_TRUE(left.empty()) << left.size() << " inheritable, the first " << left.front();
}

TEST(HttpClient, StatusTexts) {
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(799), "799");
    EXPECT_EQ(status_text(306), "306");
    // The registered codes that the phrase table of the HTTP library lacks.
    EXPECT_EQ(status_text(103), "103 Early Hints");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(425), "425 Too Early");
    // Every registered code reads with a phrase.
    for (unsigned code : {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303,
                          304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413,
                          414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502,
                          503, 504, 505, 506, 507, 508, 510, 511}) {
        const std::string text = status_text(code);
        EXPECT_TRUE(text.size() > 4 && text.starts_with(std::to_string(code) + " ") && text.find('<') == std::string::npos)
            << text;
    }
}

}  // namespace
}  // namespace hv::http
