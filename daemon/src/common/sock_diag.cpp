#include "common/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"

namespace hv::sock_diag {

Result<std::optional<SocketFacts>> find(const TcpEnd& end) {
    if (end.family != AF_INET && end.family != AF_INET6) return fail("sock_diag: unknown address family");
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fail(Error::os(errno, "sock_diag socket"));
    const timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    static_assert(sizeof msg == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<std::uint8_t>(end.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(end.local_port);
    msg.req.id.idiag_dport = htons(end.remote_port);
    const std::size_t addr_len = end.family == AF_INET ? 4 : 16;
    std::memcpy(msg.req.id.idiag_src, end.local.data(), addr_len);
    std::memcpy(msg.req.id.idiag_dst, end.remote.data(), addr_len);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg))
        return fail(Error::os(errno, "sock_diag request"));

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::os(errno, "sock_diag reply"));
        if (n == 0 || from.nl_pid != 0) return fail("sock_diag reply not from the kernel");
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                int code = EPROTO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                    code = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (code == ENOENT) return std::optional<SocketFacts>{};  // no such connection
                return fail(Error::os(code, "sock_diag"));
            }
            if (h->nlmsg_type == NLMSG_DONE) return std::optional<SocketFacts>{};
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_inode == 0) return std::optional<SocketFacts>{};  // closed (TIME_WAIT)
            return std::optional<SocketFacts>(SocketFacts{m->idiag_inode, m->idiag_uid});
        }
    }
}

namespace {

bool loopback_v4(const std::uint8_t* a) { return a[0] == 127; }

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
bool mapped_v4(const std::uint8_t* a) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, kMapped, 12) == 0;
}

bool loopback_v6(const std::uint8_t* a) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, kLoopback, 16) == 0 || (mapped_v4(a) && loopback_v4(a + 12));
}

}  // namespace

std::optional<TcpEnd> loopback_peer_end(int fd) {
    sockaddr_storage mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || mine.ss_family != theirs.ss_family)
        return std::nullopt;
    // The peer's socket: its own address is our peer's, its peer is us.
    TcpEnd end;
    end.family = mine.ss_family;
    if (mine.ss_family == AF_INET) {
        const auto& m = reinterpret_cast<const sockaddr_in&>(mine);
        const auto& t = reinterpret_cast<const sockaddr_in&>(theirs);
        std::memcpy(end.local.data(), &t.sin_addr, 4);
        std::memcpy(end.remote.data(), &m.sin_addr, 4);
        end.local_port = ntohs(t.sin_port);
        end.remote_port = ntohs(m.sin_port);
        if (!loopback_v4(end.local.data())) return std::nullopt;
    } else if (mine.ss_family == AF_INET6) {
        const auto& m = reinterpret_cast<const sockaddr_in6&>(mine);
        const auto& t = reinterpret_cast<const sockaddr_in6&>(theirs);
        std::memcpy(end.local.data(), &t.sin6_addr, 16);
        std::memcpy(end.remote.data(), &m.sin6_addr, 16);
        end.local_port = ntohs(t.sin6_port);
        end.remote_port = ntohs(m.sin6_port);
        if (!loopback_v6(end.local.data())) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return end;
}

std::optional<std::uint32_t> loopback_peer_uid(int fd) {
    auto end = loopback_peer_end(fd);
    if (!end) return std::nullopt;
    auto facts = find(*end);
    if (facts && !*facts && end->family == AF_INET6 && mapped_v4(end->local.data()) &&
        mapped_v4(end->remote.data())) {
        // A peer that reached an IPv6 socket over IPv4 has an IPv4 socket of its own.
        TcpEnd v4 = *end;
        v4.family = AF_INET;
        v4.local = {};
        v4.remote = {};
        std::memcpy(v4.local.data(), end->local.data() + 12, 4);
        std::memcpy(v4.remote.data(), end->remote.data() + 12, 4);
        facts = find(v4);
    }
    if (!facts || !*facts) return std::nullopt;
    return (*facts)->uid;
}

}  // namespace hv::sock_diag
