#include "session/views.hpp"

namespace hv::session {

namespace {

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_count(const std::optional<uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

bool has_open_escalation(const Session& s) {
    if (!s.live()) return false;
    for (const auto& e : s.escalations)
        if (!e.resolved()) return true;
    return false;
}

json::Value session_escalation_entries(const Session& s) {
    json::Value out = json::Value::array();
    if (!s.live()) return out;
    json::Value agent = json::to_value(s.agent_type);
    for (const auto& e : s.escalations) {
        if (e.resolved()) continue;
        json::Value entry = json::Value::object();
        entry["escalation_id"] = e.id;
        entry["session_id"] = s.id;
        entry["actor"] = s.actor;
        entry["agent_type"] = agent;
        entry["tool_name"] = e.tool_name;
        entry["reason"] = e.reason;
        entry["requested_at"] = time::format_z(e.requested_at);
        entry["privileged"] = s.privileged;
        out.push_back(std::move(entry));
    }
    return out;
}

json::Value escalation_entries(const std::vector<Session>& sessions) {
    json::Value out = json::Value::array();
    for (const auto& s : sessions)
        for (auto& entry : session_escalation_entries(s)) out.push_back(std::move(entry));
    return out;
}

bool is_llm_event(const SecurityEvent& ev) {
    return ev.kind == EventKind::LlmRequest || ev.kind == EventKind::LlmResponse || ev.kind == EventKind::LlmToolCall;
}

json::Value llm_replay_entry(const SecurityEvent& ev) {
    json::Value entry = json::Value::object();
    entry["id"] = ev.id;
    entry["kind"] = std::string(event_kind_name(ev.kind));
    entry["target"] = ev.target;
    entry["timestamp"] = time::format_z(ev.timestamp);
    if (ev.llm_context) {
        const LlmContext& c = *ev.llm_context;
        entry["provider"] = c.provider;
        entry["model"] = opt_text(c.model);
        entry["response_text"] = opt_text(c.response_text);
        entry["tool_call"] = opt_text(c.tool_call);
        if (c.usage) {
            json::Value usage = json::Value::object();
            usage["input_tokens"] = opt_count(c.usage->input_tokens);
            usage["output_tokens"] = opt_count(c.usage->output_tokens);
            entry["usage"] = std::move(usage);
        }
    }
    return entry;
}

json::Value llm_replay_entries(const std::vector<SecurityEvent>& events) {
    json::Value out = json::Value::array();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (is_llm_event(*it)) out.push_back(llm_replay_entry(*it));
    return out;
}

}  // namespace hv::session
