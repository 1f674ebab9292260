#include "support/tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hv::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kFiller = ".filler";
}

std::unique_ptr<SmallTmpfs> SmallTmpfs::mount(const fs::path& dir, std::uint64_t bytes, uid_t uid, gid_t gid,
                                              mode_t mode, std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root to mount a tmpfs";
        return nullptr;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    char options[128];
    std::snprintf(options, sizeof options, "size=%llu,uid=%u,gid=%u,mode=%o", static_cast<unsigned long long>(bytes),
                  static_cast<unsigned>(uid), static_cast<unsigned>(gid), static_cast<unsigned>(mode));
    if (::mount("hv-test-tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        why = std::string("mount tmpfs: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SmallTmpfs>(new SmallTmpfs(dir));
}

SmallTmpfs::~SmallTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

bool SmallTmpfs::fill() {
    const fs::path file = dir_ / kFiller;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    std::vector<char> block(64 * 1024, 'f');
    // Smaller writes once the big ones no longer fit, down to one byte.
    for (std::size_t n = block.size(); n > 0;) {
        const ssize_t w = ::write(fd, block.data(), n);
        if (w > 0) continue;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != ENOSPC) {
            ::close(fd);
            return false;
        }
        n /= 2;
    }
    ::close(fd);
    return true;
}

void SmallTmpfs::unfill() {
    std::error_code ec;
    fs::remove(dir_ / kFiller, ec);
}

}  // namespace hv::test
