#pragma once
// Agent hook events: what hooks inside an AI coding agent post (a prompt, a tool call, a reply,
// a stop) becomes at most one language-model event of the timeline.
#include <optional>
#include <string>

#include "common/event.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::api::routes {

// The members of one hook post, with their fallbacks. Names are kept to kMaxPostedNameBytes and
// the stored texts to kMaxPostedTextBytes (masked first), cut at a character with "…".
struct HookPost {
    std::string hook_name;   // "hook_event_name", else "type"; "unknown" when not a string
    std::string session_id;  // "" when missing
    std::string agent_type;  // "unknown" when missing
    std::optional<std::string> text;       // "prompt", else "last_assistant_message"
    std::optional<std::string> tool_name;  // "tool_name"
};
HookPost read_hook_post(const json::Value& body);

// Logs the post ("Agent hook event received", and the lines of session starts and unknown
// hooks) and builds its event, if it makes one. `now` stamps the event and its id.
std::optional<SecurityEvent> hook_event_from_post(const json::Value& body, time::Timestamp now);

}  // namespace hv::api::routes
