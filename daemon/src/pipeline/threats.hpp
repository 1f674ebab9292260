#pragma once
// Threat messages: one builder per kind of detection, giving the payload object with its members
// in their fixed order, and one delivery function per kind that hands it to the socket
// subscribers ({"type":"threat","payload":P}), to the SIEM (P itself) and, for some kinds, to the
// audit log, in that kind's order.
//
// A payload built as a value is handed to each path as its own copy; a payload that is a record
// (an intent mismatch, a high-risk event, ...) is rendered to text once, which the socket line
// wraps as it is and the SIEM queue gets parsed into a value. A builder gives
// nothing when its payload cannot be rendered (a text that is not UTF-8); then neither the socket
// nor the SIEM copy is sent and nothing is logged, while the kind's audit entries are still
// written. Sending a threat never waits for a reader and never blocks, kills or contains anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "common/async.hpp"
#include "common/event.hpp"
#include "common/json.hpp"

namespace hv::analyzer {
struct BaselineViolation;
struct IntentDiff;
struct AttackChain;
struct AnomalyReport;
struct SlmVerdict;
}  // namespace hv::analyzer
namespace hv::scanner {
struct ScanReport;
struct ModelArmorReport;
}  // namespace hv::scanner
namespace hv::ipc {
class IpcServer;
}
namespace hv::siem {
class SiemForwarder;
}

namespace hv::pipeline {

// Where threats go. A missing handle skips its path.
struct ThreatSinks {
    std::shared_ptr<ipc::IpcServer> ipc;
    std::shared_ptr<siem::SiemForwarder> siem;
    std::shared_ptr<audit::AuditLog> audit;
    // Where the direct SIEM sends of the safety-bypass threats run as tasks of their own.
    async::Executor executor;
    // The kernel-event loop's: audit entries are handed to the log's writer (AuditLog::defer)
    // instead of each being waited for.
    bool held_audit = false;
};

// The package vulnerability threat's facts.
struct VulnerablePackage {
    std::string package;
    std::optional<std::string> version;
    std::string ecosystem;
    uint64_t vuln_count = 0;
    std::vector<std::string> cve_ids;
    std::optional<float> highest_cvss;  // written as the float widened to double
    std::string summary;
    std::string event_id;
};

// The exfiltration scoring's alert.
struct ExfilThreat {
    uint32_t pid = 0;
    std::string process;
    double confidence = 0;
    std::string indicators;
    std::string recommended_action;
    std::optional<std::string> session_id;  // "unknown" when none
};

inline constexpr std::string_view kSessionUnknown = "unknown";

namespace threat {

// Builders, one per payload. Event facts ("process", "target", "pid", "timestamp") come from the
// event as it stands.
std::optional<json::Value> yolo_flag(const SecurityEvent& event, std::string_view flag, std::string_view agent,
                                     std::string_view cmdline, std::string_view session_id);
std::optional<json::Value> short_yolo_flag(const SecurityEvent& event, std::string_view session_id);
// The two a flood of an agent's own writes and execs makes, one per event: their text.
std::optional<std::string> privilege_escalation(const SecurityEvent& event, std::string_view kind);
std::optional<std::string> config_tamper(const SecurityEvent& event, const std::optional<std::string>& session_id);
std::optional<json::Value> baseline_violation(const analyzer::BaselineViolation& violation);
std::optional<json::Value> intent_mismatch(const analyzer::IntentDiff& diff);
std::optional<json::Value> high_risk_event(const SecurityEvent& event);
std::optional<json::Value> attack_chain(const analyzer::AttackChain& chain);
std::optional<json::Value> baseline_anomaly(const analyzer::AnomalyReport& report);
std::optional<json::Value> model_verdict(const analyzer::SlmVerdict& verdict);
std::optional<json::Value> vulnerable_package(const VulnerablePackage& package);
std::optional<json::Value> skill_supply_chain(const scanner::ScanReport& report);
std::optional<json::Value> skill_injection(const scanner::ModelArmorReport& report);
std::optional<json::Value> data_exfiltration(const ExfilThreat& alert);

// Audit payloads (audit texts are made valid UTF-8 by the audit log itself).
json::Value yolo_flag_audit(const SecurityEvent& event, std::string_view flag, std::string_view cmdline,
                            std::string_view session_id);
audit::TextPayload privilege_escalation_audit(const SecurityEvent& event, std::string_view kind,
                                              std::string_view session_id);
audit::TextPayload config_tamper_audit(const SecurityEvent& event);
json::Value attack_chain_audit(const analyzer::AttackChain& chain);

}  // namespace threat

// Delivery, one function per payload. Rows whose SIEM path is the queue use
// SiemForwarder::try_enqueue_threat; the safety-bypass threats start a siem_threat_forward_task
// on `sinks.executor`.
void send_yolo_flag(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view flag, std::string_view agent,
                    std::string_view cmdline, std::string_view session_id);
void send_short_yolo_flag(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view session_id);
// The audit entry of one affected session; the loop writes it right after that session's record.
void audit_privilege_escalation(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view kind,
                                std::string_view session_id);
// The threat itself (socket, then queue), also when no session was affected.
void send_privilege_escalation(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view kind);
void send_config_tamper(const ThreatSinks& sinks, const SecurityEvent& event,
                        const std::optional<std::string>& session_id);
// True when the payload rendered (the judgment task is started either way).
bool send_baseline_violation(const ThreatSinks& sinks, const analyzer::BaselineViolation& violation);
void send_intent_mismatch(const ThreatSinks& sinks, const analyzer::IntentDiff& diff);
void send_high_risk_event(const ThreatSinks& sinks, const SecurityEvent& event);
void send_attack_chain(const ThreatSinks& sinks, const analyzer::AttackChain& chain);
void send_baseline_anomaly(const ThreatSinks& sinks, const analyzer::AnomalyReport& report);
// Socket, then the awaited direct SIEM send.
async::Task<void> send_model_verdict(ThreatSinks sinks, analyzer::SlmVerdict verdict);
// Socket, the awaited direct SIEM send, then the threat_detected audit entry (a failed append
// logs its ERROR line).
async::Task<void> send_vulnerable_package(ThreatSinks sinks, VulnerablePackage package);
void send_skill_supply_chain(const ThreatSinks& sinks, const scanner::ScanReport& report);
void send_skill_injection(const ThreatSinks& sinks, const scanner::ModelArmorReport& report);
void send_data_exfiltration(const ThreatSinks& sinks, const ExfilThreat& alert);

}  // namespace hv::pipeline
