// The reserved ports that test daemons are told to listen on: nobody else is handed one, and the
// daemon's own kind of listener (SO_REUSEADDR) takes it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/net.hpp"

namespace hv::test {
namespace {

int tcp_socket(bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

bool bind_loopback(int fd, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(ReservedPort, NobodyElseIsHandedItAndAReusingListenerTakesIt) {
    const ReservedPort r;
    ASSERT_NE(r.port(), 0);
    EXPECT_EQ(r.addr(), "127.0.0.1:" + std::to_string(r.port()));
    EXPECT_FALSE(TcpClient(r.port()).connected());  // nothing listens yet
    EXPECT_FALSE(listens_on(::getpid(), r.port()));

    // Ephemeral binds, with or without SO_REUSEADDR, never get it; a plain bind of it is refused.
    for (int i = 0; i < 3000; ++i) {
        const int fd = tcp_socket(i % 2 == 0);
        ASSERT_TRUE(bind_loopback(fd, 0));
        ASSERT_NE(bound_port(fd), r.port());
        ::close(fd);
    }
    const int plain = tcp_socket(false);
    EXPECT_FALSE(bind_loopback(plain, r.port()));
    ::close(plain);

    // The daemon's kind of listener takes it, and is found as this process's.
    const int listener = tcp_socket(true);
    ASSERT_TRUE(bind_loopback(listener, r.port()));
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(TcpClient(r.port()).connected());
    EXPECT_TRUE(listens_on(::getpid(), r.port()));
    EXPECT_FALSE(listens_on(1, r.port()));
    ::close(listener);
}

}  // namespace
}  // namespace hv::test
