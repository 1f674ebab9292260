#include "common/cgroup.hpp"

#include <sstream>
#include <string>
#include <vector>

#include "common/procfs.hpp"

namespace hv::cgroup {
namespace {

constexpr std::size_t kMountinfoMax = std::size_t{64} << 20;

// Decodes the \ooo escapes the kernel writes for blanks, tabs, newlines and backslashes.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (v <= 0xff) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

std::optional<std::filesystem::path> cgroup2_mount_in(std::string_view mountinfo) {
    while (!mountinfo.empty()) {
        std::size_t nl = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, nl);
        mountinfo = nl == std::string_view::npos ? std::string_view{} : mountinfo.substr(nl + 1);
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        auto fields = split_blanks(line);
        if (fields.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 > fields.size()) continue;  // type, source, super options
        if (fields[dash + 1] != "cgroup2") continue;
        if (unescape(fields[3]) != "/") continue;
        return std::filesystem::path(unescape(fields[4]));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> cgroup2_mount() {
    const auto text = procfs::read_file("/proc/self/mountinfo", kMountinfoMax);
    if (!text) return std::nullopt;
    return cgroup2_mount_in(*text);
}

}  // namespace hv::cgroup
