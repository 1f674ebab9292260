#pragma once
// The shared machinery of the rule categories: a rule group with its table of rows, compiled
// once on first use, and the group scan. Used by the category files only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "scanner/patterns/chain.hpp"
#include "scanner/patterns/hand_matched.hpp"
#include "scanner/patterns/models.hpp"

namespace hv::scanner::patterns {

// One row of a rule group as the program holds it, before the "(?i)" prefix.
struct Row {
    std::string_view pattern;
    float confidence;
    // RE2's memory budget for this row; 0 for the default. Rows with long counted repetitions
    // need more, or RE2 gives up its DFA for the slow NFA on some texts.
    std::int64_t max_mem = 0;
    // What the shared prefilter looks for instead of the row, when the row itself costs Hyperscan
    // too much to compile (a long counted repetition, a repeated group of Unicode words): it must
    // match wherever the row matches, with the same end. Empty: the row itself.
    std::string_view prefilter = {};
    // The row written as a chain of tokens (chain.hpp), for a row whose DFA a crafted text makes
    // RE2 give up: its matches are then put together from its tokens' instead of searched with
    // the row. The chain must match exactly what the row matches (each match's begin and end).
    const ChainSpec* chain = nullptr;
    // The row found by hand (hand_matched.hpp), for a row no chain fits that a crafted text
    // makes leave RE2's DFA; it must find exactly the row's matches.
    HandMatcher hand = nullptr;
};

inline constexpr std::int64_t kDefaultRowMaxMem = 8 << 20;  // RE2's own default
inline constexpr std::int64_t kLargeRowMaxMem = 256 << 20;

// A scan reports at most this many findings per row; the next row still runs. Without a cap a
// text of 16 MiB of zero-width spaces would yield millions of findings.
inline constexpr std::size_t kMaxFindingsPerRow = 100;

struct PatternEntry {
    regex::Regex regex;
    float confidence;
    std::shared_ptr<const ChainMatcher> chain;  // for a chain row
    HandMatcher hand = nullptr;                   // for a row found by hand
};

// The DEBUG record of a chain row given up in part of one text (too many of its tokens in some of
// its 1 MiB windows; `windows` says how many).
inline constexpr std::string_view kChainGivenUp = "Pattern row not matched: too many partial matches in the text";

// What sets a group apart from the common case; the defaults fit nearly every group.
struct GroupTraits {
    // Put in front of every row before it is compiled.
    std::string_view prefix = "(?i)";
    // False for a group that runs only for some files: its table is built on the first such
    // file rather than on the first scan, and the shared prefilter leaves it out.
    bool on_first_scan = true;
    // Called on each finding of the group before it is kept (matched text already cut), for a
    // severity or confidence that depends on the match.
    void (*adjust)(PatternFinding&) = nullptr;
};

class RuleGroup {
public:
    using RowsFn = std::span<const Row> (*)();
    constexpr RuleGroup(std::string_view rule_id, std::string_view name, std::string_view category,
                        Severity severity, std::string_view message, RowsFn rows, GroupTraits traits = {})
        : rule_id_(rule_id),
          name_(name),
          category_(category),
          message_(message),
          severity_(severity),
          rows_(rows),
          traits_(traits) {}
    RuleGroup(const RuleGroup&) = delete;
    RuleGroup& operator=(const RuleGroup&) = delete;

    std::string_view rule_id() const { return rule_id_; }
    std::string_view name() const { return name_; }
    std::string_view category() const { return category_; }
    std::string_view message() const { return message_; }
    Severity severity() const { return severity_; }
    std::span<const Row> rows() const { return rows_(); }
    const GroupTraits& traits() const { return traits_; }

    // The compiled table, in row order: built by the first caller while any others wait.
    // A row that does not compile is a defect of the built-in table: the build throws
    // std::logic_error "invalid regex: <rule id> row <n>: <reason>" (compile_errors names it).
    const std::vector<PatternEntry>& table() const;
    // Each row that does not compile, as "<rule id> row <n>: <reason>" (rows count from 1).
    std::vector<std::string> compile_errors() const;
    // How many times the table was built (1 once it has been used).
    unsigned builds() const { return builds_.load(); }

private:
    std::string_view rule_id_, name_, category_, message_;
    Severity severity_;
    RowsFn rows_;
    GroupTraits traits_;
    mutable std::once_flag once_;
    mutable std::vector<PatternEntry> table_;
    mutable std::atomic<unsigned> builds_{0};
};

// The rule groups of every category that scan_file_patterns runs, in scan order (those that run
// only for some files included).
std::span<const RuleGroup* const> all_groups();

// What the groups of one scan share: the text, the file, the line numbering and, with the
// prefilter, which rows may match and where their last match may end.
class ScanState {
public:
    ScanState(std::string_view content, std::string_view file, bool prefilter = true);
    ~ScanState();
    ScanState(const ScanState&) = delete;
    ScanState& operator=(const ScanState&) = delete;

    std::string_view content() const { return content_; }
    std::string_view file() const { return file_; }

    struct Prefilter;

private:
    friend void scan_group(const RuleGroup& group, ScanState& state, std::vector<PatternFinding>& out);
    bool valid_utf8();

    std::string_view content_;
    std::string_view file_;
    LineIndex lines_;
    std::optional<bool> valid_utf8_;
    const Prefilter* prefilter_ = nullptr;
    std::vector<std::size_t> last_end_;  // per row of the prefilter's groups, from the prefilter
};

// Appends one finding per match of each row of the group: rows in order, matches left to right,
// at most kMaxFindingsPerRow per row.
void scan_group(const RuleGroup& group, ScanState& state, std::vector<PatternFinding>& out);

// A category's scan when it is nothing but the group scan of each of its groups, in order: the
// same over a scan already set up, and over a text of its own (content first).
void scan_groups_into(std::span<const RuleGroup* const> groups, ScanState& state, std::vector<PatternFinding>& out);
std::vector<PatternFinding> scan_groups(std::span<const RuleGroup* const> groups, std::string_view content,
                                        std::string_view file);

// A finding with the constants of a rule id that has no rows of its own (the explanation and
// remediation filled in from the rule id).
PatternFinding make_finding(std::string_view rule_id, std::string_view name, std::string_view category,
                            Severity severity, float confidence, std::string message, std::string_view file,
                            std::uint64_t line, std::string matched_text);

}  // namespace hv::scanner::patterns
