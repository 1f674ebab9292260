#include "secrets/detector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/key_shapes.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"

namespace hv::secrets {
namespace {

constexpr std::array<std::string_view, kSecretKindCount> kDebug = {
    "AwsAccessKey", "AwsSecretKey",  "GitHubToken",   "OpenAiKey",     "AnthropicKey", "GcpServiceAccount",
    "SlackToken",   "PrivateKey",    "GenericApiKey", "GenericSecret", "Password"};
constexpr std::array<std::string_view, kSecretKindCount> kDisplay = {
    "AWS Access Key", "AWS Secret Key", "GitHub Token", "OpenAI API Key", "Anthropic API Key", "GCP Service Account",
    "Slack Token",    "Private Key",    "API Key",      "Secret/Token",   "Password"};

using K = SecretKind;
constexpr detector::Row kPatterns[] = {
    {"aws_access_key", key_shapes::kAwsAccessKey, K::AwsAccessKey},
    {"aws_secret_key", key_shapes::kAwsSecretKey, K::AwsSecretKey},
    {"github_token", key_shapes::kGitHubToken, K::GitHubToken},
    {"openai_key", key_shapes::kOpenAiKey, K::OpenAiKey},
    {"anthropic_key", key_shapes::kAnthropicKey, K::AnthropicKey},
    {"gcp_service_acct", key_shapes::kGcpServiceAccount, K::GcpServiceAccount},
    {"slack_token", key_shapes::kSlackToken, K::SlackToken},
    {"private_key", key_shapes::kPrivateKey, K::PrivateKey},
    {"generic_api_key", key_shapes::kGenericApiKey, K::GenericApiKey},
    {"generic_secret", key_shapes::kGenericSecret, K::GenericSecret},
    {"password", key_shapes::kPassword, K::Password},
};
constexpr detector::Row kClassifiers[] = {
    {"aws_access_key", R"(^AKIA[0-9A-Z]{16}$)", K::AwsAccessKey},
    {"github_token", R"(^gh[pousr]_[A-Za-z0-9_]{36,}$)", K::GitHubToken},
    {"openai_key", R"(^sk-[A-Za-z0-9]{20,}$)", K::OpenAiKey},
    {"anthropic_key", R"(^sk-ant-[A-Za-z0-9\-_]{40,}$)", K::AnthropicKey},
    {"slack_token", R"(^xox[baprs]-[0-9]{10,}-[0-9A-Za-z\-]{10,}$)", K::SlackToken},
};

struct Table {
    std::vector<SecretKind> kinds;
    regex::MultiRegex multi;
};

Table compile(std::span<const detector::Row> rows) {
    Table t;
    std::vector<regex::Regex> compiled;
    for (const auto& r : rows) {
        auto re = regex::Regex::compile(r.pattern);
        if (!re) continue;  // left out without a message
        compiled.push_back(std::move(*re));
        t.kinds.push_back(r.kind);
    }
    t.multi = regex::MultiRegex(std::move(compiled));
    return t;
}

const Table& patterns() {
    static const Table t = compile(kPatterns);
    return t;
}
const Table& classifiers() {
    static const Table t = compile(kClassifiers);
    return t;
}

std::size_t head_len(std::string_view m) {
    std::size_t h = std::min<std::size_t>(4, m.size());
    while (h > 0 && h < m.size() && (static_cast<unsigned char>(m[h]) & 0xC0) == 0x80) --h;
    return h;
}
std::size_t tail_len(std::string_view m) {
    std::size_t t = std::min<std::size_t>(4, m.size());
    while (t > 0 && (static_cast<unsigned char>(m[m.size() - t]) & 0xC0) == 0x80) --t;
    return t;
}

struct Hit {
    std::size_t begin, end;  // within the line
};

// The line with every match replaced by its mask; overlapping matches are masked as one.
std::string masked_line(std::string_view line, std::vector<Hit> hits) {
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(line.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t b = hits[i].begin, e = hits[i].end;
        for (++i; i < hits.size() && hits[i].begin < e; ++i) e = std::max(e, hits[i].end);
        out.append(line.substr(pos, b - pos));
        out += detector::mask(line.substr(b, e - b));
        pos = e;
    }
    out.append(line.substr(pos));
    return out;
}

void scan_line(std::string_view path, std::string_view line, std::uint64_t number, const std::vector<bool>& rows,
               std::vector<detector::SecretFinding>& out) {
    const Table& t = patterns();
    const std::size_t first = out.size();
    std::vector<Hit> hits;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r]) continue;
        t.multi.rows()[r].for_each(line, [&](const regex::Match& m) {
            out.push_back({std::string(path), detector::mask(m.text(line)), {}, number, t.kinds[r]});
            hits.push_back({m.begin(), m.end()});
            return true;
        });
    }
    if (out.size() == first) return;
    const std::string masked = masked_line(line, std::move(hits));
    for (std::size_t i = first; i < out.size(); ++i) out[i].line = masked;
}

// The line that starts at `ls`: its content without the terminator, and where the next begins.
std::string_view line_at(std::string_view text, std::size_t ls, std::size_t& next) {
    const void* nl = std::memchr(text.data() + ls, '\n', text.size() - ls);
    std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    next = nl ? le + 1 : text.size() + 1;
    if (nl && le > ls && text[le - 1] == '\r') --le;
    return text.substr(ls, le - ls);
}

}  // namespace

std::string_view debug_name(SecretKind k) { return kDebug[static_cast<std::size_t>(k)]; }
std::string_view json_name(SecretKind k) { return json::Enum<SecretKind>::names[static_cast<std::size_t>(k)]; }
std::string_view display_name(SecretKind k) { return kDisplay[static_cast<std::size_t>(k)]; }

namespace detector {

std::span<const Row> pattern_rows() { return kPatterns; }
std::span<const Row> classifier_rows() { return kClassifiers; }
std::size_t compiled_patterns() { return patterns().kinds.size(); }
std::size_t compiled_classifiers() { return classifiers().kinds.size(); }

std::string mask(std::string_view m) {
    if (m.size() <= 8) return std::string(m.size(), '*');
    const std::size_t h = head_len(m), t = tail_len(m);
    std::string out(m.substr(0, h));
    out.append(m.size() - h - t, '*');
    out.append(m.substr(m.size() - t));
    return out;
}

std::vector<SecretFinding> scan_text(std::string_view path, std::string_view text) {
    const Table& t = patterns();
    const std::size_t nrows = t.kinds.size();
    std::vector<SecretFinding> out;
    if (text.empty() || nrows == 0) return out;

    // Candidate lines per row from one pass over the whole text; a per-line match ends where a
    // whole-text match ends, so no line with a match is missed.
    std::vector<bool> anywhere(nrows, false);
    bool any_anywhere = false;
    std::vector<std::pair<std::size_t, std::size_t>> cand;  // (line start, row)
    std::vector<std::size_t> line_lo(nrows, 1), line_hi(nrows, 0);  // the last recorded line per row
    t.multi.for_each_candidate(
        text,
        [&](std::size_t row, std::size_t end) {
            if (end == regex::MultiRegex::kAnywhere) {
                anywhere[row] = true;
                any_anywhere = true;
                return true;
            }
            if (end == 0) return true;
            const std::size_t last = end - 1;
            if (text[last] == '\n') return true;  // no match within a line ends on its terminator
            if (last >= line_lo[row] && last < line_hi[row]) return true;
            const void* prev = last ? ::memrchr(text.data(), '\n', last) : nullptr;
            const std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - text.data()) + 1 : 0;
            const void* nl = std::memchr(text.data() + last, '\n', text.size() - last);
            line_lo[row] = ls;
            line_hi[row] = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
            cand.emplace_back(ls, row);
            return true;
        },
        true);

    if (any_anywhere) {
        std::sort(cand.begin(), cand.end());
        std::size_t ci = 0, ls = 0, next = 0;
        std::uint64_t number = 1;
        while (ls < text.size()) {
            std::string_view line = line_at(text, ls, next);
            std::vector<bool> rows = anywhere;
            for (; ci < cand.size() && cand[ci].first == ls; ++ci) rows[cand[ci].second] = true;
            scan_line(path, line, number, rows, out);
            ls = next;
            ++number;
        }
        return out;
    }

    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::size_t counted_to = 0;
    std::uint64_t number = 1;
    for (std::size_t i = 0; i < cand.size();) {
        const std::size_t ls = cand[i].first;
        number += static_cast<std::uint64_t>(std::count(text.data() + counted_to, text.data() + ls, '\n'));
        counted_to = ls;
        std::vector<bool> rows(nrows, false);
        for (; i < cand.size() && cand[i].first == ls; ++i) rows[cand[i].second] = true;
        std::size_t next;
        scan_line(path, line_at(text, ls, next), number, rows, out);
    }
    return out;
}

std::vector<SecretFinding> scan_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const std::string shown = utf8::sanitize(path.native());
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        log::debug(kSkipOverCap, {{"path", shown}, {"size", static_cast<std::uint64_t>(st.st_size)}});
        return {};
    }
    auto text = fscache::read_to_string(path, kMaxFileBytes);
    if (!text) return {};
    return scan_text(shown, *text);
}

std::optional<SecretKind> classify(std::string_view token) {
    const Table& t = classifiers();
    for (std::size_t r = 0; r < t.kinds.size(); ++r)
        if (t.multi.rows()[r].full_match(token)) return t.kinds[r];
    return std::nullopt;
}

}  // namespace detector
}  // namespace hv::secrets
