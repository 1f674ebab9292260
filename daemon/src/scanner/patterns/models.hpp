#pragma once
// The records of the skill pattern rules: a finding, its severity, the fixed explanation and
// remediation texts per rule id, and the line numbering of findings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace hv::scanner::patterns {

enum class Severity : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

std::string_view severity_name(Severity s);  // "Low", "Medium", "High", "Critical"

// One match of one row of one rule group.
struct PatternFinding {
    std::string rule_id;
    std::string pattern_name;
    std::string category;
    Severity severity = Severity::Low;
    float confidence = 0.0f;
    std::string message;
    std::string file;
    std::uint64_t start_line = 0;  // 1-based
    std::optional<std::string> matched_text;  // at most kMaxMatchedText bytes, valid UTF-8
    std::string explanation;
    std::string remediation;
    bool operator==(const PatternFinding&) const = default;
};

// The eleven members in their fixed order; the confidence widened to double precision
// (0.95 is written 0.949999988079071).
json::Value to_json(const PatternFinding& f);
json::Value to_json(const std::vector<PatternFinding>& findings);

inline constexpr std::size_t kMaxMatchedText = 200;

// The first kMaxMatchedText bytes of a match at most, cut before a character that would not fit.
std::string_view cut_matched_text(std::string_view match);

// Exact and case-sensitive; an unknown rule id gets the general texts.
std::string_view get_explanation(std::string_view rule_id);
std::string_view get_remediation(std::string_view rule_id);

// Line numbers of byte offsets in one text: 1 plus the line feeds before the offset (a carriage
// return does not count). The offsets of the line feeds are collected on the first lookup (four
// bytes each), each lookup is a binary search.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {}
    std::uint64_t line_of(std::size_t offset);

private:
    std::string_view text_;
    bool built_ = false;
    std::vector<std::uint32_t> feeds_;  // ascending
    std::vector<std::size_t> wide_;     // instead, for a text of 4 GiB or more
};

}  // namespace hv::scanner::patterns
