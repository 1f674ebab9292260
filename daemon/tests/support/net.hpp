#pragma once
// Socket helpers for tests: a free loopback port, blocking unix-socket and TCP clients and a UDP receiver.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hv::test {

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take it before it is
// used: a program that must be told its port gets a ReservedPort instead.
uint16_t free_port();

// The TCP ports a process listens on (IPv4 and IPv6), read from /proc: for a program told to
// bind port 0.
std::vector<uint16_t> listening_ports(int pid);

// A port on 127.0.0.1 that nobody else is handed while the object lives: a socket bound to it
// with SO_REUSEADDR that never listens keeps the kernel from giving it to another bind or to an
// outgoing connection. Until a program of the test's own binds it (with SO_REUSEADDR, as the
// daemon's listeners do) and listens, connections to it are refused. Movable.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
    ReservedPort& operator=(ReservedPort&& o) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>".
    std::string addr() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// True when one of process `pid`'s sockets listens on TCP port `port` (see listening_ports).
bool listens_on(int pid, uint16_t port);

// Connects to 127.0.0.1:`port`, writes `bytes` whole and closes at once, reading nothing: a
// client that leaves before its answer. False when it could not connect or write.
bool send_and_leave(uint16_t port, std::string_view bytes);
// The same from a child running as `uid` (gid `uid`), so that the daemon sees that uid as the
// peer. Needs root.
bool send_and_leave_as(uid_t uid, uint16_t port, std::string_view bytes);

// A listening TCP socket on an ephemeral 127.0.0.1 port (its descriptor, -1 on failure; the
// caller closes it), with the port in `port`. Nothing accepts unless the caller does.
int loopback_listener(uint16_t& port, int backlog = 8);

// A blocking stream-socket client with a receive timeout, so that a fault cannot hang the test.
class StreamClient {
public:
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view data);
    void shut_write();
    // Everything until the end of the stream (or a reset / the timeout); not what read_line kept.
    std::string read_all();
    // One line including its "\n"; empty at the end of the stream.
    std::string read_line();
    // errno of the read that ended read_all (0 at the end of the stream).
    int last_error() const { return last_error_; }
    // True once the peer has closed or reset the connection, waiting up to `wait` (0: a look
    // without waiting); what the peer sent before is read and dropped.
    bool closed_within(std::chrono::milliseconds wait);

protected:
    StreamClient(int domain, std::chrono::seconds timeout);
    int fd_ = -1;
    bool connected_ = false;

private:
    int last_error_ = 0;
    std::string pending_;
    std::size_t pending_at_ = 0;  // where the unread part of pending_ begins
};

class UnixClient : public StreamClient {
public:
    explicit UnixClient(const std::filesystem::path& path, std::chrono::seconds timeout = std::chrono::seconds(10));
};

// To 127.0.0.1:`port`.
class TcpClient : public StreamClient {
public:
    explicit TcpClient(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10));
};

// One request line over a unix socket and its reply line (without the "\n"); "" when none came.
std::string unix_ask(const std::filesystem::path& path, std::string_view line,
                     std::chrono::seconds timeout = std::chrono::seconds(5));

// A UDP socket bound to an ephemeral port on a loopback address, with a receive timeout so that a
// missing datagram fails the test instead of hanging it.
class UdpReceiver {
public:
    explicit UdpReceiver(bool v6 = false, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         int receive_buffer = 0);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // One datagram, or "" after the timeout.
    std::string receive();

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace hv::test
