#include "daemon/events.hpp"

#include <utility>

#include "daemon/access.hpp"

namespace hv::app::daemon {

std::optional<DaemonSecurityEvent> read_event(std::string_view text) {
    auto r = json::from_json<DaemonSecurityEvent>(text);
    if (!r) return std::nullopt;
    if (r->llm_context) *r->llm_context = sorted_keys(std::move(*r->llm_context));
    return std::move(*r);
}

std::vector<DaemonSecurityEvent> read_event_list(std::string_view text) {
    std::vector<DaemonSecurityEvent> out;
    json::Reader r(text);
    if (r.peek() != '[') return out;
    if (!r.enter_array()) return {};
    while (true) {
        int k = r.next_element();
        if (k < 0) return {};
        if (k == 0) break;
        size_t start = r.index();
        if (!r.skip_value()) return {};
        if (auto e = read_event(text.substr(start, r.index() - start))) out.push_back(std::move(*e));
    }
    if (!r.leave_array() || !r.finish()) return {};
    return out;
}

std::string_view threat_level(EventKind kind) {
    switch (kind) {
        case EventKind::FileDelete:
        case EventKind::ProcessExec:
        case EventKind::NetworkConnect:
        case EventKind::DlpPii:
        case EventKind::TamperPtrace:
        case EventKind::TamperSignal:
        case EventKind::TamperMount:
        case EventKind::TamperUmount:
        case EventKind::ContainedExecBlocked:
        case EventKind::ContainedFileBlocked:
        case EventKind::PromptInjection:
        case EventKind::MprotectWx:
        case EventKind::AttackChain:
            return "high";
        case EventKind::FileWrite:
        case EventKind::NetworkSend:
        case EventKind::DnsQuery:
        case EventKind::OffensivePrompt:
        case EventKind::SkillFileChange:
        case EventKind::SkillGitRepoDrop:
            return "medium";
        default:
            return "low";
    }
}

bool is_threat(const DaemonSecurityEvent& e) {
    if (!e.allowed) return true;
    switch (e.kind) {
        case EventKind::FileDelete:
        case EventKind::FileWrite:
        case EventKind::ProcessExec:
        case EventKind::NetworkConnect:
            return true;
        default:
            // Every kind the desktop rates "high" beyond the first four is kept whether or not the
            // daemon allowed it.
            return threat_level(e.kind) == "high";
    }
}

Event to_ui_event(DaemonSecurityEvent e) {
    Event out;
    out.id = std::move(e.id);
    out.type = std::string(json::name_of(e.kind));
    out.skill_name = std::move(e.process);
    out.target = std::move(e.target);
    out.allowed = e.allowed;
    out.timestamp = std::move(e.timestamp);
    out.reason = std::move(e.reason);
    out.ppid = e.ppid;
    out.parent_process = std::move(e.parent_process);
    out.llm_context = std::move(e.llm_context);
    return out;
}

Threat to_ui_threat(DaemonSecurityEvent e) {
    Threat out;
    out.id = std::move(e.id);
    out.skill_name = std::move(e.process);
    out.file_path = std::move(e.target);
    out.threat_level = std::string(threat_level(e.kind));
    if (e.reason) out.findings.push_back(std::move(*e.reason));
    out.detected_at = std::move(e.timestamp);
    out.resolved = e.allowed;
    return out;
}

// Built member by member in the records' order (cheaper than writing and re-reading the text).
json::Value event_value(const Event& e) {
    json::Value v = json::Value::object();
    v["id"] = e.id;
    v["type"] = e.type;
    v["skill_name"] = e.skill_name;
    v["target"] = e.target;
    v["allowed"] = e.allowed;
    v["timestamp"] = e.timestamp;
    v["reason"] = e.reason ? json::Value(*e.reason) : json::Value(nullptr);
    if (e.ppid) v["ppid"] = *e.ppid;
    if (e.parent_process) v["parent_process"] = *e.parent_process;
    if (e.llm_context) v["llm_context"] = *e.llm_context;
    return v;
}

json::Value threat_value(const Threat& t) {
    json::Value v = json::Value::object();
    v["id"] = t.id;
    v["skill_name"] = t.skill_name;
    v["file_path"] = t.file_path;
    v["threat_level"] = t.threat_level;
    v["findings"] = t.findings;
    v["detected_at"] = t.detected_at;
    v["resolved"] = t.resolved;
    return v;
}

std::vector<DaemonSecurityEvent> http_events(uint32_t limit, const std::optional<std::string>& kind) {
    std::string path = "/api/v1/events?limit=" + std::to_string(limit);
    if (kind && !kind->empty()) path.append("&kind=").append(*kind);
    auto r = http_request("GET", path, nullptr);
    if (!r || r->status < 200 || r->status > 299) return {};
    return read_event_list(r->body);
}

}  // namespace hv::app::daemon
