#include "common/procfs.hpp"

#include "common/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

std::optional<uint64_t> parse_start_time(std::string_view stat) {
    // "pid (comm) state ppid ...": the command name ends at the last ')'; field 3 follows it.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields after the name start at 3; the start time is field 22.
    int field = 2;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        size_t end = i;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        ++field;
        if (field == 22) {
            std::string_view tok = rest.substr(i, end - i);
            if (tok.empty() || tok.size() > 20) return std::nullopt;
            uint64_t v = 0;
            for (char c : tok) {
                if (c < '0' || c > '9') return std::nullopt;
                const uint64_t d = static_cast<uint64_t>(c - '0');
                if (v > (UINT64_MAX - d) / 10) return std::nullopt;
                v = v * 10 + d;
            }
            return v;
        }
        i = end;
        if (i < rest.size() && rest[i] == '\n') break;
    }
    return std::nullopt;
}

std::optional<uint64_t> start_time(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto stat = read_file(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    return parse_start_time(*stat);
}

}  // namespace hv::procfs
