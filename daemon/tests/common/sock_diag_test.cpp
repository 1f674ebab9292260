// The uid at the other end of a loopback connection, from the kernel's socket table.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/sock_diag.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

TEST(SockDiag, LoopbackPeerUidIsThePeersOwn) {
    std::uint16_t port = 0;
    const int listener = hv::test::loopback_listener(port);
    ASSERT_GE(listener, 0);
    {
        hv::test::TcpClient mine(port);
        ASSERT_TRUE(mine.connected());
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(hv::sock_diag::loopback_peer_uid(accepted), static_cast<std::uint32_t>(::geteuid()));
        // The end the peer holds is known; once it is gone, nothing is.
        const auto end = hv::sock_diag::loopback_peer_end(accepted);
        ASSERT_TRUE(end);
        const auto facts = hv::sock_diag::find(*end);
        ASSERT_TRUE(facts) << facts.error().to_string();
        EXPECT_TRUE(facts->has_value());
        ::close(accepted);
    }
    if (::geteuid() == 0) {
        // A peer of another uid, holding its end until the test has looked.
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (!hv::test::become_nobody()) ::_exit(1);
            hv::test::TcpClient theirs(port);
            const char one = theirs.connected() ? 1 : 0;
            (void)!::write(ready[1], &one, 1);
            char wait = 0;
            (void)!::read(done[0], &wait, 1);
            ::_exit(0);
        }
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        ASSERT_EQ(got, 1);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_EQ(hv::sock_diag::loopback_peer_uid(accepted), 65534u);
        (void)!::write(done[1], "x", 1);
        ::close(accepted);
        int st = 0;
        ::waitpid(child, &st, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    }
    ::close(listener);
}

TEST(SockDiag, NotAConnectedSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(hv::sock_diag::loopback_peer_uid(fd));
    ::close(fd);
}

}  // namespace
