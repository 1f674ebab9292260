#include "support/canned_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/net.hpp"

namespace hv::test {

struct CannedPeer::Impl {
    Kind kind;
    std::filesystem::path path;
    std::uint16_t port = 0;
    int listener = -1;
    int wake[2] = {-1, -1};
    mutable std::mutex mu;
    Reply canned;
    std::vector<std::string> seen;
    std::thread thread;

    // The request is whole at its first line end (unix) or at the end of its head and its
    // announced body (TCP).
    bool request_done(const std::string& in) const {
        if (kind == Kind::Unix) return in.find('\n') != std::string::npos;
        const size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
            size_t at = in.find(name);
            if (at != std::string::npos && at < head) length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
        }
        return in.size() >= head + 4 + length;
    }

    static bool write_all(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        std::string in;
        char buf[4096];
        while (!request_done(in)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        Reply r;
        {
            std::lock_guard lock(mu);
            seen.push_back(in);
            r = canned;
        }
        bool ok = write_all(fd, r.head);
        for (size_t i = 0; ok && i < r.repeat; ++i) ok = write_all(fd, r.repeated);
        if (ok) write_all(fd, r.tail);
        ::close(fd);
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    }
};

CannedPeer::CannedPeer(Kind kind, const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    impl_->path = path;
    if (kind == Kind::Tcp) {
        impl_->listener = loopback_listener(impl_->port);
    } else {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
            impl_->listener = s;
        } else if (s >= 0) {
            ::close(s);
        }
    }
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) return;
    if (impl_->listener >= 0) impl_->thread = std::thread([this] { impl_->run(); });
}

CannedPeer::~CannedPeer() {
    if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    for (int fd : {impl_->listener, impl_->wake[0], impl_->wake[1]})
        if (fd >= 0) ::close(fd);
    if (impl_->kind == Kind::Unix) ::unlink(impl_->path.c_str());
}

void CannedPeer::reply(Reply r) {
    std::lock_guard lock(impl_->mu);
    impl_->canned = std::move(r);
}

std::uint16_t CannedPeer::port() const { return impl_->port; }
const std::filesystem::path& CannedPeer::path() const { return impl_->path; }
std::string CannedPeer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> CannedPeer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace hv::test
