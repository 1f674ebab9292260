#pragma once
// The file secret detector: credentials written in plain text in a file (cloud and provider API
// keys, tokens, private-key blocks, `key = "value"` assignments), found line by line with the
// detection table and reported masked; and the anchored classifier of one isolated token.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "secrets/secret_kind.hpp"

namespace hv::secrets {

namespace detector {

inline constexpr std::uint64_t kMaxFileBytes = 16777216;
inline constexpr std::string_view kSkipOverCap = "Skipping secret scan: file exceeds 16 MiB cap";

struct SecretFinding {
    std::string file_path;  // the scanned path as text (invalid UTF-8 replaced by U+FFFD)
    std::string masked;     // the whole matched text, masked
    std::string line;       // the line without its terminator, every match on it masked
    std::uint64_t line_number = 0;  // 1-based
    SecretKind kind{};
    bool operator==(const SecretFinding&) const = default;
};

// One row of a fixed table: a label (names the row, no output carries it), the expression and
// the kind it finds.
struct Row {
    std::string_view label;
    std::string_view pattern;
    SecretKind kind;
};
std::span<const Row> pattern_rows();     // PATTERNS, in SecretKind order
std::span<const Row> classifier_rows();  // CLASSIFIERS, anchored at both ends
// How many rows of each table compiled (compiles on first use).
std::size_t compiled_patterns();
std::size_t compiled_classifiers();

// Every match of every row on every line of the file, in line order, then row order, then left to
// right. Never fails: a missing, unreadable, non-regular, non-UTF-8 or over-cap file (DEBUG line
// kSkipOverCap with `path` and `size`) gives an empty list. Blocking.
std::vector<SecretFinding> scan_file(const std::filesystem::path& path);

// The per-line scan of scan_file over text already read (valid UTF-8), findings carrying
// `file_path`.
std::vector<SecretFinding> scan_text(std::string_view file_path, std::string_view text);

// The kind of the first CLASSIFIERS row that matches the whole token, or none.
std::optional<SecretKind> classify(std::string_view token);

// The mask of a matched text of n bytes: more than 8 bytes keep up to 4 bytes at each end (cut on
// character boundaries) with "*" for every byte between; 8 or fewer become n "*".
std::string mask(std::string_view match);

}  // namespace detector
}  // namespace hv::secrets
