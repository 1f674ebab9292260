#pragma once
// Points the AI coding agents installed for the users of this machine at the gateway: the codex
// TOML file and the cursor JSON settings are edited, and an environment block is appended to the
// users' existing shell start-up files for the agents that read base URLs from the environment.
// A second operation only reports, per home and agent, whether it routes through the gateway.
//
// Both are synchronous and touch files: callers on the I/O threads run them on the blocking pool.
// Inside a home nothing is reached through a symbolic link, no file that the home's owner does not
// own is written, rewrites go through a temporary file and a rename, and what is created belongs
// to the home's owner.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::gateway::auto_config {

inline constexpr std::string_view kGatewayUrl = "http://127.0.0.1:7710/v1";
inline constexpr std::string_view kGatewayRootUrl = "http://127.0.0.1:7710";
inline constexpr std::string_view kEnvMarker = "# Halvorin Security Gateway";
inline constexpr std::string_view kCodexMarker = "# Halvorin Gateway";
inline constexpr std::string_view kGatewayEnvFile = "/etc/halvorin/gateway-env";

struct AgentConfigResult {
    std::string agent;
    bool found = true;
    bool configured = false;
    std::string method;
    std::string detail;
    bool operator==(const AgentConfigResult&) const = default;
};

// In home order; within a home: codex, claude, gemini, cursor, windsurf, aider (found ones only).
std::vector<AgentConfigResult> configure_discovered_agents();
std::vector<AgentConfigResult> check_agent_status();

// Every directory in /home (listing order), then /root, then $HOME when not listed yet.
std::vector<std::filesystem::path> home_dirs();
// True when an executable named `program` is on the daemon's search path.
bool which(std::string_view program);
AgentConfigResult result(std::string_view agent, bool configured, std::string_view method, std::string_view detail);
// The system-wide gateway environment file holds "Halvorin Security Gateway" and "127.0.0.1:7710".
bool shell_env_has_gateway();
// Appends `text` unless the file already holds `marker` (a missing or unreadable file counts as
// empty). The last component is not followed when it is a link.
Result<> append_if_not_present(const std::filesystem::path& file, std::string_view marker, std::string_view text);

// The environment block and the codex block, as appended.
std::string env_block();
std::string codex_block();

}  // namespace hv::gateway::auto_config

namespace hv::json {
template <>
struct Record<gateway::auto_config::AgentConfigResult> {
    using R = gateway::auto_config::AgentConfigResult;
    static constexpr std::string_view name = "AgentConfigResult";
    static constexpr auto fields = std::make_tuple(field("agent", &R::agent), field("found", &R::found),
                                                   field("configured", &R::configured), field("method", &R::method),
                                                   field("detail", &R::detail));
};
}  // namespace hv::json
