#pragma once
// The kernel's table of TCP sockets (NETLINK_SOCK_DIAG), asked about one socket by its whole
// address (no dump: the kernel finds it in its connection hash): which inode it has and which
// uid owns it. Used to learn who is at the other end of a loopback connection.
#include <array>
#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace hv::sock_diag {

// One end of a TCP connection: its own address and port and its peer's; addresses in network
// byte order, 4 bytes used for AF_INET.
struct TcpEnd {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> local{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t remote_port = 0;
};

struct SocketFacts {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

// The socket that is `end`: none when there is no such connection or it has no inode (closed,
// TIME_WAIT). An error when the kernel cannot be asked.
Result<std::optional<SocketFacts>> find(const TcpEnd& end);

// The peer's end of the connected TCP socket `fd`, as the kernel's table knows the peer's
// socket, when the peer's address is a loopback one (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped
// into IPv6); none otherwise.
std::optional<TcpEnd> loopback_peer_end(int fd);

// The uid owning the peer's socket of the connected TCP socket `fd`: none when the peer is not
// on a loopback address, is gone, or the kernel cannot be asked.
std::optional<std::uint32_t> loopback_peer_uid(int fd);

}  // namespace hv::sock_diag
