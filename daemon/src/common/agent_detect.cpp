#include "common/agent_detect.hpp"

#include <array>
#include <bit>
#include <string>

#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::agent_detect {
namespace {

// A list of lower-case markers with, for every byte value, the set of markers that begin with it,
// so that one pass over the text finds every marker it contains.
template <size_t N>
struct MarkerSet {
    static_assert(N <= 32);
    std::array<std::string_view, N> markers;
    std::array<uint32_t, 256> by_first{};

    constexpr explicit MarkerSet(std::array<std::string_view, N> m) : markers(m) {
        for (size_t i = 0; i < N; ++i) by_first[static_cast<unsigned char>(markers[i][0])] |= 1u << i;
    }
};

constexpr MarkerSet<21> kNameMarkers({
    "claude", "cursor", "copilot", "codex", "chatgpt", "gemini", "devin", "aider", "windsurf", "cody", "tabnine",
    "continue", "cline", "claw", "hermes", "code helper", "cursor helper", "agy", "antigravity", "agent", "opencode",
});

// The class markers in precedence order, as indices into kNameMarkers (every class marker is a name marker).
constexpr std::array<uint8_t, 13> kClassOrder = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14};

constexpr MarkerSet<10> kPathMarkers({
    "cursor-agent", ".cursor/", ".codex/", "claude-code", ".claude/", "antigravity", "gemini-cli", "copilot",
    "windsurf", "aider",
});

constexpr std::array<unsigned char, 256> kFold = [] {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    return t;
}();

struct Scan {
    uint32_t found = 0;      // markers contained in the ASCII-lower-cased text
    bool non_ascii = false;  // a byte >= 0x80 was seen
};

// Finds the markers that the text, with ASCII letters lower-cased, contains. With `first_only`
// it stops at the first marker found. Markers are ASCII, so for an ASCII text this is exactly
// the search in its Unicode lower-case form; a marker found in a text with other characters is
// found in its lower-case form too (lower-casing maps an ASCII run to the same run, lowered).
template <size_t N>
Scan scan(const MarkerSet<N>& set, std::string_view text, bool first_only) {
    Scan r;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x80) r.non_ascii = true;
        uint32_t cand = set.by_first[kFold[c]] & ~r.found;
        while (cand) {
            const int k = std::countr_zero(cand);
            cand &= cand - 1;
            const std::string_view m = set.markers[static_cast<size_t>(k)];
            if (m.size() > n - i) continue;
            size_t j = 1;
            while (j < m.size() && kFold[p[i + j]] == static_cast<unsigned char>(m[j])) ++j;
            if (j == m.size()) {
                r.found |= 1u << k;
                if (first_only) return r;
            }
        }
    }
    return r;
}

// Markers contained in the Unicode lower-case form of `text`.
template <size_t N>
uint32_t contained(const MarkerSet<N>& set, std::string_view text) {
    const Scan r = scan(set, text, false);
    if (!r.non_ascii) return r.found;
    return scan(set, utf8::to_lower(text), false).found;
}

std::string_view class_of(uint32_t found) {
    for (uint8_t k : kClassOrder) {
        if (found & (1u << k)) return kNameMarkers.markers[k];
    }
    return kCustom;
}

// Decodes the code point at s[i] of valid UTF-8 and advances i.
char32_t next_char(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The second piece of a line split at runs of whitespace.
std::optional<std::string_view> second_piece(std::string_view line) {
    size_t i = 0;
    int piece = 0;
    while (i < line.size()) {
        size_t at = i;
        while (at < line.size()) {  // skip whitespace
            size_t nx = at;
            if (!utf8::is_white_space(next_char(line, nx))) break;
            at = nx;
        }
        if (at == line.size()) break;
        size_t end = at;
        while (end < line.size()) {
            size_t nx = end;
            if (utf8::is_white_space(next_char(line, nx))) break;
            end = nx;
        }
        if (++piece == 2) return line.substr(at, end - at);
        i = end;
    }
    return std::nullopt;
}

// An unsigned 32-bit decimal: an optional "+", then one or more digits, no overflow.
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

// The thread-group id from the "Tgid:" line of a status file.
std::optional<uint32_t> tgid_of(std::string_view status) {
    size_t pos = 0;
    while (pos < status.size()) {
        size_t nl = status.find('\n', pos);
        std::string_view line = status.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("Tgid:")) {
            auto piece = second_piece(line);
            if (!piece) return std::nullopt;
            return parse_u32(*piece);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_ai_agent(std::string_view name) {
    const Scan r = scan(kNameMarkers, name, true);
    if (r.found) return true;
    if (!r.non_ascii) return false;
    return scan(kNameMarkers, utf8::to_lower(name), true).found != 0;
}

std::string_view classify_agent(std::string_view name) { return class_of(contained(kNameMarkers, name)); }

bool is_agent_by_binary(uint32_t pid) {
    auto target = procfs::read_link(procfs::proc_path(pid, "exe"));
    if (!target) {
        auto status = procfs::read_file(procfs::proc_path(pid, "status"));
        if (!status || !utf8::is_valid(*status)) return false;
        auto tgid = tgid_of(*status);
        if (!tgid) return false;
        target = procfs::read_link(procfs::proc_path(*tgid, "exe"));
        if (!target) return false;
    }
    return scan(kPathMarkers, utf8::to_lower(*target), true).found != 0;
}

std::optional<std::string_view> detect_agent_for_pid(uint32_t pid, std::string_view name) {
    if (is_ai_agent(name)) return classify_agent(name);
    auto cmdline = procfs::read_file(procfs::proc_path(pid, "cmdline"));
    if (!cmdline) return std::nullopt;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        const std::string_view raw = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (raw.empty()) continue;
        const std::string arg = utf8::sanitize(raw);
        const size_t slash = arg.find_last_of("/\\");
        const std::string_view base =
            slash == std::string::npos ? std::string_view(arg) : std::string_view(arg).substr(slash + 1);
        if (is_ai_agent(base)) return classify_agent(base);
    }
    return std::nullopt;
}

}  // namespace hv::agent_detect
