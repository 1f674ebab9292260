#include "pipeline/threats.hpp"

#include <exception>
#include <initializer_list>
#include <utility>

#include "analyzer/attack_chain.hpp"
#include "analyzer/baseline.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/session_policy.hpp"
#include "analyzer/slm_verdict.hpp"
#include "audit/audit.hpp"
#include "common/utf8.hpp"
#include "ipc/server.hpp"
#include "pipeline/short_tasks.hpp"
#include "scanner/injection.hpp"
#include "scanner/supply_chain.hpp"
#include "siem/siem.hpp"

namespace hv::pipeline {

namespace {

using json::Value;

constexpr std::string_view kYoloFlagDetected = "yolo_flag_detected";
constexpr std::string_view kPrivilegeEscalation = "privilege_escalation";
constexpr std::string_view kConfigTamper = "config_tamper";
constexpr std::string_view kConfigTamperBlocked = "config_tamper_blocked";
constexpr std::string_view kAttackChainDetected = "attack_chain_detected";
constexpr std::string_view kVulnerablePackageInstall = "vulnerable_package_install";
constexpr std::string_view kDataExfiltration = "data_exfiltration";
constexpr std::string_view kCritical = "critical";
constexpr std::string_view kShortYoloFlag = "-y";
constexpr std::string_view kClaudeCode = "Claude Code";

// A payload built by hand renders only when every text in it is UTF-8.
bool texts_render(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts)
        if (!utf8::is_valid(t)) return false;
    return true;
}

// A record's JSON form; none when it cannot be rendered.
template <class T>
std::optional<Value> record_value(const T& record) {
    try {
        return json::to_value(record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A record's payload text as json::to_value would write it (32-bit floats widened), rendered
// once; none when it cannot be rendered (a text in it that is not UTF-8).
template <class T>
std::optional<std::string> record_text(const T& record) {
    std::string out;
    try {
        json::Writer w(out, true);
        json::write(w, record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Escapes are ASCII, so the text is UTF-8 exactly when every string in it is.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

std::string event_time(const SecurityEvent& event) { return time::format_z(event.timestamp); }

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

void to_socket(const ThreatSinks& sinks, const Value& payload) {
    if (sinks.ipc) sinks.ipc->broadcast_threat(payload);
}

void to_siem_queue(const ThreatSinks& sinks, const Value& payload) {
    if (sinks.siem) sinks.siem->try_enqueue_threat(payload);
}

// A direct send in a task of its own; no task while no target is configured.
void to_siem_task(const ThreatSinks& sinks, const Value& payload) {
    if (!sinks.siem || !sinks.siem->enabled() || !sinks.executor) return;
    async::spawn(sinks.executor, siem_threat_forward_task(payload, sinks.siem), "siem_threat_forward_task");
}

// `Payload`: a Json value or an audit::TextPayload.
template <class Payload>
void to_audit(const ThreatSinks& sinks, audit::AuditEntryType type, Payload payload) {
    if (!sinks.audit) return;
    if (sinks.held_audit)
        sinks.audit->defer(type, std::move(payload));
    else
        sinks.audit->try_append(type, std::move(payload));
}

// The socket line of a payload already rendered, then the SIEM queue, which keeps values: it gets
// the payload parsed only while it has a target to queue for.
bool text_socket_then_queue(const ThreatSinks& sinks, const std::optional<std::string>& text) {
    if (!text) return false;
    if (sinks.ipc) sinks.ipc->broadcast_threat_json(*text);
    if (sinks.siem && sinks.siem->queues_threats()) sinks.siem->try_enqueue_threat(Value::parse(*text));
    return true;
}

void text_member(json::Writer& w, std::string_view name, std::string_view text) {
    w.key(name);
    w.string(text);
}

// "process", "target" and "pid" of the event.
void event_members(json::Writer& w, const SecurityEvent& event) {
    text_member(w, "process", event.process);
    text_member(w, "target", event.target);
    w.key("pid");
    w.u64(event.pid);
}

// Rows whose paths are the socket, then the SIEM queue.
bool socket_then_queue(const ThreatSinks& sinks, const std::optional<Value>& payload) {
    if (!payload) return false;
    to_socket(sinks, *payload);
    to_siem_queue(sinks, *payload);
    return true;
}

// socket_then_queue for a record payload: the socket line wraps the text rendered once, and
// only the SIEM queue, which keeps values, gets it parsed.
template <class T>
bool record_socket_then_queue(const ThreatSinks& sinks, const T& record) {
    return text_socket_then_queue(sinks, record_text(record));
}

}  // namespace

namespace threat {

std::optional<Value> yolo_flag(const SecurityEvent& event, std::string_view flag, std::string_view agent,
                               std::string_view cmdline, std::string_view session_id) {
    if (!texts_render({flag, agent, event.process, cmdline, session_id})) return std::nullopt;
    Value v = Value::object();
    v["type"] = kYoloFlagDetected;
    v["severity"] = kCritical;
    v["flag"] = flag;
    v["agent"] = agent;
    v["process"] = event.process;
    v["cmdline"] = cmdline;
    v["pid"] = event.pid;
    v["session_id"] = session_id;
    v["timestamp"] = event_time(event);
    v["description"] = "AI agent '" + event.process + "' launched with '" + std::string(flag) +
                       "' — all safety guardrails bypassed.";
    return v;
}

std::optional<Value> short_yolo_flag(const SecurityEvent& event, std::string_view session_id) {
    if (!texts_render({event.process, session_id})) return std::nullopt;
    Value v = Value::object();
    v["type"] = kYoloFlagDetected;
    v["severity"] = kCritical;
    v["flag"] = kShortYoloFlag;
    v["agent"] = kClaudeCode;
    v["process"] = event.process;
    v["pid"] = event.pid;
    v["session_id"] = session_id;
    v["timestamp"] = event_time(event);
    return v;
}

std::optional<std::string> privilege_escalation(const SecurityEvent& event, std::string_view kind) {
    if (!texts_render({kind, event.process, event.target})) return std::nullopt;
    std::string out;
    out.reserve(192 + event.process.size() + event.target.size());
    json::Writer w(out);
    w.begin_object();
    text_member(w, "type", kPrivilegeEscalation);
    text_member(w, "kind", kind);
    event_members(w, event);
    w.key("timestamp");
    w.timestamp(event.timestamp);
    w.end_object();
    return out;
}

std::optional<std::string> config_tamper(const SecurityEvent& event, const std::optional<std::string>& session_id) {
    if (!texts_render({event.process, event.target, session_id.value_or("")})) return std::nullopt;
    std::string out;
    out.reserve(384 + 2 * (event.process.size() + event.target.size()));
    json::Writer w(out);
    w.begin_object();
    text_member(w, "type", kConfigTamper);
    text_member(w, "severity", kCritical);
    event_members(w, event);
    w.key("session_id");
    if (session_id)
        w.string(*session_id);
    else
        w.null();
    w.key("timestamp");
    w.timestamp(event.timestamp);
    text_member(w, "description",
                "AI agent '" + event.process + "' attempted to modify shell config '" + event.target +
                    "'. This matches the NX attack pattern where malware appends shutdown/persistence commands "
                    "to .bashrc.");
    w.end_object();
    return out;
}

std::optional<Value> baseline_violation(const analyzer::BaselineViolation& violation) { return record_value(violation); }
std::optional<Value> intent_mismatch(const analyzer::IntentDiff& diff) { return record_value(diff); }
std::optional<Value> high_risk_event(const SecurityEvent& event) { return record_value(event); }
std::optional<Value> attack_chain(const analyzer::AttackChain& chain) { return record_value(chain); }
std::optional<Value> baseline_anomaly(const analyzer::AnomalyReport& report) { return record_value(report); }
std::optional<Value> skill_supply_chain(const scanner::ScanReport& report) { return record_value(report); }
std::optional<Value> skill_injection(const scanner::ModelArmorReport& report) { return record_value(report); }

std::optional<Value> model_verdict(const analyzer::SlmVerdict& verdict) {
    if (!texts_render({verdict.explanation, verdict.model})) return std::nullopt;
    for (const auto& rule : verdict.compiled_rules)
        if (!utf8::is_valid(rule)) return std::nullopt;
    try {
        return verdict.to_json();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Value> vulnerable_package(const VulnerablePackage& p) {
    if (!texts_render({p.package, p.version.value_or(""), p.ecosystem, p.summary, p.event_id})) return std::nullopt;
    for (const auto& id : p.cve_ids)
        if (!utf8::is_valid(id)) return std::nullopt;
    Value v = Value::object();
    v["event"] = kVulnerablePackageInstall;
    v["package"] = p.package;
    v["version"] = text_or_null(p.version);
    v["ecosystem"] = p.ecosystem;
    v["vuln_count"] = p.vuln_count;
    v["cve_ids"] = p.cve_ids;
    v["highest_cvss"] = p.highest_cvss ? Value(static_cast<double>(*p.highest_cvss)) : Value(nullptr);
    v["summary"] = p.summary;
    v["event_id"] = p.event_id;
    return v;
}

std::optional<Value> data_exfiltration(const ExfilThreat& a) {
    if (!texts_render({a.process, a.indicators, a.recommended_action, a.session_id.value_or("")})) return std::nullopt;
    Value v = Value::object();
    v["type"] = kDataExfiltration;
    v["pid"] = a.pid;
    v["process"] = a.process;
    v["confidence"] = a.confidence;
    v["indicators"] = a.indicators;
    v["recommended_action"] = a.recommended_action;
    v["session_id"] = a.session_id.value_or(std::string(kSessionUnknown));
    return v;
}

Value yolo_flag_audit(const SecurityEvent& event, std::string_view flag, std::string_view cmdline,
                      std::string_view session_id) {
    Value v = Value::object();
    v["event"] = kYoloFlagDetected;
    v["flag"] = flag;
    v["process"] = event.process;
    v["pid"] = event.pid;
    v["session_id"] = session_id;
    v["cmdline"] = cmdline;
    return v;
}

audit::TextPayload privilege_escalation_audit(const SecurityEvent& event, std::string_view kind,
                                              std::string_view session_id) {
    audit::TextPayload p;
    p.add("event", kPrivilegeEscalation)
        .add("session_id", session_id)
        .add("kind", kind)
        .add("process", event.process)
        .add("target", event.target)
        .add_uint("pid", event.pid)
        .add_bool("blocked", !event.allowed);
    return p;
}

audit::TextPayload config_tamper_audit(const SecurityEvent& event) {
    audit::TextPayload p;
    p.add("event", kConfigTamperBlocked).add("process", event.process).add("target", event.target).add_uint("pid", event.pid);
    return p;
}

Value attack_chain_audit(const analyzer::AttackChain& chain) {
    Value v = Value::object();
    v["event"] = kAttackChainDetected;
    v["session_id"] = chain.session_id;
    v["pattern"] = chain.pattern_name;
    v["severity"] = analyzer::correlation::severity_name(chain.severity);
    v["mitre"] = text_or_null(chain.mitre_id);
    v["auto_killed"] = false;
    return v;
}

}  // namespace threat

void send_yolo_flag(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view flag, std::string_view agent,
                    std::string_view cmdline, std::string_view session_id) {
    if (auto payload = threat::yolo_flag(event, flag, agent, cmdline, session_id)) {
        to_socket(sinks, *payload);
        to_siem_task(sinks, *payload);
    }
    to_audit(sinks, audit::AuditEntryType::SecurityEvent, threat::yolo_flag_audit(event, flag, cmdline, session_id));
}

void send_short_yolo_flag(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view session_id) {
    auto payload = threat::short_yolo_flag(event, session_id);
    if (!payload) return;
    to_socket(sinks, *payload);
    to_siem_task(sinks, *payload);
}

void audit_privilege_escalation(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view kind,
                                std::string_view session_id) {
    to_audit(sinks, audit::AuditEntryType::SecurityEvent, threat::privilege_escalation_audit(event, kind, session_id));
}

void send_privilege_escalation(const ThreatSinks& sinks, const SecurityEvent& event, std::string_view kind) {
    text_socket_then_queue(sinks, threat::privilege_escalation(event, kind));
}

void send_config_tamper(const ThreatSinks& sinks, const SecurityEvent& event,
                        const std::optional<std::string>& session_id) {
    text_socket_then_queue(sinks, threat::config_tamper(event, session_id));
    to_audit(sinks, audit::AuditEntryType::SecurityEvent, threat::config_tamper_audit(event));
}

bool send_baseline_violation(const ThreatSinks& sinks, const analyzer::BaselineViolation& violation) {
    return record_socket_then_queue(sinks, violation);
}

void send_intent_mismatch(const ThreatSinks& sinks, const analyzer::IntentDiff& diff) {
    record_socket_then_queue(sinks, diff);
}

void send_high_risk_event(const ThreatSinks& sinks, const SecurityEvent& event) {
    record_socket_then_queue(sinks, event);
}

void send_attack_chain(const ThreatSinks& sinks, const analyzer::AttackChain& chain) {
    record_socket_then_queue(sinks, chain);
    to_audit(sinks, audit::AuditEntryType::SecurityEvent, threat::attack_chain_audit(chain));
}

void send_baseline_anomaly(const ThreatSinks& sinks, const analyzer::AnomalyReport& report) {
    record_socket_then_queue(sinks, report);
}

async::Task<void> send_model_verdict(ThreatSinks sinks, analyzer::SlmVerdict verdict) {
    auto payload = threat::model_verdict(verdict);
    if (!payload) co_return;
    to_socket(sinks, *payload);
    if (sinks.siem) co_await sinks.siem->forward_threat(std::move(*payload));
}

async::Task<void> send_vulnerable_package(ThreatSinks sinks, VulnerablePackage package) {
    auto payload = threat::vulnerable_package(package);
    if (!payload) co_return;
    to_socket(sinks, *payload);
    if (sinks.siem) co_await sinks.siem->forward_threat(*payload);
    to_audit(sinks, audit::AuditEntryType::ThreatDetected, std::move(*payload));
}

void send_skill_supply_chain(const ThreatSinks& sinks, const scanner::ScanReport& report) {
    record_socket_then_queue(sinks, report);
}

void send_skill_injection(const ThreatSinks& sinks, const scanner::ModelArmorReport& report) {
    record_socket_then_queue(sinks, report);
}

void send_data_exfiltration(const ThreatSinks& sinks, const ExfilThreat& alert) {
    socket_then_queue(sinks, threat::data_exfiltration(alert));
}

}  // namespace hv::pipeline
