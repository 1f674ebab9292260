#pragma once
// The walk of a directory scan requested by an operator (POST /api/v1/skill-scan): one pass over
// the tree that yields both the supply-chain scanner's files and the injection walk's files,
// bounded in the number of entries it visits, so that a scan of "/" or of a huge tree ends with
// an answer instead of running for hours.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "scanner/injection.hpp"
#include "scanner/scan_budget.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::scanner::skill_dir {

inline constexpr std::size_t kMaxWalkEntries = 200'000;
// Below the scanned directory (depth 0), files down to this depth are scanned for injection.
inline constexpr std::size_t kInjectionDepth = 4;

struct DirWalk {
    // supply_chain::is_eligible files, no depth limit, in walk order.
    std::vector<std::filesystem::path> supply_files;
    // skill_surface::is_injection_candidate files at depth 4 or less, in walk order.
    std::vector<std::filesystem::path> injection_files;
    // More than `max_entries` entries were met; the lists are then incomplete.
    bool too_many = false;
};

// Walks the directory `root` (followed when it is a link) as safe_open::TreeWalk does: depth-first,
// each entry before its contents, in directory order; links below it are never followed, no
// other mount is entered and unreadable entries are skipped. The supply-chain side does not
// descend into a directory whose path plus "/" holds "node_modules", ".git" or "/vendor/" (none
// of its files would be eligible); the injection side enters every directory above its depth.
// Every entry met counts toward `max_entries`. Blocking.
DirWalk walk_skill_dir(const std::filesystem::path& root, std::size_t max_entries = kMaxWalkEntries);

struct DirScan {
    // The supply-chain reports of walk_skill_dir's supply files, in walk order.
    std::vector<ScanReport> supply;
    // The heuristic injection reports of its injection files that have a finding, in walk order.
    std::vector<ModelArmorReport> injection;
    // As DirWalk's; the lists are then incomplete.
    bool too_many = false;
    // Why the lists are incomplete otherwise (the walk left folders out, or the scan's bytes
    // were spent), for incomplete_message; empty when they are whole.
    std::string_view incomplete;
    // `limits.stop` was set: the scan ended early.
    bool stopped = false;
};

// The same walk, each file read once through the walk's open directory (never through a link)
// for both its passes: the supply-chain scanner and the phrase heuristic, within `limits` (its
// time bound is not used). Blocking.
DirScan scan_skill_dir(const std::filesystem::path& root, std::size_t max_entries = kMaxWalkEntries,
                       const ScanLimits& limits = {});

}  // namespace hv::scanner::skill_dir
