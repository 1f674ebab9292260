// CONNECT preamble, credentials, host providers, socket ownership and the Accept-Encoding rewrite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "proxy/connect.hpp"
#include "proxy/owner_lookups.hpp"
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
    // A child that keeps or closes its copy of the client socket; returns once it has done so.
    pid_t spawn_sleeper(bool keep_client) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
        const pid_t p = ::fork();
        if (p == 0) {
            if (!keep_client) ::close(client_);
            const char one = 1;
            (void)!::write(ready[1], &one, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        while (::read(ready[0], &got, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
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

// Claims against the socket's owner (a child that alone holds the client end) and its ancestors:
// pid 0 and 1, an unrelated process and a pid that does not exist never count; the first agent or
// session process on the way up (the bound) is the highest that a claim may name.
TEST_F(SocketOwner, ClaimsCountUpToTheFirstAgentOrSessionProcess) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    const auto unrelated = static_cast<std::uint32_t>(spawn_sleeper(false));
    const auto holder = static_cast<std::uint32_t>(spawn_sleeper(true));
    ::close(client_);
    client_ = -1;
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);  // the holder's name too
    auto bound_at = [](std::uint32_t b) -> fp::ClaimBound {
        return [b](std::uint32_t pid, std::string_view) { return pid == b; };
    };
    const fp::ClaimBound by_name = [comm](std::uint32_t, std::string_view name) { return name == comm; };
    struct Case {
        const char* what;
        std::optional<std::uint32_t> claim;
        fp::ClaimBound bound;
        std::uint32_t want;
    };
    const std::vector<Case> cases = {
        {"no claim", std::nullopt, {}, holder},
        {"the holder, itself the bound", holder, bound_at(holder), holder},
        {"pid 0", 0u, {}, holder},
        {"pid 1", 1u, {}, holder},
        {"an unrelated process", unrelated, {}, holder},
        {"no such process", 4294967295u, {}, holder},
        {"the holder's parent, no bound", me, {}, me},
        {"the grandparent, no bound", parent, {}, parent > 1 ? parent : holder},
        {"above a holder that is the bound", me, bound_at(holder), holder},
        {"above a holder the bound knows by name", me, by_name, holder},
        {"the first bound process itself", me, bound_at(me), me},
        {"above the first bound process", parent, bound_at(me), holder},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fp::attribute_tunnel_pid(c.claim, client_port_, "/proc", server_port_, c.bound), c.want) << c.what;
}

TEST(OwnerLookups, AtMostTheBoundWaitAtOnce) {
    fp::OwnerLookups lookups(2, 3);
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lookups.submit([held, &ran] {
        held.wait();
        ++ran;
    }));
    EXPECT_FALSE(lookups.submit([&ran] { ran += 100; }));  // refused: it never runs
    EXPECT_EQ(lookups.waiting(), 3u);
    go.set_value();
    for (int i = 0; i < 500 && lookups.waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lookups.waiting(), 0u);
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(lookups.submit([&ran] { ++ran; }));
}

// One uid's lookups hold at most a quarter of the places, so that the others' still run.
TEST(OwnerLookups, OneUidHoldsAtMostAQuarterOfThePlaces) {
    fp::OwnerLookups lookups(1, 8);
    EXPECT_EQ(lookups.per_key(), 2u);
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    std::atomic<int> ran{0};
    auto job = [held, &ran] {
        held.wait();
        ++ran;
    };
    EXPECT_TRUE(lookups.submit(4242, job));
    EXPECT_TRUE(lookups.submit(4242, job));
    EXPECT_FALSE(lookups.submit(4242, job));  // its quarter is full
    for (std::uint32_t uid : {1000u, 1001u, 1002u}) EXPECT_TRUE(lookups.submit(uid, job)) << uid;
    EXPECT_EQ(lookups.waiting(), 5u);
    go.set_value();
    for (int i = 0; i < 500 && lookups.waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(lookups.submit(4242, [&ran] { ++ran; }));  // its places came back
}

// The agent's end of an accepted connection, as the proxy describes it to sock_diag.
fp::PeerSocket peer_of_accepted(int accepted) {
    sockaddr_storage mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&mine), &a);
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &b);
    fp::PeerSocket p;
    p.family = mine.ss_family;
    if (mine.ss_family == AF_INET) {
        const auto& m = reinterpret_cast<const sockaddr_in&>(mine);
        const auto& t = reinterpret_cast<const sockaddr_in&>(theirs);
        std::memcpy(p.remote.data(), &m.sin_addr, 4);
        std::memcpy(p.local.data(), &t.sin_addr, 4);
        p.remote_port = ntohs(m.sin_port);
        p.local_port = ntohs(t.sin_port);
    } else {
        const auto& m = reinterpret_cast<const sockaddr_in6&>(mine);
        const auto& t = reinterpret_cast<const sockaddr_in6&>(theirs);
        std::memcpy(p.remote.data(), &m.sin6_addr, 16);
        std::memcpy(p.local.data(), &t.sin6_addr, 16);
        p.remote_port = ntohs(m.sin6_port);
        p.local_port = ntohs(t.sin6_port);
    }
    return p;
}

std::string inode_of(int fd) {
    struct stat st{};
    ::fstat(fd, &st);
    return std::to_string(st.st_ino);
}

// The kernel's answer (sock_diag by the whole address) and the text tables' (by ports) agree:
// for the connection while the agent holds it, and "none" once the agent's end is closed.
void expect_both_lookups(int accepted, int client, std::uint16_t client_port, std::uint16_t server_port) {
    const fp::PeerSocket peer = peer_of_accepted(accepted);
    ASSERT_EQ(peer.local_port, client_port);
    const auto diag = fp::sock_diag_socket_inode(peer);
    ASSERT_TRUE(diag) << diag.error().to_string();
    EXPECT_EQ(*diag, inode_of(client));
    EXPECT_EQ(fp::table_socket_inode(client_port, server_port, "/proc"), inode_of(client));
    EXPECT_EQ(fp::find_peer_socket_inode(peer, "/proc"), inode_of(client));
    const auto me = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(fp::attribute_tunnel_pid(std::nullopt, peer, "/proc"), me);
    EXPECT_EQ(fp::attribute_tunnel_pid(me, peer, "/proc"), me);
}

TEST_F(SocketOwner, KernelTableAndTextTablesAgree) {
    expect_both_lookups(accepted_, client_, client_port_, server_port_);
    fp::PeerSocket other = peer_of_accepted(accepted_);
    other.local_port = 1;
    const auto none = fp::sock_diag_socket_inode(other);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    // Closed by the agent: its end lingers without an inode, which neither lookup takes.
    const fp::PeerSocket peer = peer_of_accepted(accepted_);
    ::close(client_);
    client_ = -1;
    const auto closed = fp::sock_diag_socket_inode(peer);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::nullopt);
    EXPECT_EQ(fp::table_socket_inode(client_port_, server_port_, "/proc"), std::nullopt);
    EXPECT_EQ(fp::attribute_tunnel_pid(std::nullopt, peer, "/proc"), 0u);
}

// A dual-stack client socket reaching the IPv4 listener (a v4-mapped address) is listed in
// tcp6 only; the kernel finds it by its IPv4 address.
TEST_F(SocketOwner, MappedIpv6ClientFoundBothWays) {
    const int c6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c6 < 0) GTEST_SKIP() << "no IPv6 sockets";
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(server_port_);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    if (::connect(c6, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c6);
        GTEST_SKIP() << "no v4-mapped connections";
    }
    sockaddr_in6 me{};
    socklen_t len = sizeof me;
    ::getsockname(c6, reinterpret_cast<sockaddr*>(&me), &len);
    const int acc = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    expect_both_lookups(acc, c6, ntohs(me.sin6_port), server_port_);
    ::close(acc);
    ::close(c6);
}

TEST(SocketOwnerIpv6, LoopbackConnectionFoundBothWays) {
    const int l6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    if (l6 < 0 || ::bind(l6, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l6, 4) != 0) {
        if (l6 >= 0) ::close(l6);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof at;
    ::getsockname(l6, reinterpret_cast<sockaddr*>(&at), &len);
    const int c6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c6, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    sockaddr_in6 me{};
    len = sizeof me;
    ::getsockname(c6, reinterpret_cast<sockaddr*>(&me), &len);
    const int acc = ::accept4(l6, nullptr, nullptr, SOCK_CLOEXEC);
    expect_both_lookups(acc, c6, ntohs(me.sin6_port), ntohs(at.sin6_port));
    for (int fd : {acc, c6, l6}) ::close(fd);
}

// A root other than the system's /proc (a test's) is read from its own tables, never from the
// kernel.
TEST(SocketTable, OtherProcRootReadFromItsTables) {
    const auto dir = std::filesystem::temp_directory_path() / ("hv-fake-proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "net");
    {
        std::ofstream(dir / "net" / "tcp")
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:C350 0100007F:1E1E 01 00000000:00000000 00:00000000 00000000  1000        0 777 1\n";
    }
    fp::PeerSocket peer;
    peer.family = AF_INET;
    peer.local = {127, 0, 0, 1};
    peer.local_port = 0xC350;
    peer.remote = {127, 0, 0, 1};
    peer.remote_port = 7710;
    EXPECT_EQ(fp::find_peer_socket_inode(peer, dir), "777");
    EXPECT_EQ(fp::attribute_tunnel_pid(std::nullopt, peer, dir), 0u);  // no process holds it there
    std::filesystem::remove_all(dir);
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
