#pragma once
// The automatic skill scan: every skill location of every home through the supply-chain file
// scanner, the prompt-injection scan and the pattern rules, with one risk per location and one
// for the machine. Nothing is kept between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "scanner/injection.hpp"
#include "scanner/patterns/models.hpp"
#include "scanner/scan_budget.hpp"
#include "scanner/skill_surface.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::scanner::skill_surface {

// At most this many pattern findings are kept per root (the root's risk still weighs them all).
inline constexpr std::size_t kMaxPatternFindingsPerRoot = 10000;
inline constexpr std::size_t kInjectionDepth = 4;
inline constexpr std::size_t kPatternDepth = 5;
// The walk of one root stops after this many entries, as the skill-scan route's does; the root's
// result then says so in `message` and holds what was scanned before.
inline constexpr std::size_t kMaxRootEntries = 200'000;

struct SkillRootResult {
    std::string agent;
    std::string kind;
    std::string path;
    std::string owner;
    std::uint64_t files_scanned = 0;  // supply-chain reports made for the root
    std::vector<ModelArmorReport> injection_reports;  // only those with a finding
    std::vector<ScanReport> supply_findings;          // only those not clean
    std::vector<patterns::PatternFinding> pattern_findings;
    std::string risk;
    // Why the root's result is not the whole of it, else none (and not written): "Too many
    // files under <path>: more than 200000" when its walk stopped at the entry bound, "Scan
    // incomplete under <path>: <reason>" when the walk left folders out (nested too deep, no
    // descriptor to open them) or the scan's budget of bytes or time was spent, on this root or
    // on those before it (a root not walked at all holds nothing else).
    std::optional<std::string> message;
};

struct SkillScanAutoResult {
    std::uint64_t roots_found = 0;
    std::uint64_t files_scanned = 0;
    std::vector<SkillRootResult> results;
    std::string overall_risk = "clean";
};

// The regular files under `root` (the root followed when it is a link, links below it never;
// a file root gives itself) down to `max_depth`, the root being depth 0. Blocking.
//
// The scan itself walks each root once and reads each file once, through the walk's open
// directories (safe_open): the supply-chain report, the injection scan and the pattern rules all
// take the same bytes.
std::vector<std::filesystem::path> collect_files(const std::filesystem::path& root, std::size_t max_depth);
// The pattern walk's files: depth at most 5.
inline std::vector<std::filesystem::path> collect_root_files(const std::filesystem::path& root) {
    return collect_files(root, kPatternDepth);
}
// The injection walk's selection of a file name (already taken as UTF-8; "" when it was not).
bool is_injection_candidate(std::string_view file_name);

// The reports whose risk is not clean, in order.
std::vector<ScanReport> retain_risky(std::vector<ScanReport> reports);

// The limits of the automatic scan: kScanByteBudget bytes read, kAutoScanTimeBudget long.
inline ScanLimits auto_scan_limits(std::shared_ptr<const std::atomic<bool>> stop = {}) {
    return ScanLimits{kScanByteBudget, kAutoScanTimeBudget, std::move(stop)};
}

// Scans every root of enumerate(). Walks, reads and matching run on `blocking`; the task waits
// otherwise only for remote injection scans (one client per root from the skill-scan settings).
// Once `limits.stop` is set the scan ends at the next file, with a result that is not whole.
async::Task<SkillScanAutoResult> scan_all(async::Executor blocking, ScanLimits limits = auto_scan_limits());

// The same over given roots.
async::Task<SkillScanAutoResult> scan_roots(std::vector<SkillRoot> roots, async::Executor blocking,
                                            ScanLimits limits = auto_scan_limits());

}  // namespace hv::scanner::skill_surface

namespace hv::json {

// Written directly, injection confidences keep their 32-bit shortest form; pattern findings are
// always written with their own (widened) form.
template <>
struct Codec<scanner::skill_surface::SkillRootResult> {
    static void write(Writer& w, const scanner::skill_surface::SkillRootResult& r);
};

template <>
struct Record<scanner::skill_surface::SkillScanAutoResult> {
    using R = scanner::skill_surface::SkillScanAutoResult;
    static constexpr std::string_view name = "SkillScanAutoResult";
    static constexpr auto fields =
        std::make_tuple(field("roots_found", &R::roots_found), field("files_scanned", &R::files_scanned),
                        field("results", &R::results), field("overall_risk", &R::overall_risk));
};

}  // namespace hv::json
