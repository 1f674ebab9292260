#pragma once
// The quick-rules store: /etc/halvorin/quick-rules.toml, one [[rules]] table per rule. Every
// reader loads the file and every change rewrites it whole; a change whose file is still the one
// this process last saved (same inode, size and times) starts from the list it saved instead of
// parsing the file again.
//
// Changes go through update_quick_rules, which holds one process-wide mutex across load, change
// and save, so two concurrent changes never lose each other's rule. A save replaces the file
// atomically (see file_replace.hpp); a file that exists but does not read is first copied to
// quick-rules.toml.bak, so an operator's hand-edited file is never silently thrown away.
//
// Blocking: call on the blocking pool.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "identity/rules.hpp"

namespace hv::api::routes {

inline constexpr std::string_view kQuickRulesUnreadable = "quick-rules.toml unreadable — kept as quick-rules.toml.bak";
inline constexpr std::string_view kQuickRulesBackupSuffix = ".bak";
// A larger file does not read.
inline constexpr std::size_t kMaxQuickRulesBytes = 16u << 20;

// The stored rules in file order; a missing, unreadable or malformed file gives none. Silent.
std::vector<identity::QuickRule> load_quick_rules();

// Replaces the file with exactly these rules (/etc/halvorin made when missing).
Result<void> save_quick_rules(const std::vector<identity::QuickRule>& rules);

// Loads, lets `change` edit the list, and saves it, all under the store's mutex.
// `before_rename` runs once the new file is written, just before it replaces the old one (see
// ReplaceOptions); its error leaves the file as it was.
Result<void> update_quick_rules(const std::function<void(std::vector<identity::QuickRule>&)>& change,
                                const std::function<Result<void>()>& before_rename = {});

// The file's text for these rules: keys in field order, `reason` left out when absent.
Result<std::string> quick_rules_toml(const std::vector<identity::QuickRule>& rules);

}  // namespace hv::api::routes
