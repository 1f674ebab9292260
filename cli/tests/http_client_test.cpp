// The HTTP side of the daemon client against a loopback stub (requests recorded as sent) and a
// canned peer (reply bytes the daemon never sends).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client.hpp"
#include "support/canned_peer.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::cli {
namespace {

using test::CannedPeer;
using test::EnvGuard;
using test::StubReply;
using test::StubServer;
using test::TempDir;

// A clean token environment: no HV_API_TOKEN, the cache at `cache`.
struct TokenEnv {
    explicit TokenEnv(const std::filesystem::path& cache, std::optional<std::string> env_token = std::nullopt)
        : token("HV_API_TOKEN", std::move(env_token)), file("HV_API_TOKEN_FILE", cache.string()) {}
    EnvGuard token;
    EnvGuard file;
};

bool is_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HttpClient, RegistersThenRequestsWithExactlyTheseBytes) {
    TempDir dir("hv-cli-http");
    TokenEnv env(dir.path() / "cfg/api-token");
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201, .body = R"({"ok":true})"});
    stub.on("GET", "/api/v1/threats", StubReply{.status = 200, .body = "[]"});

    auto reply = fetch_json(stub.url("/api/v1/threats"));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, Json::array());

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "127.0.0.1:" + std::to_string(stub.port());
    EXPECT_EQ(requests[0].head, "POST /api/v1/auth/register HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 76\r\n\r\n");
    ASSERT_TRUE(requests[0].body.starts_with("{\"token\":\"") && requests[0].body.ends_with("\"}")) << requests[0].body;
    const std::string token = requests[0].body.substr(10, requests[0].body.size() - 12);
    EXPECT_TRUE(is_hex64(token)) << token;
    EXPECT_EQ(requests[1].head, "GET /api/v1/threats HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(requests[1].body, "");

    EXPECT_EQ(test::read_file(dir.path() / "cfg/api-token"), token);
    EXPECT_EQ(test::mode_of(dir.path() / "cfg/api-token"), 0600u);

    // The next request finds the cached token; nothing is registered again.
    stub.clear_requests();
    ASSERT_TRUE(fetch_json(stub.url("/api/v1/threats")));
    ASSERT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(stub.requests()[0].header("Authorization"), "Bearer " + token);
}

TEST(HttpClient, TokenSources) {
    const std::string t64(64, 'c');
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> cache;
        unsigned register_status;
        std::string sent;     // the bearer sent, "new" for a registered one, "" for none
        std::string error;    // the whole error chain when the request fails
    };
    const std::vector<Case> cases = {
        {"env of 32 sent unchanged", std::string(" ") + std::string(30, 'e') + " ", t64, 201, " " + std::string(30, 'e') + " ", ""},
        {"env of 31 ignored", std::string(31, 'e'), t64 + "\n", 201, t64, ""},
        {"cache trimmed", std::nullopt, "  " + t64 + "\n", 201, t64, ""},
        {"short cache registers", std::nullopt, std::string(20, 'c'), 200, "new", ""},
        {"conflict", std::nullopt, std::nullopt, 409, "",
         "Daemon HTTP API is already activated by another client (likely the desktop app) whose token the CLI "
         "doesn't have. Set HV_API_TOKEN=<token> to use it."},
        {"refused", std::nullopt, std::nullopt, 400, "",
         "API token registration failed (HTTP 400): {\"ok\":false,\"message\":\"Token must be at least 32 characters\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("hv-cli-token");
        TokenEnv env(dir.path() / "api-token", c.env);
        if (c.cache) test::write_file(dir.path() / "api-token", *c.cache);
        StubServer stub;
        stub.on("POST", "/api/v1/auth/register",
                StubReply{.status = c.register_status,
                          .body = c.register_status == 400
                                      ? R"({"ok":false,"message":"Token must be at least 32 characters"})"
                                      : "{}"});
        stub.on("GET", "/api/v1/status", StubReply{.status = 200, .body = "{}"});
        auto reply = fetch_json(stub.url("/api/v1/status"));
        if (!c.error.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().to_string(), c.error);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "api-token"));
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().to_string();
        const auto requests = stub.requests();
        const auto& get = requests.back();
        ASSERT_EQ(get.method, "GET");
        if (c.sent == "new") {
            ASSERT_EQ(requests.size(), 2u);
            const std::string cached = test::read_file(dir.path() / "api-token");
            EXPECT_TRUE(is_hex64(cached)) << cached;
            EXPECT_EQ(get.header("Authorization"), "Bearer " + cached);
        } else {
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_NE(get.head.find("\r\nAuthorization: Bearer " + c.sent + "\r\n"), std::string::npos) << get.head;
        }
    }
}

TEST(HttpClient, RegistrationGoesToTheHostOfABaseWithAPath) {
    TempDir dir("hv-cli-token");
    TokenEnv env(dir.path() / "api-token");
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    stub.on("GET", "/prefix/api/v1/nhi", StubReply{.status = 204});
    auto reply = fetch_json(stub.url("/prefix/api/v1/nhi"));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_TRUE(reply->is_null());
    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[0].target, "/api/v1/auth/register");
    EXPECT_EQ(stub.requests()[1].target, "/prefix/api/v1/nhi");
}

TEST(HttpClient, CacheIsNeverReadOrWrittenThroughALink) {
    TempDir dir("hv-cli-token");
    const std::string other(64, 'f');
    const auto target = dir.write("elsewhere", other);
    std::filesystem::create_symlink(target, dir.path() / "api-token");
    TokenEnv env(dir.path() / "api-token");
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    stub.on("GET", "/api/v1/status", StubReply{.status = 200, .body = "{}"});
    ASSERT_TRUE(fetch_json(stub.url("/api/v1/status")));
    ASSERT_EQ(stub.request_count(), 2u) << "the linked token must not be used";
    EXPECT_EQ(test::read_file(target), other);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "api-token"));
    EXPECT_EQ(test::mode_of(dir.path() / "api-token"), 0600u);
    EXPECT_NE(test::read_file(dir.path() / "api-token"), other);
}

TEST(HttpClient, AnotherUsersCacheInTheTemporaryDirectoryIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    test::TempTmpdir tmp;
    EnvGuard token("HV_API_TOKEN", std::nullopt), file("HV_API_TOKEN_FILE", std::nullopt), home("HOME", std::nullopt);
    const auto cache = tmp.path() / "halvorin-cli-api-token";
    test::write_file(cache, std::string(64, 'a'));
    ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    auto reply = fetch_json(stub.url("/api/v1/status"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), "Failed to cache API token at " + cache.string() + ": owned by another user");
    EXPECT_EQ(stub.requests().at(0).target, "/api/v1/auth/register");
    EXPECT_EQ(test::read_file(cache), std::string(64, 'a'));
}

TEST(HttpClient, ReplyFraming) {
    struct Case {
        const char* name;
        std::string wire;
        uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", 200, "[]"},
        {"length stops early", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n[1]\r\n\r\nmore", 200, "[1]"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\n[1\r\n1\r\n]\r\n0\r\n\r\n", 200, "[1]"},
        {"chunked with a blank line inside", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n\"a\r\n\r\n\r\n1\r\n\"\r\n0\r\n", 200,
         "\"a\r\n\r\n\""},
        {"until close, trimmed", "HTTP/1.0 201 Created\r\nX: y\r\n\r\n  {\"a\":1}  \n", 201, "{\"a\":1}"},
        {"odd status word", "HTTP/1.1 abc OK\r\n\r\n{}", 0, "{}"},
        {"status alone", "HTTP/1.1 404\r\n", 404, ""},
        {"nothing", "", 0, ""},
        {"not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\"\xff\xfe\"", 200, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    CannedPeer peer(CannedPeer::Kind::Tcp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reply(c.wire);
        auto reply = http_request("GET", peer.url() + "/x", std::nullopt, std::nullopt);
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
}

TEST(HttpClient, CutAndOversizedReplies) {
    CannedPeer peer(CannedPeer::Kind::Tcp);
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    const std::string incomplete = "Incomplete reply from daemon HTTP API at " + host;
    const std::string too_large = "Daemon reply too large (over 64 MiB)";
    const std::string mib(size_t{1} << 20, 'x');
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        CannedPeer::Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"length cut", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1"}, incomplete},
        {"chunk cut", {chunked_head + "5\r\n[1"}, incomplete},
        {"no last chunk", {chunked_head + "1\r\n[\r\n"}, incomplete},
        {"bad chunk size", {chunked_head + "zz\r\n"}, incomplete + ": invalid chunk size line"},
        {"announced 100 MB", {"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"}, too_large},
        {"100 MB until close", {"HTTP/1.1 200 OK\r\n\r\n", mib, 100}, too_large},
        {"100 MB of chunks", {chunked_head, "100000\r\n" + mib + "\r\n", 100, "0\r\n\r\n"}, too_large},
        {"a long head", {"HTTP/1.1 200 OK\r\n", "X: " + mib + "\r\n", 100}, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reply(c.reply);
        auto reply = http_request("GET", peer.url() + "/x", std::nullopt, std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_string(), c.error);
    }
}

TEST(HttpClient, ReplyParsing) {
    const std::string url = "http://127.0.0.1:9/api/v1/x";
    EXPECT_TRUE(parse_api_response(url, 204, "")->is_null());
    EXPECT_EQ(parse_api_response(url, 404, "").error().to_string(),
              "Daemon API http://127.0.0.1:9/api/v1/x returned HTTP 404: (empty response)");
    EXPECT_EQ(parse_api_response(url, 0, "x").error().to_string(), "Daemon API http://127.0.0.1:9/api/v1/x returned HTTP 0: x");
    auto bad = parse_api_response(url, 200, "nope");
    ASSERT_FALSE(bad);
    ASSERT_EQ(bad.error().chain().size(), 2u);
    EXPECT_EQ(bad.error().message(), "Invalid JSON from http://127.0.0.1:9/api/v1/x: nope");
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto nested = parse_api_response(url, 200, deep);
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().root().find("recursion limit exceeded"), std::string::npos) << nested.error().root();
}

TEST(HttpClient, ConnectFailuresNameTheHost) {
    for (auto [url, host] : {std::pair{"https://127.0.0.1:1/x", "https:"}, std::pair{"http://127.0.0.1/x", "127.0.0.1"},
                             std::pair{"http://127.0.0.1:1/x", "127.0.0.1:1"}}) {
        auto reply = http_request("GET", url, std::nullopt, std::nullopt);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().message(), std::string("Cannot connect to daemon HTTP API at ") + host);
        EXPECT_EQ(reply.error().chain().size(), 2u) << reply.error().to_string();
    }
}

}  // namespace
}  // namespace hv::cli
