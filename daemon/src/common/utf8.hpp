#pragma once
// UTF-8 checks, lossy repair of outside bytes and Unicode lower-casing.
// Bytes from the kernel, /proc and files go through sanitize() where they enter, so every
// text that later reaches a JSON writer or a log line is valid UTF-8.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hv::utf8 {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Length of the valid UTF-8 prefix of `bytes` (bytes.size() when all of it is valid).
size_t valid_prefix(std::string_view bytes);

// Replaces every invalid sequence with U+FFFD. Each maximal subpart of an ill-formed sequence
// becomes one U+FFFD (the Unicode "substitution of maximal subparts" practice), so
// "\xF0\x9F\x98" gives one replacement and "\xC0\xAF" gives two. Valid input comes back unchanged.
std::string sanitize(std::string_view bytes);

// Full Unicode lower-case mapping (ICU root locale: one character may become several,
// final sigma is context-sensitive). ASCII input takes a fast path. Invalid sequences are
// first replaced as by sanitize().
std::string to_lower(std::string_view text);

// Full Unicode upper-case mapping (ICU root locale: "ß" becomes "SS", dotless "ı" becomes "I",
// long "ſ" becomes "S"). ASCII input takes a fast path. Invalid sequences are first replaced as
// by sanitize().
std::string to_upper(std::string_view text);

// `a` equals `lower` (an ASCII lower-case text) with ASCII letters of `a` compared without case.
inline bool equals_ascii_lower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// True for the Unicode White_Space code points.
bool is_white_space(char32_t cp);

// The text without Unicode White_Space at either end. Bytes that do not decode as UTF-8 count
// as non-space, so any byte string is accepted.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of Unicode White_Space, empty pieces dropped. Bytes that do
// not decode as UTF-8 count as non-space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The first `n` characters of a text (code points counted by their lead bytes; a cut never
// falls inside a sequence).
std::string_view first_chars(std::string_view text, size_t n);

// `text` itself when it holds at most `max_bytes` bytes, else its beginning cut at a character
// boundary and followed by "…", at most `max_bytes` bytes in all (`max_bytes` at least 6).
std::string cut_marked(std::string_view text, size_t max_bytes);

// The character at text[i] (i < text.size()): its code point in `cp` and its length in bytes.
// An ill-formed sequence gives U+FFFD and the length of its maximal subpart (as sanitize()
// replaces it), so a walk by next_char() visits every byte once and never stops.
size_t next_char(std::string_view text, size_t i, char32_t& cp);

// True for the code points that outside text must not put raw in front of a reader, because
// they end a line for some readers or reorder or hide what is shown: the C0 controls, DEL, the
// C1 controls (U+0085 NEL among them), the line and paragraph separators U+2028 and U+2029,
// and the bidirectional and invisible marks U+061C, U+200E, U+200F, U+202A to U+202E and
// U+2066 to U+2069. Logs and terminal views write them as escapes.
constexpr bool is_unsafe_to_show(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
           cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// The lower-case copy of to_lower() together with ICU's record of the case-mapping edits, so
// that byte offsets found in the copy can be taken back to the input (lower-casing may change a
// character's byte length: "\u0130" becomes three bytes, the Kelvin sign one). Offsets refer to
// sanitize(input) when the input is not valid UTF-8.
class LowerMapped {
public:
    explicit LowerMapped(std::string_view text);
    ~LowerMapped();
    LowerMapped(const LowerMapped&) = delete;
    LowerMapped& operator=(const LowerMapped&) = delete;

    const std::string& text() const { return lower_; }

    // The input offset, on a character boundary, of `offset` in text(). An offset inside the
    // lower-case form of one input character gives that character's start, or its end when
    // `towards_end`. Offsets past the end give the input's size.
    std::size_t source_offset(std::size_t offset, bool towards_end) const;
    // The offset in text() of an input offset that lies on a character boundary.
    std::size_t lower_offset(std::size_t source) const;

private:
    struct Impl;
    std::string lower_;
    std::unique_ptr<Impl> impl_;  // null: every offset maps to itself
};

}  // namespace hv::utf8
