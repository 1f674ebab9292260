#include "scanner/patterns/hand_matched.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "common/regex.hpp"

namespace hv::scanner::patterns {

namespace {

// The code point at `i` of valid UTF-8 and its length in bytes.
char32_t hm_decode(std::string_view t, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len > t.size()) {
        len = 1;
        return b;
    }
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    return cp;
}

bool hm_quote(std::string_view t, std::size_t i) { return i < t.size() && (t[i] == '\'' || t[i] == '"'); }

// The first place at or after `i` that is not white space (\s, a line feed included).
std::size_t hm_skip_space(std::string_view t, std::size_t i) {
    while (i < t.size()) {
        std::size_t len = 1;
        if (!regex::is_unicode_space(hm_decode(t, i, len))) break;
        i += len;
    }
    return i;
}

bool hm_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// TM1 row 8 over one text, its keywords taken in order.
//
// The row's choices, in the order a backtracking engine tries them: the longest run of white
// space after the keyword, "(" taken when it is there, the longest gap, then ['"]?\s*/. A
// shorter run reaches no place after the gap that the longest one does not (the gap stops at a
// line feed and is 80 characters at most either way), and a place inside the run is followed by
// what follows the run, so once the longest run's tries fail, every other fails too. The places
// after which ['"]?\s*/ matches are, for each "/", the white space run before it (and a quote
// just before that run) up to the "/" itself: the longest gap ends at the last such place within
// reach. Every place is looked at a bounded number of times, so the work is linear in the text.
class Tm1Row8 {
public:
    explicit Tm1Row8(std::string_view t) : t_(t) {}

    // The end of the match whose keyword ends at `a`, or none. `a` never decreases.
    std::optional<std::size_t> end_from(std::size_t a) {
        const std::size_t b = skip_space(a);
        while (!slashes_.empty() && slashes_.front().at < b) slashes_.pop_front();
        const std::size_t to = gap_to(b);
        if (b < t_.size() && t_[b] == '(') {
            // From after "(": 80 characters end one character later, unless a stop ended the gap.
            std::size_t to_after = to;
            if (count_ == kGap && to < t_.size() && t_[to] != ')' && t_[to] != '\n') to_after = next(to);
            if (auto e = end_after_gap(b + 1, to_after)) return e;
        }
        return end_after_gap(b, to);
    }

private:
    static constexpr std::size_t kGap = 80;
    struct Slash {
        std::size_t at;     // the "/"
        std::size_t first;  // the first place after which ['"]?\s* reaches it
    };

    std::size_t next(std::size_t i) const {
        ++i;
        while (i < t_.size() && hm_continuation(t_[i])) ++i;
        return i;
    }

    std::size_t skip_space(std::size_t i) {
        if (i >= ws_lo_ && i <= ws_hi_) return ws_hi_;
        const std::size_t e = hm_skip_space(t_, i);
        ws_lo_ = i;
        ws_hi_ = e;
        return e;
    }

    // Where a gap that begins at `from` (never decreasing) ends: after at most 80 characters, and
    // before a ")" or a line feed.
    std::size_t gap_to(std::size_t from) {
        if (from >= end_) {
            end_ = from;
            count_ = 0;
        } else {
            for (std::size_t i = start_; i < from; ++i) count_ -= !hm_continuation(t_[i]);
        }
        start_ = from;
        while (count_ < kGap && end_ < t_.size() && t_[end_] != ')' && t_[end_] != '\n') {
            end_ = next(end_);
            ++count_;
        }
        return end_;
    }

    // The first place of the white space run before the "/" at `at` (or of the quote before it).
    std::size_t first_before(std::size_t at) const {
        std::size_t p = at;
        while (p > 0) {
            std::size_t b = p - 1;
            while (b > 0 && hm_continuation(t_[b])) --b;
            std::size_t len = 1;
            if (!regex::is_unicode_space(hm_decode(t_, b, len))) break;
            p = b;
        }
        if (p > 0 && hm_quote(t_, p - 1)) --p;
        return p;
    }

    // The end of the match when the gap begins at `from` and may end anywhere up to `to`.
    std::optional<std::size_t> end_after_gap(std::size_t from, std::size_t to) {
        // Every "/" whose run reaches back to `to` or before; none after the first beyond `to`.
        while (slashes_.empty() || slashes_.back().at <= to) {
            if (scanned_ >= t_.size()) break;
            const void* hit = std::memchr(t_.data() + scanned_, '/', t_.size() - scanned_);
            if (!hit) {
                scanned_ = t_.size();
                break;
            }
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - t_.data());
            scanned_ = at + 1;
            slashes_.push_back({at, first_before(at)});
        }
        for (std::size_t k = slashes_.size(); k-- > 0;) {
            const Slash& s = slashes_[k];
            if (s.first > to) continue;
            const std::size_t p = std::min(to, s.at);
            if (p < from) return std::nullopt;
            const std::size_t e = skip_space(s.at + 1);
            return hm_quote(t_, e) ? e + 1 : e;
        }
        return std::nullopt;
    }

    std::string_view t_;
    std::deque<Slash> slashes_;
    std::size_t scanned_ = 0;  // "/" before this are in slashes_ (or behind every keyword)
    std::size_t start_ = 0, end_ = 0, count_ = 0;
    std::size_t ws_lo_ = 1, ws_hi_ = 0;  // skip_space(i) is ws_hi_ for i in [ws_lo_, ws_hi_]
};

// ASCII letters compared without case (the rows' (?i) adds no other form of these letters).
bool hm_lower_is(std::string_view t, std::size_t at, std::string_view lower) {
    if (at + lower.size() > t.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k)
        if ((t[at + k] | 0x20) != lower[k]) return false;
    return true;
}

// True when a word boundary stands before `at` (the previous character is no word character;
// `at` begins a word character, which the callers have checked).
bool hm_boundary_before(std::string_view t, std::size_t at) {
    if (at == 0) return true;
    std::size_t b = at - 1;
    while (b > 0 && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) --b;
    std::size_t len = 1;
    return !regex::is_word_char(hm_decode(t, b, len));
}

// Where "shutil" begins when `rm` (the place of "rm") is the one of a whole `\bshutil\.rmtree`
// ("s" in either case or as U+017F, which (?i) also takes); none otherwise.
std::optional<std::size_t> hm_shutil_before(std::string_view t, std::size_t rm) {
    if (!hm_lower_is(t, rm, "rmtree") || rm < 7 || t[rm - 1] != '.' || !hm_lower_is(t, rm - 6, "hutil")) return std::nullopt;
    std::size_t s = rm - 7;
    if ((t[s] | 0x20) != 's') {
        if (s == 0 || static_cast<unsigned char>(t[s - 1]) != 0xC5 || static_cast<unsigned char>(t[s]) != 0xBF)
            return std::nullopt;
        --s;  // U+017F, two bytes
    }
    if (!hm_boundary_before(t, s)) return std::nullopt;
    return s;
}

}  // namespace

void match_tm1_row8(std::string_view text, std::size_t limit, std::vector<ChainMatcher::Span>& out) {
    Tm1Row8 row(text);
    std::size_t pos = 0;
    for (std::size_t i = 0; out.size() < limit && i + 1 < text.size(); ++i) {
        if ((text[i] | 0x20) != 'r' || (text[i + 1] | 0x20) != 'm' || i < pos) continue;
        // The whole "shutil.rmtree" begins before its "rm"; an "rm" of it alone adds nothing: its
        // gap reaches no place the whole keyword's does not.
        const auto shutil = hm_shutil_before(text, i);
        std::size_t begin = i, after = i + 2;
        if (shutil && *shutil >= pos) {
            begin = *shutil;
            after = i + 6;
        } else if (!hm_boundary_before(text, i)) {
            continue;
        }
        if (const auto end = row.end_from(after)) {
            out.push_back({begin, *end});
            pos = *end;
            i = *end - 1;
        }
    }
}

void match_tp3_row8(std::string_view text, std::size_t limit, std::vector<ChainMatcher::Span>& out) {
    // default\s*[:=]\s*['"]: where it ends when it begins at `at`, or none.
    const auto opening_end = [&](std::size_t at) -> std::optional<std::size_t> {
        if (!hm_lower_is(text, at, "default")) return std::nullopt;
        std::size_t p = hm_skip_space(text, at + 7);
        if (p >= text.size() || (text[p] != ':' && text[p] != '=')) return std::nullopt;
        p = hm_skip_space(text, p + 1);
        if (!hm_quote(text, p)) return std::nullopt;
        return p + 1;
    };
    // The line being looked at: where it ends, its last quote and the characters before it.
    std::size_t line_start = 0, line_end = 0, last_quote = std::string_view::npos;
    std::size_t chars_to_quote = 0;   // characters from line_start to last_quote
    std::size_t counted_to = 0, counted = 0;  // characters from line_start to counted_to
    bool have_line = false;
    for (std::size_t at = 0; out.size() < limit && at < text.size(); ++at) {
        if ((text[at] | 0x20) != 'd') continue;
        const auto opened = opening_end(at);
        if (!opened) continue;
        const std::size_t e = *opened;
        if (!have_line || e > line_end || e < line_start) {
            // A new line: the one `e` lies in.
            const void* nl = e < text.size() ? std::memchr(text.data() + e, '\n', text.size() - e) : nullptr;
            line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
            line_start = e;
            while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
            last_quote = std::string_view::npos;
            for (std::size_t i = line_end; i > e; --i)
                if (text[i - 1] == '\'' || text[i - 1] == '"') {
                    last_quote = i - 1;
                    break;
                }
            counted_to = line_start;
            counted = 0;
            chars_to_quote = 0;
            if (last_quote != std::string_view::npos)
                for (std::size_t i = line_start; i < last_quote; ++i) chars_to_quote += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
            have_line = true;
        }
        // `.{500,}` greedy, then a quote: the line's last quote, when 500 characters lie between.
        if (last_quote != std::string_view::npos && last_quote >= e) {
            for (; counted_to < e; ++counted_to) counted += (static_cast<unsigned char>(text[counted_to]) & 0xC0) != 0x80;
            if (chars_to_quote - counted >= 500) {
                out.push_back({at, last_quote + 1});
                at = last_quote;  // on after the match
                continue;
            }
        }
        at = e - 1;  // no opening begins inside this one
    }
}

}  // namespace hv::scanner::patterns
