#include "common/mask.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "common/key_shapes.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace hv::mask {
namespace {

constexpr std::string_view kStars = "****";
constexpr std::size_t kKeptChars = 4;
constexpr std::size_t kMinRun = 20;

constexpr std::array<std::string_view, 4> kSecretArgWords = {"key", "token", "secret", "password"};
constexpr std::array<std::string_view, 6> kSecretHeaders = {"authorization", "proxy-authorization", "x-api-key",
                                                            "x-goog-api-key", "cookie", "set-cookie"};

struct Span {
    std::size_t begin, end;
};

struct Shapes {
    std::vector<regex::Regex> rows;
    regex::MultiRegex multi;
};

// Compiled once; a shape that does not compile is left out.
const Shapes& shapes() {
    static const Shapes s = [] {
        Shapes out;
        std::vector<regex::Regex> all;
        for (const auto& shape : key_shapes::kAll)
            if (auto re = regex::Regex::compile(shape.pattern)) all.push_back(std::move(*re));
        out.rows = all;
        out.multi = regex::MultiRegex(std::move(all));
        return out;
    }();
    return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ci(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && ascii_lower(hay[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != b[i]) return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_run_char(char c, bool slash) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           (c == '/' && slash) || c == '=' || c == '.' || c == '-';
}

bool is_param_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '[' || c == ']';
}

bool ends_param_value(char c) { return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || is_blank(c); }

void add_shape_spans(std::string_view text, std::vector<Span>& out) {
    const Shapes& s = shapes();
    if (s.rows.empty()) return;
    const std::vector<bool> rows = s.multi.candidate_rows(text, true);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r]) continue;
        s.rows[r].for_each(text, [&](const regex::Match& m) {
            const bool grouped = m.groups.size() > 1 && m.groups[1].matched;
            const regex::Span& g = grouped ? m.groups[1] : m.groups[0];
            if (g.end > g.begin) out.push_back({g.begin, g.end});
            return true;
        });
    }
}

bool secret_arg_name(std::string_view name) {
    for (auto w : kSecretArgWords)
        if (contains_ci(name, w)) return true;
    return false;
}

// "--name=value" and "--name value" (one or two leading dashes), words split at white space.
void add_argument_spans(std::string_view text, std::vector<Span>& out) {
    std::vector<Span> words;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t b = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > b) words.push_back({b, i});
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::string_view word = text.substr(words[w].begin, words[w].end - words[w].begin);
        if (word.size() < 2 || word[0] != '-') continue;
        const std::size_t dashes = word[1] == '-' ? 2 : 1;
        const std::size_t eq = word.find('=');
        std::string_view name = word.substr(dashes, eq == std::string_view::npos ? std::string_view::npos : eq - dashes);
        if (name.empty() || !secret_arg_name(name)) continue;
        if (eq != std::string_view::npos) {
            if (eq + 1 < word.size()) out.push_back({words[w].begin + eq + 1, words[w].end});
        } else if (w + 1 < words.size() && text[words[w + 1].begin] != '-') {
            out.push_back(words[w + 1]);
        }
    }
}

// Lines "<name>: <value>" for the header names above, any case, leading blanks allowed.
void add_header_spans(std::string_view text, std::vector<Span>& out) {
    std::size_t ls = 0;
    while (ls <= text.size()) {
        std::size_t le = text.find('\n', ls);
        if (le == std::string_view::npos) le = text.size();
        std::size_t i = ls;
        while (i < le && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t colon = text.find(':', i);
        if (colon != std::string_view::npos && colon < le) {
            std::size_t ne = colon;
            while (ne > i && (text[ne - 1] == ' ' || text[ne - 1] == '\t')) --ne;
            std::string_view name = text.substr(i, ne - i);
            bool secret = false;
            for (auto h : kSecretHeaders) secret = secret || equals_ci(name, h);
            if (secret) {
                std::size_t vb = colon + 1, ve = le;
                while (vb < ve && is_blank(text[vb])) ++vb;
                while (ve > vb && is_blank(text[ve - 1])) --ve;
                if (ve > vb) out.push_back({vb, ve});
            }
        }
        ls = le + 1;
    }
}

// "?name=value" and "&name=value" whose name holds one of the secret words: the value.
void add_query_spans(std::string_view text, std::vector<Span>& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?' && text[i] != '&') continue;
        std::size_t n = i + 1;
        while (n < text.size() && is_param_name_char(text[n])) ++n;
        if (n == i + 1 || n >= text.size() || text[n] != '=') continue;
        if (!secret_arg_name(text.substr(i + 1, n - i - 1))) continue;
        std::size_t e = n + 1;
        while (e < text.size() && !ends_param_value(text[e])) ++e;
        if (e > n + 1) out.push_back({n + 1, e});
    }
}

// `slash`: whether "/" continues a run (in a path it ends one).
void add_run_spans(std::string_view text, std::vector<Span>& out, bool slash) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_run_char(text[i], slash)) {
            ++i;
            continue;
        }
        const std::size_t b = i;
        bool letter = false, digit = false;
        for (; i < text.size() && is_run_char(text[i], slash); ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') digit = true;
            else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
        }
        if (i - b >= kMinRun && letter && digit) out.push_back({b, i});
    }
}

}  // namespace

std::string mask_value(std::string_view value) {
    std::size_t cut = 0, chars = 0;
    while (cut < value.size() && chars < kKeptChars) {
        cut = regex::Regex::next_char(value, cut);
        ++chars;
    }
    if (cut >= value.size()) return std::string(kStars);
    std::string out(value.substr(0, cut));
    out += kStars;
    return out;
}

namespace {

// What is hidden in a valid UTF-8 text: in order, overlapping values joined into one.
std::vector<Span> hidden_spans(std::string_view text, bool slash_in_runs) {
    std::vector<Span> spans;
    add_shape_spans(text, spans);
    add_argument_spans(text, spans);
    add_header_spans(text, spans);
    add_query_spans(text, spans);
    add_run_spans(text, spans, slash_in_runs);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> joined;
    for (const Span& s : spans) {
        if (!joined.empty() && s.begin < joined.back().end) {
            joined.back().end = std::max(joined.back().end, s.end);
            continue;
        }
        joined.push_back(s);
    }
    return joined;
}

std::string mask_spans(std::string_view input, bool slash_in_runs) {
    // Bytes that are no UTF-8 are shown as U+FFFD, so a cut never splits a character.
    std::string repaired;
    std::string_view text = input;
    if (!utf8::is_valid(input)) {
        repaired = utf8::sanitize(input);
        text = repaired;
    }
    const std::vector<Span> spans = hidden_spans(text, slash_in_runs);
    if (spans.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const Span& s : spans) {
        out.append(text.substr(pos, s.begin - pos));
        out += mask_value(text.substr(s.begin, s.end - s.begin));
        pos = s.end;
    }
    out.append(text.substr(pos));
    return out;
}

// Bytes looked at past a cut, so that a value the cut falls into is recognised whole (or by a
// piece long enough to be recognised on its own).

// The end of the first 4 characters of the value at `begin`, or `limit` when that comes first.
std::size_t kept_end(std::string_view text, std::size_t begin, std::size_t limit) {
    std::size_t kept = begin;
    for (std::size_t n = 0; n < kKeptChars && kept < limit; ++n) kept = regex::Regex::next_char(text, kept);
    return std::min(kept, limit);
}

// The masked form of the first `pos` bytes of a valid UTF-8 window that reaches past them: the
// values are those of the whole window, and one that `pos` falls into shows its characters before
// `pos` (4 at most) and "****".
std::string masked_before(std::string_view window, std::size_t pos) {
    std::string out;
    out.reserve(pos);
    std::size_t at = 0;
    for (const Span& s : hidden_spans(window, true)) {
        if (s.begin >= pos) break;
        out.append(window.substr(at, s.begin - at));
        if (s.end <= pos) {
            out += mask_value(window.substr(s.begin, s.end - s.begin));
            at = s.end;
            continue;
        }
        out.append(window.substr(s.begin, kept_end(window, s.begin, pos) - s.begin));
        out += kStars;
        return out;
    }
    out.append(window.substr(at, pos - at));
    return out;
}

// The first `max_bytes` bytes of `text` and the slack past them, with bytes that are no UTF-8
// shown as U+FFFD (as mask_text shows them).
std::string window_of(std::string_view text, std::size_t max_bytes) {
    const std::string_view raw = text.substr(0, std::min(text.size(), max_bytes + kCutSlack));
    return utf8::is_valid(raw) ? std::string(raw) : utf8::sanitize(raw);
}

}  // namespace

std::string mask_text(std::string_view text) { return mask_spans(text, true); }

std::string mask_path(std::string_view path) { return mask_spans(path, false); }

std::size_t clear_cut(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    // The window's bytes that are no UTF-8 stand as '?', one for one, so that its places are the
    // text's own.
    std::string window(text.substr(0, std::min(text.size(), pos + kCutSlack)));
    for (std::size_t at = 0; at < window.size();) {
        at += utf8::valid_prefix(std::string_view(window).substr(at));
        if (at < window.size()) window[at++] = '?';
    }
    for (const Span& s : hidden_spans(window, true)) {
        if (s.begin >= pos) break;
        if (s.end > pos) return kept_end(window, s.begin, pos);
    }
    return pos;
}

std::string_view clear_first_chars(std::string_view text, std::size_t max_chars) {
    return text.substr(0, clear_cut(text, utf8::first_chars(text, max_chars).size()));
}

std::string mask_first_chars(std::string_view text, std::size_t max_chars) {
    // Four bytes at most per character: the window holds the first `max_chars` whole.
    const std::string window = window_of(text, max_chars * 4);
    const std::size_t pos = utf8::first_chars(window, max_chars).size();
    if (pos >= window.size() && window.size() >= text.size()) return mask_spans(window, true);
    return masked_before(window, pos);
}

std::string mask_first_bytes(std::string_view text, std::size_t max_bytes) {
    const std::string window = window_of(text, max_bytes);
    if (max_bytes >= window.size() && window.size() >= text.size()) return mask_spans(window, true);
    // Back to the start of the character the bound falls into.
    std::size_t pos = std::min(max_bytes, window.size());
    while (pos > 0 && pos < window.size() && (static_cast<unsigned char>(window[pos]) & 0xC0) == 0x80) --pos;
    return masked_before(window, pos);
}

}  // namespace hv::mask
