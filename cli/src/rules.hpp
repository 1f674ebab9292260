#pragma once
// The enforcement posture and file-access rule commands. Each change reads the whole document
// from the daemon, changes it locally and posts it back whole (last writer wins); arguments are
// checked before anything is sent.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

// The categories of the enforcement posture, in the order they are checked, listed and shown.
inline constexpr std::array<std::string_view, 13> kEnforcementCategories = {
    "credential_access", "data_exfiltration", "privilege_escalation", "prompt_injection",   "supply_chain",
    "excessive_agency",  "output_handling",   "memory_poisoning",     "tool_misuse",        "rogue_agent",
    "system_prompt_leakage", "mcp_tool_poisoning", "harmful_content"};

// "block" in red, "alert" in yellow, "observe" in cyan; any other word unchanged.
std::string color_action(std::string_view action);

std::string render_enforcement(const Json& posture);
std::string render_file_access_rules(const Json& reply);

Result<void> cmd_enforcement_show(const std::string& api, Printer& out);
// Without a category the default action is set.
Result<void> cmd_enforcement_set(const std::string& api, const std::optional<std::string>& category,
                                 const std::string& action, Printer& out);
Result<void> cmd_file_access_show(const std::string& api, Printer& out);
Result<void> cmd_file_access_add(const std::string& api, const std::string& pattern, const std::string& action,
                                 const std::optional<std::string>& description, Printer& out);
Result<void> cmd_file_access_remove(const std::string& api, const std::string& id, Printer& out);

}  // namespace hv::cli
