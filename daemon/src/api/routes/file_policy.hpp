#pragma once
// The routes whose state lives in files: quick actions and the quick-rules file, the
// [enforcement] section of the configuration file, the file-access rules file; and the gateway
// agents report. The route table is in api/routes.cpp.
//
// Each file has one writer at a time (a mutex over load, change and write, on the blocking
// pool) and is replaced whole through replace_file, so readers see the old or the new file.
#include <functional>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/kernel_rule_sender.hpp"
#include "common/error.hpp"
#include "identity/rules.hpp"

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

using Reply = boost::asio::awaitable<Response>;

// Quick actions
Reply quick_action(const ApiState& state, Request& req);
Reply list_quick_rules(const ApiState& state, Request& req);

// The [enforcement] section
Reply get_enforcement_config(const ApiState& state, Request& req);
Reply update_enforcement_config(const ApiState& state, Request& req);

// File-access rules
Reply get_file_access_rules(const ApiState& state, Request& req);
Reply update_file_access_rules(const ApiState& state, Request& req);

// Gateway agents
Reply get_gateway_agents(const ApiState& state, Request& req);

inline constexpr std::string_view kFileAccessRulesUnreadable =
    "file-access-rules.json unreadable — kept as file-access-rules.json.bak";
// A larger rules file does not read (the loader's limit too).
inline constexpr std::size_t kMaxFileAccessRulesBytes = 16u << 20;

// The directory a "[dir-block]" or "allow" pattern names: every trailing "/*" removed, then every
// trailing "/", a pattern left empty by that read as "/" (never as the empty text, which clears),
// then a leading "~" expanded with expand_rule_tilde. Touches the file system (the "~").
std::string rule_directory(std::string_view pattern);

// The kernel changes of a rule list, in sending order: the file names of every "block" rule (rule
// order, then name order), one SetAllowedDir per "allow" rule and then KeepOnlyAllowedDirs of
// them (ClearAllowedDirs when there is none), then one BlockDir per "[dir-block]" rule and
// KeepOnlyBlockedDirs of them (ClearBlockedDirs when there is none); rules with an empty pattern
// send nothing. A directory block that dangerous_path refuses fails the whole list with
// "rule '{id}' would block '{dir}': {reason}".
struct FileRulePlan {
    std::vector<KernelRuleChange> changes;
    std::size_t file_blocks = 0;
};
std::expected<FileRulePlan, std::string> plan_file_access_rules(const std::vector<identity::FileAccessRule>& rules);

// The rules file's text: the array pretty-printed with two-space indentation, no final line
// break, an absent description left out.
Result<std::string> file_access_rules_text(const std::vector<identity::FileAccessRule>& rules);

// The stored rules; none when the file is missing, unreadable or does not parse.
std::vector<identity::FileAccessRule> load_file_access_rules();

// Replaces the rules file with `text`, which file_access_rules_text made (0644 when new;
// /etc/halvorin made when missing), one writer at a time. A regular file there that does not read
// as rules is first copied to file-access-rules.json.bak (WARN "file-access-rules.json unreadable
// — kept as file-access-rules.json.bak", `err`); a file still as this process wrote it is not read
// again. Blocking.
Result<void> save_file_access_rules_text(std::string_view text, std::function<Result<void>()> before_rename = {});

}  // namespace hv::api::routes
