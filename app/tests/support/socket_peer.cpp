#include "socket_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hv::app::test {

SocketPeer::SocketPeer(std::filesystem::path path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::remove(path_);
    sockaddr_un addr{};
    const std::string p = path_.string();
    if (p.size() >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.data(), p.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd pf{listen_fd_, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0) continue;
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_.fetch_add(1);
            handler_(c);
            ::close(c);
        }
    });
}

SocketPeer::~SocketPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

bool SocketPeer::write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string SocketPeer::read_line(int fd, int timeout_ms) {
    std::string out;
    char c;
    while (true) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, timeout_ms) <= 0) return out;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return out;
        if (c == '\n') return out;
        out.push_back(c);
    }
}

}  // namespace hv::app::test
