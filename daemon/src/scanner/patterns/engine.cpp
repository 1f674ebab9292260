#include "scanner/patterns/engine.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "scanner/patterns/data_exfiltration.hpp"
#include "scanner/patterns/excessive_agency.hpp"
#include "scanner/patterns/mcp_tool_poisoning.hpp"
#include "scanner/patterns/memory_poisoning.hpp"
#include "scanner/patterns/output_handling.hpp"
#include "scanner/patterns/privilege_escalation.hpp"
#include "scanner/patterns/prompt_injection.hpp"
#include "scanner/patterns/rogue_agent.hpp"
#include "scanner/patterns/supply_chain_patterns.hpp"
#include "scanner/patterns/system_prompt_leakage.hpp"
#include "scanner/patterns/tool_misuse.hpp"

namespace hv::scanner::patterns {
namespace {

constexpr std::string_view kInvalidRegex = "invalid regex";
constexpr std::size_t kNotCandidate = static_cast<std::size_t>(-2);
constexpr std::size_t kAnywhere = regex::MultiRegex::kAnywhere;

Result<regex::Regex> compile_row(const RuleGroup& g, const Row& row) {
    std::string source(g.traits().prefix);
    source += row.pattern;
    regex::Regex::Options opt;
    opt.max_mem = row.max_mem > 0 ? row.max_mem : kDefaultRowMaxMem;
    return regex::Regex::compile(source, opt);
}

std::string row_error(const RuleGroup& g, std::size_t i, const Error& e) {
    return std::string(g.rule_id()) + " row " + std::to_string(i + 1) + ": " + e.to_string();
}

std::vector<const RuleGroup*> collect_groups() {
    std::vector<const RuleGroup*> all;
    // Categories in the order scan_file_patterns runs them.
    for (auto span : {prompt_injection::groups(), data_exfiltration::groups(), privilege_escalation::groups(),
                      supply_chain_patterns::groups(), excessive_agency::groups(), output_handling::groups(),
                      memory_poisoning::groups(), tool_misuse::groups(), rogue_agent::groups(),
                      system_prompt_leakage::groups(), mcp_tool_poisoning::groups()})
        all.insert(all.end(), span.begin(), span.end());
    return all;
}

}  // namespace

const std::vector<PatternEntry>& RuleGroup::table() const {
    std::call_once(once_, [this] {
        std::vector<PatternEntry> t;
        const auto rows = rows_();
        t.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto re = compile_row(*this, rows[i]);
            if (!re) throw std::logic_error(std::string(kInvalidRegex) + ": " + row_error(*this, i, re.error()));
            std::shared_ptr<const ChainMatcher> chain;
            if (rows[i].chain) {
                auto c = ChainMatcher::compile(*rows[i].chain, traits_.prefix);
                if (!c) throw std::logic_error(std::string(kInvalidRegex) + ": " + row_error(*this, i, c.error()));
                chain = std::make_shared<const ChainMatcher>(std::move(*c));
            }
            t.push_back({std::move(*re), rows[i].confidence, std::move(chain), rows[i].hand});
        }
        table_ = std::move(t);
        builds_.fetch_add(1);
    });
    return table_;
}

std::vector<std::string> RuleGroup::compile_errors() const {
    std::vector<std::string> out;
    const auto rows = rows_();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (auto re = compile_row(*this, rows[i]); !re) out.push_back(row_error(*this, i, re.error()));
    return out;
}

std::span<const RuleGroup* const> all_groups() {
    static const std::vector<const RuleGroup*> all = collect_groups();
    return all;
}

// One multi-pattern database over the rows of every group that runs on every scan, built after
// their tables. A group left out is searched row by row without it.
struct ScanState::Prefilter {
    regex::MultiRegex multi;
    std::vector<std::pair<const RuleGroup*, std::size_t>> base;  // first row of each group

    Prefilter() {
        std::vector<regex::Regex> rows;
        for (const RuleGroup* g : all_groups()) {
            if (!g->traits().on_first_scan) continue;
            base.emplace_back(g, rows.size());
            const auto& table = g->table();
            for (std::size_t i = 0; i < table.size(); ++i) {
                const Row& row = g->rows()[i];
                if (row.prefilter.empty()) {
                    rows.push_back(table[i].regex);
                    continue;
                }
                auto loose = regex::Regex::compile(std::string(g->traits().prefix) + std::string(row.prefilter));
                if (!loose) throw std::logic_error(std::string(kInvalidRegex) + ": " + row_error(*g, i, loose.error()));
                rows.push_back(std::move(*loose));
            }
        }
        multi = regex::MultiRegex(std::move(rows));
    }
    std::size_t base_of(const RuleGroup* g) const {
        for (const auto& [group, first] : base)
            if (group == g) return first;
        return kNotCandidate;
    }
    static const Prefilter& get() {
        static const Prefilter p;
        return p;
    }
};

ScanState::ScanState(std::string_view content, std::string_view file, bool prefilter)
    : content_(content), file_(file), lines_(content) {
    if (!prefilter) return;
    prefilter_ = &Prefilter::get();
    // For each row: not a candidate, a candidate anywhere, or the last offset where a match of it
    // may end (a search past that offset cannot find another).
    last_end_.assign(prefilter_->multi.rows().size(), kNotCandidate);
    prefilter_->multi.for_each_candidate(content, [&](std::size_t row, std::size_t end) {
        std::size_t& last = last_end_[row];
        if (end == kAnywhere || last == kAnywhere) {
            last = kAnywhere;
        } else if (last == kNotCandidate || end > last) {
            last = end;
        }
        return true;
    });
}

ScanState::~ScanState() = default;

bool ScanState::valid_utf8() {
    if (!valid_utf8_) valid_utf8_ = utf8::is_valid(content_);
    return *valid_utf8_;
}

void scan_group(const RuleGroup& group, ScanState& state, std::vector<PatternFinding>& out) {
    const auto& table = group.table();
    const std::string_view text = state.content_;
    const std::size_t base = state.prefilter_ ? state.prefilter_->base_of(&group) : kNotCandidate;
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::size_t last_end = kAnywhere;
        if (base != kNotCandidate) {
            last_end = state.last_end_[base + i];
            if (last_end == kNotCandidate) continue;
        }
        const auto add = [&](std::size_t begin, std::size_t end) {
            PatternFinding f;
            f.rule_id = group.rule_id();
            f.pattern_name = group.name();
            f.category = group.category();
            f.severity = group.severity();
            f.confidence = table[i].confidence;
            f.message = group.message();
            f.file = state.file_;
            f.start_line = state.lines_.line_of(begin);
            f.matched_text = std::string(cut_matched_text(text.substr(begin, end - begin)));
            f.explanation = get_explanation(group.rule_id());
            f.remediation = get_remediation(group.rule_id());
            if (group.traits().adjust) group.traits().adjust(f);
            out.push_back(std::move(f));
        };
        if (table[i].hand && state.valid_utf8()) {
            std::vector<ChainMatcher::Span> spans;
            table[i].hand(text, kMaxFindingsPerRow, spans);
            for (const auto& sp : spans) add(sp.begin, sp.end);
            continue;
        }
        if (table[i].chain) {
            std::vector<ChainMatcher::Span> spans;
            std::size_t given_up = 0;
            if (table[i].chain->matches(text, kMaxFindingsPerRow, spans, &given_up) == ChainMatcher::Outcome::done) {
                if (given_up > 0)
                    log::debug(kChainGivenUp,
                               {{"rule", group.rule_id()}, {"row", i + 1}, {"file", state.file_}, {"windows", given_up}});
                for (const auto& sp : spans) add(sp.begin, sp.end);
                continue;
            }
        }
        std::size_t found = 0;
        table[i].regex.for_each(text, [&](const regex::Match& m) {
            add(m.begin(), m.end());
            if (++found == kMaxFindingsPerRow) return false;
            return last_end == kAnywhere || m.end() < last_end;
        });
    }
}

void scan_groups_into(std::span<const RuleGroup* const> groups, ScanState& state, std::vector<PatternFinding>& out) {
    for (const RuleGroup* g : groups) scan_group(*g, state, out);
}

std::vector<PatternFinding> scan_groups(std::span<const RuleGroup* const> groups, std::string_view content,
                                        std::string_view file) {
    ScanState state(content, file);
    std::vector<PatternFinding> out;
    scan_groups_into(groups, state, out);
    return out;
}

PatternFinding make_finding(std::string_view rule_id, std::string_view name, std::string_view category,
                            Severity severity, float confidence, std::string message, std::string_view file,
                            std::uint64_t line, std::string matched_text) {
    PatternFinding f;
    f.rule_id = rule_id;
    f.pattern_name = name;
    f.category = category;
    f.severity = severity;
    f.confidence = confidence;
    f.message = std::move(message);
    f.file = file;
    f.start_line = line;
    f.matched_text = std::move(matched_text);
    f.explanation = get_explanation(rule_id);
    f.remediation = get_remediation(rule_id);
    return f;
}

}  // namespace hv::scanner::patterns
