#pragma once
// How `hv` shows daemon replies: lenient member lookups, texts made safe for a terminal, pretty
// JSON, and the writer that puts each piece on its stream at once.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "client.hpp"

namespace hv::cli {

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kReset = "\x1b[0m";

// The member's string when `v` is an object holding a string there, else nothing.
const std::string* string_member(const Json& v, std::string_view key);
// The member's text made safe for a terminal (see shown()), else `fallback`.
std::string text_member(const Json& v, std::string_view key, std::string_view fallback = "?");
// The member when it is a non-negative integer, else 0.
uint64_t count_member(const Json& v, std::string_view key);
// The member when it is an array, else an empty array.
const Json& list_member(const Json& v, std::string_view key);
// True when the member is the boolean true.
bool true_member(const Json& v, std::string_view key);

// A daemon text as printed in a layout: invalid UTF-8 replaced, and the C0 controls, DEL, the
// C1 controls, the line separators and the bidirectional marks (utf8::is_unsafe_to_show)
// written as \u{hex} (ESC as \u{1b}, RLO as \u{202e}), since the texts carry what agents did.
std::string shown(std::string_view text);
// `text` padded with spaces to `width` characters (code points); a longer text is kept whole.
std::string pad(std::string_view text, size_t width);
// Indented JSON (two spaces, member order kept); DEL, C1, the line separators and the
// bidirectional marks are escaped (\u202e) as well as the C0 controls, and text that is not
// UTF-8 is replaced, so the dump never fails.
std::string pretty(const Json& v);
// Compact JSON with the same escaping as pretty().
std::string compact(const Json& v);

// Writes to a stream, flushing each piece at once, or collects into a text (tests).
class Printer {
public:
    explicit Printer(std::FILE* file) : file_(file) {}
    explicit Printer(std::string* text) : text_(text) {}
    void print(std::string_view s);

private:
    std::FILE* file_ = nullptr;
    std::string* text_ = nullptr;
};

}  // namespace hv::cli
