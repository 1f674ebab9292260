#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace hv::test {

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

DaemonProcess::DaemonProcess() {
    char tmpl[] = "/tmp/hv-daemon-proc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0777);  // the unprivileged daemon writes here
    root_ = dir_ / "root";
    socket_ = dir_ / "d.sock";
    port_ = free_port();
    {
        std::ofstream cfg(dir_ / "daemon.toml");
        cfg << "[daemon]\nsocket_path = \"" << socket_.string() << "\"\n\n[http_api]\nbind = \"127.0.0.1:" << port_
            << "\"\n";
    }
    ::chmod((dir_ / "daemon.toml").c_str(), 0644);
    const std::string log = (dir_ / "daemon.log").string();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "TMPDIR=" + dir_.string(),
                                    "HOME=" + (dir_ / "home").string(),
                                    "HALVORIN_TEST_ROOT=" + root_.string(),
                                    "HALVORIN_CONFIG=" + (dir_ / "daemon.toml").string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = std::string(HV_BIN_DIR) + "/halvorin-daemon";
    const bool drop = ::geteuid() == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (::chdir(dir_.c_str()) != 0) ::_exit(120);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) ::_exit(121);
        char* argv[] = {bin.data(), nullptr};
        ::execve(bin.c_str(), argv, envp.data());
        ::_exit(122);
    }
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string DaemonProcess::log() const { return slurp(dir_ / "daemon.log"); }

bool DaemonProcess::start(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The API listens on its own task, possibly after "ready".
    for (;;) {
        const std::string text = log();
        if (text.find("Halvorin Security daemon ready") != std::string::npos &&
            text.find("HTTP management API listening") != std::string::npos)
            break;
        if (!alive() || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& p : {dir_ / "home/.config/halvorin/api-token", dir_ / "halvorin-api-token",
                          root_ / "var/lib/halvorin/api-token"}) {
        if (fs::exists(p)) {
            token_ = slurp(p);
            while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
            break;
        }
    }
    return !token_.empty();
}

bool DaemonProcess::alive() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

std::string DaemonProcess::exit_text() const {
    if (!status_) return "running";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exited with status " + std::to_string(WEXITSTATUS(*status_));
}

std::optional<std::uint64_t> DaemonProcess::rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::uint64_t v = 0;
        if (std::sscanf(line.c_str() + 6, "%lu", &v) == 1) return v;
    }
    return std::nullopt;
}

Headers DaemonProcess::auth_headers() const {
    return {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
}

std::string DaemonProcess::ask(std::string_view line, std::chrono::milliseconds timeout) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace hv::test
