#include "support/own_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace hv::test {

OwnNamespace::OwnNamespace(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string body = script + "\necho ready\nexec sleep 600\n";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 0);
        if (::geteuid() == 0 && !become_nobody()) ::_exit(200);
        ::execlp("unshare", "unshare", "-Urm", "sh", "-c", body.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = pid;
    out_ = fds[0];
}

bool OwnNamespace::ready(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (output_.find("ready\n") != std::string::npos) return true;
        if (out_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

OwnNamespace::~OwnNamespace() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        (void)::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
}

}  // namespace hv::test
