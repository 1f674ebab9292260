#pragma once
// The built-in pattern tables of the proxy (prompt injection, response filter, secrets) and the
// compilation shared with the signed pattern feed. Each table compiles once, at its first read;
// a row that does not compile is logged at ERROR (`label`, `pattern`, `err`) and left out.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace hv::proxy {

// One pattern definition of the feed's payload.
struct PatternDef {
    std::string category;
    std::string label;
    std::string regex;
};

// A fixed row: category (empty for secrets), label, expression.
struct PatternRow {
    std::string_view category;
    std::string_view label;
    std::string_view pattern;
};

struct InjectionPattern {
    std::string category;
    std::string label;
    regex::Regex regex;
};
struct FilterPattern {
    std::string category;
    std::string label;
    regex::Regex regex;
};
struct SecretPattern {
    std::string label;
    regex::Regex regex;
};

namespace injection {
inline constexpr std::string_view kCompileFailed = "Failed to compile injection regex";
std::span<const PatternRow> rows();  // INJECTION_PATTERNS, 23 rows
const std::vector<InjectionPattern>& patterns();
std::vector<InjectionPattern> compile_patterns(std::span<const PatternDef> defs);
}  // namespace injection

namespace response_filter {
inline constexpr std::string_view kCompileFailed = "Failed to compile response filter regex";
std::span<const PatternRow> rows();  // RESPONSE_PATTERNS, 19 rows
const std::vector<FilterPattern>& patterns();
std::vector<FilterPattern> compile_patterns(std::span<const PatternDef> defs);
}  // namespace response_filter

namespace inspector {
inline constexpr std::string_view kCompileFailed = "Failed to compile secret regex";
std::span<const PatternRow> rows();  // SECRET_PATTERNS, 16 rows
const std::vector<SecretPattern>& patterns();
}  // namespace inspector

}  // namespace hv::proxy
