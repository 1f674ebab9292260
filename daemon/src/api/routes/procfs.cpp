#include "api/routes/procfs.hpp"

#include "common/paths.hpp"
#include "common/procfs.hpp"

namespace hv::api::procfs {
namespace {

constexpr size_t kMaxRead = size_t{1} << 20;

std::string proc_root() { return paths::sys("/proc").string(); }

// Decodes one code point of valid UTF-8 at s[i]; answers its length (1 for a stray byte).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = b;
        return 1;
    }
    cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string pid_file(uint32_t pid, std::string_view leaf) {
    std::string p = proc_root();
    p += '/';
    p += std::to_string(pid);
    p += '/';
    p += leaf;
    return p;
}

std::string self_file(std::string_view leaf) {
    std::string p = proc_root();
    p += "/self/";
    p += leaf;
    return p;
}

std::optional<std::string> read_file(const std::string& path) { return hv::procfs::read_file(path, kMaxRead); }

std::optional<std::string> read_link(const std::string& path) { return hv::procfs::read_link(path, kMaxRead); }

std::optional<uint64_t> parse_start_time(std::string_view stat) { return hv::procfs::parse_start_time(stat); }

std::optional<uint64_t> start_time(uint32_t pid) { return hv::procfs::start_time(pid); }

std::optional<std::string> mount_namespace(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return read_link(pid_file(pid, "ns/mnt"));
}

std::optional<std::string> own_mount_namespace() { return read_link(self_file("ns/mnt")); }

std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::string_view trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        const size_t n = decode(s, start, cp);
        if (!is_space(cp)) break;
        start += n;
    }
    size_t end = start;
    size_t last_non_space = start;
    while (end < s.size()) {
        char32_t cp;
        const size_t n = decode(s, end, cp);
        end += n;
        if (!is_space(cp)) last_non_space = end;
    }
    return s.substr(start, last_non_space - start);
}

std::optional<std::string_view> first_word(std::string_view s) {
    const std::string_view t = trim_unicode(s);
    if (t.empty()) return std::nullopt;
    for (size_t i = 0; i < t.size();) {
        char32_t cp;
        const size_t n = decode(t, i, cp);
        if (is_space(cp)) return t.substr(0, i);
        i += n;
    }
    return t;
}

}  // namespace hv::api::procfs
