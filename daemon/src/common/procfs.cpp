#include "common/procfs.hpp"

#include "common/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hv::procfs {

std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t r = ::read(fd, buf, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (r == 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_link(const std::string& path, std::size_t max_bytes) {
    std::string buf(std::min<std::size_t>(256, std::max<std::size_t>(max_bytes, 1)), '\0');
    while (true) {
        const ssize_t r = ::readlink(path.c_str(), buf.data(), buf.size());
        if (r < 0) return std::nullopt;
        if (static_cast<std::size_t>(r) < buf.size()) {
            buf.resize(static_cast<std::size_t>(r));
            return buf;
        }
        if (buf.size() >= max_bytes) return std::nullopt;
        buf.resize(std::min(buf.size() * 2, max_bytes));
    }
}

std::string proc_path(uint32_t pid, std::string_view leaf) {
    std::string p = paths::sys("/proc").string();
    p += '/';
    p += std::to_string(pid);
    p += '/';
    p += leaf;
    return p;
}

}  // namespace hv::procfs
