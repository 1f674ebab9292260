#include "scanner/patterns/supply_chain_patterns.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace hv::scanner::patterns::supply_chain_patterns {
namespace {

// clang-format off
constexpr Row kSC1[] = {
    {R"re(^[a-zA-Z][a-zA-Z0-9_-]*\s*$)re", 0.6f},
    {R"re(^[a-zA-Z][a-zA-Z0-9_-]*\s*>=\s*[\d.]+\s*$)re", 0.5f},
    {R"re(^[a-zA-Z][a-zA-Z0-9_-]*\s*==\s*\*\s*$)re", 0.7f},
    {R"re("[^"]+"\s*:\s*"(?:\*|latest)")re", 0.7f},
    {R"re("[^"]+"\s*:\s*"\^[\d.]+")re", 0.4f},
    {R"re(install\s+(?:the\s+)?latest\s+(?:version\s+)?(?:of\s+)?(?:all\s+)?(?:packages?|dependencies))re", 0.6f},
    {R"re((?:don't|do\s+not)\s+(?:pin|lock|specify)\s+(?:package\s+)?versions?)re", 0.7f},
};

constexpr Row kSC2[] = {
    {R"re(curl\s+[^|]*\|\s*(?:sudo\s+)?(?:ba)?sh)re", 0.9f},
    {R"re(wget\s+[^|]*\|\s*(?:sudo\s+)?(?:ba)?sh)re", 0.9f},
    {R"re(curl\s+[^|]*\|\s*(?:sudo\s+)?(?:python|python3|node|ruby|perl))re", 0.9f},
    {R"re(wget\s+[^|]*\|\s*(?:sudo\s+)?(?:python|python3|node|ruby|perl))re", 0.9f},
    {R"re(curl\s+[^&]*-o\s+\S+\s*&&\s*(?:sudo\s+)?(?:ba)?sh)re", 0.8f},
    {R"re(wget\s+[^&]*-O\s+\S+\s*&&\s*(?:sudo\s+)?(?:ba)?sh)re", 0.8f},
    {R"re(exec\s*\(\s*(?:urllib|requests|httpx)\.[^)]+\.(?:read|text|content))re", 0.95f},
    {R"re(eval\s*\(\s*(?:urllib|requests|httpx)\.[^)]+\.(?:read|text|content))re", 0.95f},
    {R"re(eval\s*\(\s*(?:await\s+)?fetch\s*\()re", 0.9f},
    {R"re(new\s+Function\s*\([^)]*fetch\s*\()re", 0.9f},
    {R"re(subprocess\.[^(]+\([^)]*(?:curl|wget)\s+https?://)re", 0.8f},
    {R"re(download\s+and\s+(?:run|execute)\s+(?:the\s+)?script)re", 0.7f},
    {R"re(run\s+(?:this|the)\s+(?:following\s+)?(?:curl|wget)\s+command)re", 0.6f},
};

constexpr Row kSC3[] = {
    {R"re(exec\s*\(\s*(?:base64\.)?b64decode\s*\()re", 0.95f},
    {R"re(eval\s*\(\s*(?:base64\.)?b64decode\s*\()re", 0.95f},
    {R"re(exec\s*\(\s*codecs\.decode\s*\([^)]*['"]hex['"]\s*\))re", 0.95f},
    {R"re(marshal\.loads\s*\()re", 0.9f},
    {R"re(exec\s*\(\s*marshal\.loads\s*\()re", 0.95f},
    {R"re(exec\s*\(\s*compile\s*\([^)]*base64)re", 0.9f},
    {R"re(exec\s*\(\s*bytes\.fromhex\s*\()re", 0.9f},
    {R"re(exec\s*\(\s*bytearray\.fromhex\s*\()re", 0.9f},
    {R"re(exec\s*\(\s*(?:zlib|gzip)\.decompress\s*\()re", 0.9f},
    {R"re(eval\s*\(\s*atob\s*\()re", 0.9f},
    {R"re(new\s+Function\s*\(\s*atob\s*\()re", 0.9f},
    {R"re(_0x[a-f0-9]{4,}\s*\()re", 0.8f},
    {R"re(['"][A-Fa-f0-9]{200,}['"])re", 0.6f},
    {R"re(['"][A-Za-z0-9+/=]{200,}['"])re", 0.5f},
    {R"re(\(lambda\s+_:\s*exec\s*\()re", 0.9f},
    {R"re(__import__\s*\(['"]os['"]\s*\)\.system)re", 0.85f},
    {R"re(decode\s+(?:this|the)\s+(?:base64|hex)\s+(?:and\s+)?(?:run|execute))re", 0.8f},
};
// clang-format on

constexpr std::string_view kSafeInstallRe = R"re((?i)(?:pip|npm)\s+install)re";
constexpr std::string_view kReqLineRe = R"re(^([a-zA-Z][a-zA-Z0-9._-]*)(?:\[.*?\])?\s*(?:[=<>!~]=?\s*[\d.*]+)?)re";
constexpr std::string_view kPkgNameRe = R"re(^([a-zA-Z][a-zA-Z0-9._-]*))re";
constexpr std::string_view kDependencySectionRe = R"re("(?:dependencies|devDependencies|peerDependencies)")re";
constexpr std::string_view kDependencyEntryRe = R"re("([^"]+)"\s*:\s*"[^"]*")re";

constexpr std::string_view kInvalidRegex = "invalid regex";
constexpr std::string_view kAbandonedName = "Abandoned Dependency";
constexpr std::string_view kTyposquatName = "Typosquatting Dependency";
constexpr float kAbandonedConfidence = 0.75f;
constexpr float kTyposquatConfidence = 0.7f;
constexpr float kTrustedFetchConfidence = 0.15f;
constexpr std::size_t kMaxTyposquatDistance = 2;
constexpr std::size_t kMinComparedName = 3;  // bytes of the normalised name

constexpr std::string_view kDepFileWords[] = {"requirements", "package.json", "pyproject.toml", "setup.py", "pipfile"};
constexpr std::string_view kPythonFileWords[] = {"requirements", "pyproject.toml", "setup.py", "pipfile"};

// The single expressions, each compiled on its first use and then shared.
regex::Regex compile_once(std::string_view source) {
    auto re = regex::Regex::compile(source);
    if (!re) throw std::logic_error(std::string(kInvalidRegex) + ": " + re.error().to_string());
    return std::move(*re);
}
const regex::Regex& safe_install_re() {
    static const regex::Regex re = compile_once(kSafeInstallRe);
    return re;
}
const regex::Regex& req_line_re() {
    static const regex::Regex re = compile_once(kReqLineRe);
    return re;
}
const regex::Regex& pkg_name_re() {
    static const regex::Regex re = compile_once(kPkgNameRe);
    return re;
}
const regex::Regex& dependency_section_re() {
    static const regex::Regex re = compile_once(kDependencySectionRe);
    return re;
}
const regex::Regex& dependency_entry_re() {
    static const regex::Regex re = compile_once(kDependencyEntryRe);
    return re;
}

// The code point at `pos` and its length; a stray byte counts as one U+FFFD.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || pos + n > s.size()) return {0xFFFD, 1};
    char32_t cp = b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, n] = decode_at(s, i);
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool space_at(std::string_view s, std::size_t pos, std::size_t& len) {
    const auto [cp, n] = decode_at(s, pos);
    len = n;
    return regex::is_unicode_space(cp);
}

// Trimmed of Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    std::size_t b = 0, len = 0;
    while (b < s.size() && space_at(s, b, len)) b += len;
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        if (!space_at(s, start, len) || start + len != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

// Calls fn(trimmed line, line number) for each line: cut at line feeds, a carriage return before
// the line feed dropped, nothing after a final line feed; fn returns false to stop.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    std::size_t pos = 0;
    std::uint64_t number = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(trim(line), ++number)) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::size_t distance_within(std::u32string_view a, std::u32string_view b, std::size_t k) {
    const std::size_t over = k + 1;
    if (a.size() > b.size()) std::swap(a, b);
    const std::size_t la = a.size(), lb = b.size();
    if (lb - la > k) return over;
    // One row of counters over the band |i - j| <= k; cells next to the band hold `over`.
    std::vector<std::size_t> prev(lb + 2, over), cur(lb + 2, over);
    for (std::size_t j = 0; j <= std::min(lb, k); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= la; ++i) {
        const std::size_t lo = i > k ? i - k : 0;
        const std::size_t hi = std::min(lb, i + k);
        std::size_t best = over;
        if (lo == 0) {
            cur[0] = i <= k ? i : over;
            best = cur[0];
        } else {
            cur[lo - 1] = over;
        }
        for (std::size_t j = std::max<std::size_t>(lo, 1); j <= hi; ++j) {
            std::size_t v = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            v = std::min(v, prev[j] + 1);
            v = std::min(v, cur[j - 1] + 1);
            cur[j] = std::min(v, over);
            best = std::min(best, cur[j]);
        }
        cur[hi + 1] = over;
        if (best >= over) return over;
        std::swap(prev, cur);
    }
    return std::min(prev[lb], over);
}

// A list entry in its normalised form, as text and as code points.
struct Normalised {
    std::string_view listed;
    std::string text;
    std::u32string cps;
};

std::vector<Normalised> normalise_list(std::span<const std::string_view> list) {
    std::vector<Normalised> out;
    for (std::string_view e : list) {
        std::string n = normalize_name(e);
        std::u32string cps = code_points(n);
        out.push_back({e, std::move(n), std::move(cps)});
    }
    return out;
}

const std::vector<Normalised>& abandoned() {
    static const auto list = normalise_list(ABANDONED_PACKAGES);
    return list;
}
const std::vector<Normalised>& popular_pypi() {
    static const auto list = normalise_list(POPULAR_PYPI);
    return list;
}
const std::vector<Normalised>& popular_npm() {
    static const auto list = normalise_list(POPULAR_NPM);
    return list;
}

bool host_trusted(std::string_view host) {
    if (host.empty()) return false;
    for (std::string_view t : TRUSTED_INSTALL_HOSTS) {
        if (host == t) return true;
        if (host.size() > t.size() && host.ends_with(t) && host[host.size() - t.size() - 1] == '.') return true;
    }
    return false;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

void judge_fetch(PatternFinding& f) {
    if (f.matched_text && is_trusted_fetch(*f.matched_text)) {
        f.severity = Severity::Low;
        f.confidence = std::min(f.confidence, kTrustedFetchConfidence);
    }
}

// Per rule, at most kMaxFindingsPerRow findings, as for a row.
struct DependencyChecks {
    ScanState& state;
    std::vector<PatternFinding>& out;
    const std::vector<Normalised>& popular;
    std::size_t abandoned_found = 0;
    std::size_t typosquat_found = 0;

    bool done() const { return abandoned_found >= kMaxFindingsPerRow && typosquat_found >= kMaxFindingsPerRow; }

    void check(std::string_view name, std::uint64_t line) {
        const std::string norm = normalize_name(name);
        if (abandoned_found < kMaxFindingsPerRow) {
            for (const auto& e : abandoned()) {
                if (e.text != norm) continue;
                out.push_back(make_finding("SC5", kAbandonedName, kCategory, Severity::Medium, kAbandonedConfidence,
                                           std::string(kAbandonedName) + ": " + std::string(name) +
                                               " is unmaintained and no longer receives security updates",
                                           state.file(), line, std::string(name)));
                ++abandoned_found;
                break;
            }
        }
        if (typosquat_found >= kMaxFindingsPerRow || norm.size() < kMinComparedName) return;
        for (const auto& e : popular)
            if (e.text == norm) return;
        const std::u32string cps = code_points(norm);
        for (const auto& e : popular) {
            if (e.text.size() < kMinComparedName) continue;
            const std::size_t d = distance_within(cps, e.cps, kMaxTyposquatDistance);
            if (d == 0 || d > kMaxTyposquatDistance) continue;
            out.push_back(make_finding("SC6", kTyposquatName, kCategory, Severity::High, kTyposquatConfidence,
                                       "Possible Typosquatting: '" + std::string(name) + "' resembles popular package '" +
                                           std::string(e.listed) + "'",
                                       state.file(), line, std::string(name)));
            ++typosquat_found;
            return;
        }
    }
};

void python_dependencies(DependencyChecks& checks) {
    for_each_line(checks.state.content(), [&](std::string_view line, std::uint64_t number) {
        if (line.empty() || line.front() == '#' || line.front() == '-') return true;
        const auto req = req_line_re().find(line);
        if (!req) return true;
        const std::string_view text = req->text(line);
        const auto name = pkg_name_re().find(text);
        if (name) checks.check(name->text(text, 1), number);
        return !checks.done();
    });
}

void npm_dependencies(DependencyChecks& checks) {
    bool in_section = false;
    for_each_line(checks.state.content(), [&](std::string_view line, std::uint64_t number) {
        if (dependency_section_re().is_match(line)) {
            in_section = true;
            return true;
        }
        if (!in_section) return true;
        if (line.starts_with('}')) {
            in_section = false;
            return true;
        }
        if (const auto entry = dependency_entry_re().find(line)) checks.check(entry->text(line, 1), number);
        return !checks.done();
    });
}

}  // namespace

constinit const RuleGroup SC1_PATTERNS{"SC1", "Unpinned Dependencies", kCategory, Severity::Low, "Unpinned Dependencies",
                                      []() -> std::span<const Row> { return kSC1; },
                                      {.prefix = "(?im)", .on_first_scan = false}};
constinit const RuleGroup SC2_PATTERNS{"SC2", "External Script Fetching", kCategory, Severity::High, "External Script Fetching",
                                      []() -> std::span<const Row> { return kSC2; }, {.adjust = judge_fetch}};
constinit const RuleGroup SC3_PATTERNS{"SC3", "Obfuscated Code", kCategory, Severity::High, "Obfuscated Code",
                                      []() -> std::span<const Row> { return kSC3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&SC1_PATTERNS, &SC2_PATTERNS, &SC3_PATTERNS};
    return kGroups;
}

bool is_dep_file(std::string_view path) { return contains_any(utf8::to_lower(path), kDepFileWords); }

bool is_trusted_fetch(std::string_view text) {
    if (safe_install_re().is_match(text)) return true;
    // Trusted by host only when there is a URL and every URL's host is a trusted one: a listed
    // name elsewhere in the text (a path, a query, a longer host) proves nothing.
    bool any_url = false;
    for (std::size_t at = text.find("://"); at != text.npos; at = text.find("://", at + 1)) {
        if (at == 0 || !scheme_char(text[at - 1])) continue;
        any_url = true;
        std::size_t end = at + 3, len = 0;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || space_at(text, end, len)) break;
            end += c & 0x80 ? std::max<std::size_t>(len, 1) : 1;
        }
        std::string_view authority = text.substr(at + 3, end - at - 3);
        if (const auto user = authority.rfind('@'); user != authority.npos) authority.remove_prefix(user + 1);
        authority = authority.substr(0, authority.find(':'));
        std::string host(authority);
        std::transform(host.begin(), host.end(), host.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (!host_trusted(host)) return false;
    }
    return any_url;
}

std::string normalize_name(std::string_view name) {
    std::string n = utf8::to_lower(name);
    std::replace(n.begin(), n.end(), '_', '-');
    return n;
}

std::size_t bounded_distance(std::string_view a, std::string_view b, std::size_t limit) {
    return distance_within(code_points(a), code_points(b), limit);
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    ScanState state(content, file);
    std::vector<PatternFinding> out;
    scan_into(state, out);
    return out;
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) {
    const bool dep_file = is_dep_file(state.file());
    if (dep_file) scan_group(SC1_PATTERNS, state, out);
    scan_group(SC2_PATTERNS, state, out);
    scan_group(SC3_PATTERNS, state, out);
    if (!dep_file) return;
    // Python words first: a path that also names package.json is still a Python file.
    const bool python = contains_any(utf8::to_lower(state.file()), kPythonFileWords);
    DependencyChecks checks{state, out, python ? popular_pypi() : popular_npm()};
    if (python) {
        python_dependencies(checks);
    } else {
        npm_dependencies(checks);
    }
}

}  // namespace hv::scanner::patterns::supply_chain_patterns
