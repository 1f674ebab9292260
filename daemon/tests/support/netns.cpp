#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

extern char** environ;

namespace hv::test {

namespace {

int open_ns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

int listen_on(const char* ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool can_connect(const char* ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int run_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::unique_ptr<NetnsLab> NetnsLab::enter(std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "needs root for network namespaces";
        return nullptr;
    }
    if (run_quiet({"ip", "-V"}) != 0) {
        why_not = "the ip program (iproute2) is missing";
        return nullptr;
    }
    std::unique_ptr<NetnsLab> lab(new NetnsLab);
    if (!lab->setup(why_not)) return nullptr;
    return lab;
}

bool NetnsLab::setup(std::string& why_not) {
    original_ns_ = open_ns();
    if (original_ns_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        why_not = std::string("cannot open the network namespace: ") + std::strerror(errno);
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_not = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        ::close(original_ns_);
        original_ns_ = -1;
        return false;
    }
    own_ns_ = open_ns();
    run_quiet({"ip", "link", "set", "lo", "up"});
    // Made before the acceptor starts, which owns the list from then on.
    const int lo = listen_on("127.0.0.1", 0);
    if (lo < 0) {
        why_not = "cannot listen on 127.0.0.1";
        return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(lo, reinterpret_cast<sockaddr*>(&a), &len);
    loopback_port_ = ntohs(a.sin_port);
    listeners_.push_back(lo);
    const std::string own_path =
        "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";

    std::promise<std::string> peer_ready;
    auto ready = peer_ready.get_future();
    acceptor_ = std::thread([this, own_path, &peer_ready] {
        if (::unshare(CLONE_NEWNET) != 0) {
            peer_ready.set_value(std::string("peer unshare failed: ") + std::strerror(errno));
            return;
        }
        peer_ns_ = open_ns();
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "hvlab1", "type", "veth", "peer", "name", "hvlab0", "netns", own_path},
            {"ip", "addr", "add", "10.9.0.2/24", "dev", "hvlab1"},
            {"ip", "addr", "add", "10.9.0.3/24", "dev", "hvlab1"},
            {"ip", "link", "set", "hvlab1", "up"},
        };
        for (const auto& s : steps) {
            if (run_quiet(s) != 0) {
                peer_ready.set_value("peer set-up failed at: " + s[1] + " " + s[2] + " " + s[3]);
                return;
            }
        }
        for (const char* ip : {"10.9.0.2", "10.9.0.3"}) {
            const int fd = listen_on(ip, 8080);
            if (fd < 0) {
                peer_ready.set_value(std::string("cannot listen on ") + ip + ":8080");
                return;
            }
            listeners_.push_back(fd);
        }
        peer_ready.set_value("");
        accept_loop();
    });
    why_not = ready.get();
    if (!why_not.empty()) return false;

    if (run_quiet({"ip", "addr", "add", "10.9.0.1/24", "dev", "hvlab0"}) != 0 ||
        run_quiet({"ip", "link", "set", "hvlab0", "up"}) != 0) {
        why_not = "cannot bring up the veth end";
        return false;
    }
    // The link needs a moment to come up on both ends.
    for (int i = 0; i < 500; ++i) {
        if (can_connect("10.9.0.2", 8080)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_not = "the peer namespace does not answer on 10.9.0.2:8080";
    return false;
}

void NetnsLab::accept_loop() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stop_[0], POLLIN, 0});
        for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char c = 0;
            if (::read(stop_[0], &c, 1) != 1 || c == 'q') return;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const int conn = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) ::close(conn);
        }
    }
}

NetnsLab::~NetnsLab() {
    if (acceptor_.joinable()) {
        const char c = 'q';
        (void)!::write(stop_[1], &c, 1);
        acceptor_.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (int fd : {stop_[0], stop_[1], own_ns_, peer_ns_})
        if (fd >= 0) ::close(fd);
    if (original_ns_ >= 0) {
        ::setns(original_ns_, CLONE_NEWNET);
        ::close(original_ns_);
    }
}

}  // namespace hv::test
