#pragma once
// The one-click remediations (apply_action) and the agent set-up run (setup_agents).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "registry/registry.hpp"

namespace hv::app::actions {

// Carries out one remediation: "remove_skill", "block_file", "block_domain" or "set_enforce"
// (exact names); the text to show, or the failure text.
std::expected<std::string, std::string> apply_action(std::string_view kind, std::string_view target);

// One POST of {"action","value"} to /api/v1/policy; the reply is read only for its status.
std::expected<void, std::string> policy_apply(std::string_view action, json::Value value);

// True for the words that switch enforcement on ("1", "on", "true", "enable", "enabled" after
// full Unicode lower-casing, nothing trimmed).
bool enforce_switch(std::string_view target);

// Moves one regular file into ~/.halvorin/quarantine as "{unix seconds}-{name}" (a taken name
// gets "{seconds}-{n}-{name}"; nothing is ever replaced), with "{quarantined name}.origin" (0600)
// beside it holding the path it came from.
std::expected<std::string, std::string> quarantine_file(std::string_view path);

// The set-up tool: the first of /usr/bin/hv and /usr/local/bin/hv that exists, else "hv" from PATH.
std::string setup_tool();
// Runs `{tool} setup --all` and answers its cleaned output.
std::expected<std::string, std::string> setup_agents();

// The text without terminal control sequences (ESC "[" up to the first ASCII letter); invalid
// UTF-8 is replaced first.
std::string strip_ansi(std::string_view bytes);

void register_action_commands(Registry& registry);

}  // namespace hv::app::actions
