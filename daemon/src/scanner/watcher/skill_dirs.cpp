#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "scanner/watcher/skill_dirs.hpp"

namespace hv::scanner::watcher {

namespace {

struct SdFd {
    int fd = -1;
    SdFd() = default;
    explicit SdFd(int f) : fd(f) {}
    SdFd(SdFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    SdFd& operator=(SdFd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~SdFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes `name` in `dir` as a directory of the home's owner with mode 0700.
bool sd_make_owned(int dir, const std::string& name, const struct stat& home) {
    const uid_t me = ::geteuid();
    // Only root can make a directory on another user's behalf; one it cannot hand over is not made.
    if (me != 0 && me != home.st_uid) return false;
    if (::mkdirat(dir, name.c_str(), 0700) != 0) return false;
    SdFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = made.fd >= 0;
    if (ok && me == 0 && (home.st_uid != 0 || home.st_gid != 0))
        ok = ::fchown(made.fd, home.st_uid, home.st_gid) == 0;
    if (ok) ok = ::fchmod(made.fd, 0700) == 0;  // whatever the umask took away or left
    if (!ok) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return ok;
}

}  // namespace

bool ensure_skill_dir(const std::filesystem::path& home, std::string_view relative) {
    // The home itself may be a link (/home/a -> /data/a); below it no link is followed.
    SdFd cur(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return false;
    struct stat home_st {};
    if (::fstat(cur.fd, &home_st) != 0) return false;

    std::size_t pos = 0;
    while (pos <= relative.size()) {
        const std::size_t slash = relative.find('/', pos);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(pos, last ? std::string_view::npos : slash - pos));
        pos = last ? relative.size() + 1 : slash + 1;
        if (name.empty()) continue;

        struct stat st {};
        if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return false;
            if (last) return true;
            if (!S_ISDIR(st.st_mode)) return false;
        } else {
            if (errno != ENOENT || !sd_make_owned(cur.fd, name, home_st)) return false;
            if (last) return ::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        SdFd next(::openat(cur.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return false;
        cur = std::move(next);
    }
    return true;
}

bool has_git_component(const std::filesystem::path& p) {
    for (const auto& c : p)
        if (c == ".git") return true;
    return false;
}

}  // namespace hv::scanner::watcher
