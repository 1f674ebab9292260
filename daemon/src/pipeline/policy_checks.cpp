#include "pipeline/policy_checks.hpp"

#include "common/log.hpp"
#include "pipeline/proc_meta.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"

namespace hv::pipeline {

namespace {

void note_finding(SecurityEvent& event, std::string_view line, std::string text) {
    event.reason = std::move(text);
    log::info(line, {{"pid", event.pid}, {"process", event.process}, {"target", event.target}, {"reason", *event.reason}});
}

}  // namespace

std::optional<uint16_t> target_port(std::string_view target) {
    const auto colon = target.rfind(':');
    const std::string_view text = colon == std::string_view::npos ? target : target.substr(colon + 1);
    auto v = parse_u32(text);
    if (!v || *v > 0xffff) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

void check_acl(const policy::AclEngine& acl, SecurityEvent& event) {
    if (auto violation = acl.evaluate(event)) note_finding(event, kAclWouldBlock, std::move(*violation));
}

void check_network(const policy::NetworkPolicy& policy, SecurityEvent& event) {
    if (!event.allowed) return;
    if (event.kind != EventKind::NetworkConnect && event.kind != EventKind::NetworkSend &&
        event.kind != EventKind::DnsQuery)
        return;
    if (auto finding = policy.evaluate(event)) note_finding(event, kNetworkWouldBlock, std::move(*finding));
}

void check_session_gate(const session::SessionStore& sessions, SecurityEvent& event, bool event_is_agent,
                        bool containment_enabled) {
    if (!event.allowed || event.kind != EventKind::NetworkConnect) return;
    if (!event_is_agent) return;
    if (policy::is_whitelisted_destination(event.target)) return;
    if (target_port(event.target) != 443) return;
    if (!containment_enabled) return;
    if (!sessions.has_unapproved_sessions() || sessions.has_approved_session()) return;
    event.reason = std::string(kSessionGateReason);
    log::warn(kSessionGateHit, {{"pid", event.pid}, {"process", event.process}, {"target", event.target}});
}

}  // namespace hv::pipeline
