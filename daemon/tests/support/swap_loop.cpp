#include "support/swap_loop.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace hv::test {

SwapLoop::SwapLoop(const std::filesystem::path& target, const std::filesystem::path& link_to, const std::string& bytes,
                   Kind kind, const std::string& name) {
    void* shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    rounds_ = static_cast<volatile std::uint64_t*>(shared);
    *rounds_ = 0;
    // Everything the child uses is made before the fork: it allocates nothing.
    const std::string path = target.string();
    const std::string other = path + ".swap";
    const std::string inner = path + "/" + name;
    const std::string to = link_to.string();
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        if (::geteuid() == 0 && !become_nobody()) ::_exit(200);
        if (kind == Kind::Directory && ::mkdir(path.c_str(), 0755) != 0) ::_exit(201);
        const int fd = ::open(kind == Kind::Directory ? inner.c_str() : path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(202);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(203);
        ::close(fd);
        if (::symlink(to.c_str(), other.c_str()) != 0) ::_exit(204);
        for (;;) {
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) ::_exit(205);
            *rounds_ = *rounds_ + 1;
            ::sched_yield();
        }
    }
    pid_ = pid;
}

std::uint64_t SwapLoop::rounds() const { return rounds_ ? *rounds_ : 0; }

void SwapLoop::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    (void)::waitpid(pid_, &st, 0);
    pid_ = -1;
}

SwapLoop::~SwapLoop() {
    stop();
    if (rounds_) ::munmap(const_cast<std::uint64_t*>(rounds_), sizeof(std::uint64_t));
}

}  // namespace hv::test
