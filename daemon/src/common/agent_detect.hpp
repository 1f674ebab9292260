#pragma once
// Recognition of AI coding-agent processes from their name, executable path and command line.
// Stateless; nothing is logged and nothing is cached. Any thread may call these.
#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::agent_detect {

// The class given to an agent that holds no known class marker.
inline constexpr std::string_view kCustom = "custom";

// True when the lower-cased name contains one of the agent name markers.
// Never touches the file system and does not allocate for ASCII names.
bool is_ai_agent(std::string_view name);

// The first class marker (in precedence order) that the lower-cased name contains, else "custom".
// The answer refers to a constant of the program.
std::string_view classify_agent(std::string_view name);

// True when the lower-cased path of the process's executable (/proc/<pid>/exe, or that of its
// thread-group leader from the "Tgid:" line of /proc/<pid>/status) holds an agent path marker.
// False when nothing can be read.
bool is_agent_by_binary(uint32_t pid);

// The agent class of a running process: from `name` when it is accepted (no /proc read),
// else from the base name of the first accepted argument of /proc/<pid>/cmdline.
std::optional<std::string_view> detect_agent_for_pid(uint32_t pid, std::string_view name);

}  // namespace hv::agent_detect
