// CONNECT preamble, credentials, host providers, socket ownership and the Accept-Encoding rewrite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/digest.hpp"
#include "proxy/connect.hpp"
#include "support/net.hpp"

namespace fp = hv::forward_proxy;
using hv::sse::LlmProvider;

namespace {

std::string auth_line(std::string_view credentials) {
    return "Proxy-Authorization: Basic " + hv::digest::base64_encode(credentials);
}

TEST(ConnectPreamble, BlankLineIsSoughtBeforeTheSizeLimit) {
    EXPECT_EQ(fp::preamble_state("CONNECT a:443 HTTP/1.1\r\n"), fp::PreambleState::NeedMore);
    EXPECT_EQ(fp::preamble_state(std::string(8192, 'x')), fp::PreambleState::NeedMore);
    EXPECT_EQ(fp::preamble_state(std::string(8193, 'x')), fp::PreambleState::TooLarge);
    EXPECT_EQ(fp::preamble_state(std::string(8190, 'x') + "\r\n\r\n"), fp::PreambleState::Complete);
}

TEST(ConnectPreamble, HostAndPort) {
    struct Case {
        std::string line;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {"CONNECT api.openai.com:443 HTTP/1.1", "api.openai.com", 443},
        {"connect Example.COM:8443 HTTP/1.1", "Example.COM", 8443},
        {"CONNECT host HTTP/1.1", "host", 443},
        {"CONNECT host: HTTP/1.1", "host", 443},
        {"CONNECT host:https HTTP/1.1", "host", 443},
        {"CONNECT host:70000 HTTP/1.1", "host", 443},
        {"CONNECT host:+22 HTTP/1.1", "host", 22},
        {"CONNECT [::1]:8443 HTTP/1.1", "[::1]", 8443},
    };
    for (const auto& c : cases) {
        auto r = fp::parse_connect(c.line + "\r\n\r\n");
        ASSERT_TRUE(r) << c.line << ": " << r.error().message();
        EXPECT_EQ(r->host, c.host) << c.line;
        EXPECT_EQ(r->port, c.port) << c.line;
        EXPECT_FALSE(r->auth_pid) << c.line;
    }
}

TEST(ConnectPreamble, Refusals) {
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "non-CONNECT request: GET"},
        {"\r\n\r\n", "non-CONNECT request: "},
        {"CONNECT :443 HTTP/1.1\r\n\r\n", "empty CONNECT host"},
        {"CONNECT\r\n\r\n", "empty CONNECT host"},
    };
    for (const auto& c : cases) {
        auto r = fp::parse_connect(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.err);
    }
}

TEST(ConnectPreamble, Credentials) {
    const std::string head = "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n";
    std::string unpadded = hv::digest::base64_encode("hvpid-42:zq");
    while (unpadded.back() == '=') unpadded.pop_back();
    struct Case {
        std::string headers;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {auth_line("hvpid-4242:zq") + "\r\n", 4242},
        {"proxy-authorization: Basic " + hv::digest::base64_encode("hvpid-7") + "\r\n", 7},
        {auth_line("hvpid-+9:x") + "\r\n", 9},
        {"Proxy-Authorization: Basic " + unpadded + "\r\n", std::nullopt},
        {auth_line("user-4242:zq") + "\r\n", std::nullopt},
        {auth_line("hvpid-abc:zq") + "\r\n", std::nullopt},
        {auth_line("hvpid-4294967296:zq") + "\r\n", std::nullopt},
        {auth_line("hvpid-\xff:zq") + "\r\n", std::nullopt},
        // Only the first line counts, even when it fails.
        {auth_line("other:zq") + "\r\n" + auth_line("hvpid-5:zq") + "\r\n", std::nullopt},
        {auth_line("hvpid-5:zq") + "\r\n" + auth_line("hvpid-6:zq") + "\r\n", 5},
    };
    for (const auto& c : cases) {
        auto r = fp::parse_connect(head + c.headers + "\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->auth_pid, c.pid) << c.headers;
    }
    // Non-zero padding bits are not canonical base64.
    EXPECT_EQ(fp::hvpid_from_authorization("Proxy-Authorization: Basic aHZwaWQtNw=="), 7u);
    EXPECT_EQ(fp::hvpid_from_authorization("Proxy-Authorization: Basic aHZwaWQtNx=="), std::nullopt);
}

TEST(ProviderFromHost, SubstringTableInOrder) {
    struct Case {
        std::string host;
        std::optional<LlmProvider> provider;
    } cases[] = {
        {"api.anthropic.com", LlmProvider::Anthropic},
        {"API.OpenAI.com", LlmProvider::OpenAi},
        {"api.openai.com.test", LlmProvider::OpenAi},
        {"x.openai.azure.com", LlmProvider::OpenAi},
        {"myazure.example", LlmProvider::OpenAi},
        {"generativelanguage.googleapis.com", LlmProvider::Google},
        {"cloudcode-pa.googleapis.com", LlmProvider::Google},
        {"us-central1-aiplatform.googleapis.com", LlmProvider::Google},
        {"openai-anthropic.example", LlmProvider::Anthropic},
        {"localhost", std::nullopt},
        {"github.com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fp::provider_from_host(c.host), c.provider) << c.host;
}

TEST(SocketTable, MatchesPortsAndSkipsZeroInodes) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1E1E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
        "   1: 0100007F:C350 0100007F:1E1E 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
        "   2: 0200007F:c350 0100007F:1e1e 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
        "   3: 0100007F:C350 0100007F:1E1E 01 00000000:00000000 00:00000000 00000000  1000        0 999 1\n"
        "   4: short line\n";
    EXPECT_EQ(fp::socket_inode_in_table(table, 0xC350, 7710), "4242");
    EXPECT_EQ(fp::socket_inode_in_table(table, 0xC351, 7710), std::nullopt);
    EXPECT_EQ(fp::socket_inode_in_table(table, 0x1E1E, 7710), std::nullopt);
}

// A real loopback connection: the test process holds the client end.
class SocketOwner : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = hv::test::loopback_listener(server_port_);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockaddr_in c{};
        socklen_t len = sizeof c;
        ::getsockname(client_, reinterpret_cast<sockaddr*>(&c), &len);
        client_port_ = ntohs(c.sin_port);
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    void TearDown() override {
        for (pid_t p : children_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        for (int fd : {client_, accepted_, listener_})
            if (fd >= 0) ::close(fd);
    }
    pid_t spawn_sleeper(bool keep_client) {
        const pid_t p = ::fork();
        if (p == 0) {
            if (!keep_client) ::close(client_);
            for (;;) ::pause();
        }
        children_.push_back(p);
        return p;
    }
    int listener_ = -1, client_ = -1, accepted_ = -1;
    std::uint16_t server_port_ = 0, client_port_ = 0;
    std::vector<pid_t> children_;
};

TEST_F(SocketOwner, FoundWithoutCredentials) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(fp::attribute_tunnel_pid(std::nullopt, client_port_, "/proc", server_port_), me);
    EXPECT_EQ(fp::attribute_tunnel_pid(std::nullopt, 1, "/proc", server_port_), 0u);
}

TEST_F(SocketOwner, ClaimedPidMustHoldTheSocket) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    const auto unrelated = static_cast<std::uint32_t>(spawn_sleeper(false));
    EXPECT_EQ(fp::attribute_tunnel_pid(unrelated, client_port_, "/proc", server_port_), me);
    EXPECT_EQ(fp::attribute_tunnel_pid(me, client_port_, "/proc", server_port_), me);
}

TEST_F(SocketOwner, ClaimedPidCountsWhenADescendantHoldsTheSocket) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    spawn_sleeper(true);
    ::close(client_);
    client_ = -1;
    EXPECT_EQ(fp::attribute_tunnel_pid(me, client_port_, "/proc", server_port_), me);
}

TEST(AcceptEncoding, RewrittenToLineEndOnly) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\naccept-encoding: gzip, br\r\nContent-Length: 2\r\n\r\n{}",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nAccept-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}"},
        {"POST / HTTP/1.1\r\nX-Accept-Encoding: zz\r\nAccept-Encoding: br\r\n\r\n",
         "POST / HTTP/1.1\r\nX-Accept-Encoding: identity\r\nAccept-Encoding: br\r\n\r\n"},
        {"POST / HTTP/1.1\r\nACCEPT-ENCODING:gzip\r\n\r\naccept-encoding: body",
         "POST / HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\naccept-encoding: body"},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\naccept-encoding: gzip", std::nullopt},
        {"POST / HTTP/1.1\r\nAccept-Encoding: gzip\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fp::rewrite_accept_encoding(c.in), c.out) << c.in;
}

}  // namespace
