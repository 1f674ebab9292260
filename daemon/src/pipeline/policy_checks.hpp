#pragma once
// The kernel-event loop's three checks between agent recognition and session attribution: the
// skill access-control list, the network policy for network events and the HTTPS session gate.
// None blocks anything. A finding becomes the event's `reason` (the last finding wins) and a log
// line; `allowed` is left as it is, so an operation the kernel denied stays recorded as denied.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/event.hpp"

namespace hv::policy {
class AclEngine;
class NetworkPolicy;
}  // namespace hv::policy
namespace hv::session {
class SessionStore;
}

namespace hv::pipeline {

inline constexpr std::string_view kAclWouldBlock = "ACL would-block (observe-only)";
inline constexpr std::string_view kNetworkWouldBlock = "Network policy would-block (observe-only)";
inline constexpr std::string_view kSessionGateReason =
    "[Halvorin] Session not approved — HTTPS would be blocked. Approve the session first.";
inline constexpr std::string_view kSessionGateHit =
    "SESSION GATE: unapproved session detected (observe-only, not killing)";

// The port of a target: the text after its last ':' (the whole target without one) as an
// unsigned 16-bit decimal, a leading '+' accepted ("0443" is 443).
std::optional<uint16_t> target_port(std::string_view target);

void check_acl(const policy::AclEngine& acl, SecurityEvent& event);
// Only network_connect, network_send and dns_query events that are still allowed.
void check_network(const policy::NetworkPolicy& policy, SecurityEvent& event);
// An agent's allowed HTTPS connect while a session waits for approval and none is approved,
// with containment enabled.
void check_session_gate(const session::SessionStore& sessions, SecurityEvent& event, bool event_is_agent,
                        bool containment_enabled);

}  // namespace hv::pipeline
