#include "sessions.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kSessionsPath = "/api/v1/sessions";
constexpr std::string_view kEscalationsPath = "/api/v1/escalations";
constexpr std::string_view kSessionBlue = "\x1b[34m";
constexpr std::string_view kSessionGrey = "\x1b[90m";
constexpr std::string_view kPrivilegeFlag = "\u2691";
constexpr std::string_view kEscalationArrow = "\u2192";
constexpr std::string_view kEscalationCheck = "\u2713";
constexpr size_t kSessionRuleWidth = 105;

// The number of JIT grants still in force: every element whose "revoked" is not the boolean true.
uint64_t live_grants(const Json& session) {
    uint64_t n = 0;
    for (const Json& grant : list_member(session, "jit_identities"))
        if (!true_member(grant, "revoked")) ++n;
    return n;
}

std::string session_rule() {
    std::string rule;
    for (size_t i = 0; i < kSessionRuleWidth; ++i) rule += "\u2500";
    return rule;
}

}  // namespace

std::string_view session_state_colour(std::string_view state) {
    if (state == "ACTIVE") return kGreen;
    if (state == "PENDING") return kSessionBlue;
    if (state == "WAITING_APPROVAL") return kYellow;
    if (state == "TERMINATED") return kRed;
    return kSessionGrey;
}

bool session_passes(std::string_view filter, const Json& session) {
    const std::string* state = string_member(session, "state");
    if (filter == "live")
        return state != nullptr && (*state == "ACTIVE" || *state == "PENDING" || *state == "WAITING_APPROVAL");
    if (filter == "ended") return state != nullptr && (*state == "TERMINATED" || *state == "EXPIRED");
    return true;
}

std::string render_sessions(const Json& sessions, std::string_view filter) {
    std::string rows;
    uint64_t kept = 0;
    if (sessions.is_array()) {
        for (const Json& s : sessions) {
            if (!session_passes(filter, s)) continue;
            ++kept;
            const std::string* state = string_member(s, "state");
            rows += pad(text_member(s, "id"), 38) + ' ';
            rows.append(session_state_colour(state != nullptr ? *state : std::string_view("?")));
            rows.append(pad(text_member(s, "state"), 12)).append(kReset).append(" ");
            if (true_member(s, "privileged")) {
                rows.append(kYellow).append(kPrivilegeFlag).append(kReset);
            } else {
                rows += ' ';
            }
            rows += pad(text_member(s, "actor"), 19) + ' ' + pad(text_member(s, "agent_type"), 18) + ' ' +
                    pad(std::to_string(live_grants(s)), 6) + ' ' + std::to_string(count_member(s, "event_count")) +
                    "\n";
        }
    }
    if (kept == 0) return "No sessions.\n";
    std::string out = pad("ID", 38) + ' ' + pad("STATE", 12) + ' ' + pad("ACTOR", 20) + ' ' + pad("AGENT", 18) + ' ' +
                      pad("JIT", 6) + ' ' + pad("EVENTS", 6) + "\n" + session_rule() + "\n";
    out += rows;
    out += "\n" + std::to_string(kept) + " session(s) shown.\n";
    return out;
}

std::string render_escalations(const Json& escalations) {
    std::string out;
    if (!escalations.is_array() || escalations.empty()) {
        out.append(kGreen).append(kEscalationCheck).append(kReset).append(" No pending escalations.\n");
        return out;
    }
    out += std::to_string(escalations.size()) + " pending escalation(s):\n\n";
    for (const Json& e : escalations) {
        const std::string id = text_member(e, "escalation_id");
        out.append("  ").append(kYellow).append(id).append(kReset);
        if (true_member(e, "privileged")) out.append(" ").append(kYellow).append("[PRIVILEGED]").append(kReset);
        out += "\n";
        out += "    Session: " + text_member(e, "session_id") + "  Actor: " + text_member(e, "actor") + "\n";
        out.append("    Tool:    ").append(kCyan).append(text_member(e, "tool_name")).append(kReset).append("\n");
        out += "    Reason:  " + text_member(e, "reason") + "\n";
        out += "    At:      " + text_member(e, "requested_at") + "\n";
        out.append("    ").append(kEscalationArrow).append(" hv escalations approve ").append(id).append("\n");
        out.append("    ").append(kEscalationArrow).append(" hv escalations deny    ").append(id).append("\n");
        out += "\n";
    }
    return out;
}

std::string render_resolution(const Json& reply, bool approved) {
    const std::string message = text_member(reply, "message", approved ? "Approved" : "Denied");
    std::string out(approved ? kGreen : kRed);
    out.append(message).append(kReset).append("\n");
    return out;
}

Result<void> cmd_sessions_list(const std::string& api, const std::string& filter, Printer& out) {
    auto sessions = fetch_json(api + std::string(kSessionsPath));
    if (!sessions) return fail(std::move(sessions.error()));
    out.print(render_sessions(*sessions, filter));
    return {};
}

Result<void> cmd_sessions_create(const std::string& api, const std::string& actor, const std::string& agent_type,
                                 Printer& out) {
    Json body = Json::object();
    body["actor"] = actor;
    body["agent_type"] = agent_type;
    auto reply = post_json(api + std::string(kSessionsPath), body);
    if (!reply) return fail(std::move(reply.error()));
    out.print("Created: " + pretty(*reply) + "\n");
    return {};
}

Result<void> cmd_sessions_get(const std::string& api, const std::string& id, Printer& out) {
    auto reply = fetch_json(api + std::string(kSessionsPath) + "/" + id);
    if (!reply) return fail(std::move(reply.error()));
    out.print(pretty(*reply) + "\n");
    return {};
}

Result<void> cmd_sessions_terminate(const std::string& api, const std::string& id, Printer& out) {
    auto reply = delete_json(api + std::string(kSessionsPath) + "/" + id);
    if (!reply) return fail(std::move(reply.error()));
    out.print(pretty(*reply) + "\n");
    return {};
}

Result<void> cmd_sessions_approve(const std::string& api, const std::string& id, Printer& out) {
    auto reply = post_json(api + std::string(kSessionsPath) + "/" + id + "/approve", Json::object());
    if (!reply) return fail(std::move(reply.error()));
    out.print(pretty(*reply) + "\n");
    return {};
}

Result<void> cmd_escalations_list(const std::string& api, Printer& out) {
    auto escalations = fetch_json(api + std::string(kEscalationsPath));
    if (!escalations) return fail(std::move(escalations.error()));
    out.print(render_escalations(*escalations));
    return {};
}

Result<void> cmd_escalations_resolve(const std::string& api, const std::string& id, bool approved,
                                     const std::string& reviewer, Printer& out) {
    Json body = Json::object();
    body["approved"] = approved;
    body["reviewer"] = reviewer;
    auto reply = post_json(api + std::string(kEscalationsPath) + "/" + id + "/resolve", body);
    if (!reply) return fail(std::move(reply.error()));
    out.print(render_resolution(*reply, approved));
    return {};
}

}  // namespace hv::cli
