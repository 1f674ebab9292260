#pragma once
// The kernel-event loop's agent recognition and session attribution: whether an event comes from
// an AI agent, and which agent session it belongs to (by pid, by the agent's name, by process
// ancestry, by a new "auto-" session for a newly seen agent, or by the parent's or the only live
// session).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/event.hpp"
#include "session/session.hpp"

namespace hv::session {
class SessionStore;
}
namespace hv::analyzer {
class ObserverEngine;
}
namespace hv::policy {
class NetworkPolicy;
}
namespace hv::containment {
class ContainmentEngine;
}

namespace hv::pipeline {

inline constexpr std::string_view kAutoDetected = "Auto-detected AI agent";
inline constexpr std::string_view kResolvedAgentBinary = "Resolved agent binary";
inline constexpr std::string_view kAutoCreated = "Auto-created session for detected AI agent";
inline constexpr std::string_view kAutoContainmentFailed =
    "Auto-containment failed — agent running without cgroup restriction";
inline constexpr std::string_view kAssignedChild = "Assigned child process to active agent session";

// Ancestors looked at by session_by_ancestry, the parent being the first.
inline constexpr int kAncestryDepth = 16;
// Longest agent name inside an "auto-" session id.
inline constexpr size_t kAutoNameMax = 80;

// The agent type of a process name: none unless the name is an agent's and of a known class.
std::optional<session::AgentType> detect_agent_type(std::string_view name);
// The name part of an "auto-{name}-{pid}" id: ASCII letters, digits and '-' kept, every other
// character '_', '_' trimmed at both ends, at most 80 characters; when nothing is left, the
// type text with every character but ASCII letters and digits as '_'.
std::string auto_session_name(std::string_view process, std::string_view type_text);

// Whether the event comes from an AI agent. A process not known by its name that connects to a
// language-model API, or to port 443 from an agent's executable, is logged as auto-detected and
// its executable resolved. Returns the agent flag and, for an auto-detection, the executable.
struct Recognition {
    bool is_agent = false;
    std::optional<std::string> agent_binary;
};
Recognition recognise_agent(const SecurityEvent& event);

// The session of the nearest of at most 16 ancestors (stopping below pid 2) that has one; the
// given pid (never an ancestor) is registered with it. /proc is read afresh at every level.
std::optional<std::string> session_by_ancestry(session::SessionStore& sessions, uint32_t pid);

struct AttributionDeps {
    session::SessionStore* sessions = nullptr;
    analyzer::ObserverEngine* observer = nullptr;
    policy::NetworkPolicy* network = nullptr;
    containment::ContainmentEngine* containment = nullptr;
    bool containment_enabled = false;
};
struct Attribution {
    std::optional<std::string> session_id;
    bool created = false;  // a new "auto-" session was made for this event
};
async::Task<Attribution> attribute_event(const AttributionDeps& deps, const SecurityEvent& event);

}  // namespace hv::pipeline
