#include "api/routes/identity.hpp"

#include <algorithm>
#include <array>

#include "api/body.hpp"
#include "analyzer/observer.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/procfs.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/log.hpp"
#include "session/store.hpp"
#include "common/utf8.hpp"
#include "policy/network.hpp"
#include "secrets/dlp.hpp"

namespace hv::api::agent_identity {
namespace {

struct Provider {
    std::string_view type;
    std::string_view provider;
};

constexpr std::array<Provider, 12> kProviders = {{
    {"claude", "anthropic"},
    {"chatgpt", "openai"},
    {"codex", "openai"},
    {"gemini", "google"},
    {"copilot", "github"},
    {"cursor", "cursor"},
    {"deepseek", "deepseek"},
    {"devin", "cognition"},
    {"aider", "community"},
    {"cody", "sourcegraph"},
    {"tabnine", "tabnine"},
    {"windsurf", "codeium"},
}};

// Names of agents whose starting of another process is expected behaviour.
constexpr std::array<std::string_view, 8> kAgentExecMarkers = {"claude", "cursor", "copilot", "codex",
                                                               "windsurf", "devin", "aider", "cline"};

std::optional<std::string> lossy_link(uint32_t pid, std::string_view leaf) {
    auto t = procfs::read_link(procfs::pid_file(pid, leaf));
    if (!t) return std::nullopt;
    return utf8::sanitize(*t);
}

uint32_t sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

}  // namespace

std::string_view agent_provider(std::string_view agent_type) {
    const std::string lower = utf8::to_lower(agent_type);
    for (const auto& p : kProviders)
        if (p.type == lower) return p.provider;
    return "unknown";
}

std::optional<std::string> read_exe_path(uint32_t pid) { return lossy_link(pid, "exe"); }
std::optional<std::string> read_cwd(uint32_t pid) { return lossy_link(pid, "cwd"); }

std::optional<std::string> read_comm(uint32_t pid) {
    auto raw = procfs::read_file(procfs::pid_file(pid, "comm"));
    if (!raw) return std::nullopt;
    const std::string clean = utf8::sanitize(*raw);
    const std::string_view t = procfs::trim_unicode(clean);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<uint32_t> read_ppid(uint32_t pid) {
    auto raw = procfs::read_file(procfs::pid_file(pid, "status"));
    if (!raw) return std::nullopt;
    const std::string status = utf8::sanitize(*raw);
    std::string_view rest = status;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("PPid:")) return procfs::parse_u32(procfs::trim_unicode(line.substr(5)));
    }
    return std::nullopt;
}

std::vector<std::string> build_process_tree(uint32_t pid) {
    std::vector<std::string> names;
    uint32_t cur = pid;
    for (size_t step = 0; step < kMaxTreeDepth; ++step) {
        auto name = read_comm(cur);
        if (!name) break;
        names.push_back(std::move(*name));
        auto parent = read_ppid(cur);
        if (!parent || *parent == 0 || *parent == cur) break;
        cur = *parent;
    }
    return {names.rbegin(), names.rend()};
}

uint32_t calculate_risk_score(std::span<const analyzer::BaselineViolation> violations, uint64_t pii_count, uint64_t secret_count,
                              bool dlp_block) {
    uint32_t score = 0;
    for (const auto& v : violations) {
        if (policy::is_whitelisted_destination(v.target)) continue;
        if (v.activity_class == analyzer::ActivityClass::CredentialAccess) {
            score = sat_add(score, 20);
            continue;
        }
        if (v.activity_class == analyzer::ActivityClass::ProcessExec) {
            const std::string lower = utf8::to_lower(v.process);
            bool agent = false;
            for (auto m : kAgentExecMarkers)
                if (lower.find(m) != std::string::npos) agent = true;
            if (agent) continue;
        }
        score = sat_add(score, v.action_taken == "blocked" ? 15 : 10);
    }
    if (pii_count > 0) score = sat_add(score, dlp_block ? 30 : 10);
    if (secret_count > 0) score = sat_add(score, 25);
    return score > 100 ? 100 : score;
}

std::string tool_first_word(std::string_view tool_call) {
    if (auto w = procfs::first_word(tool_call)) return std::string(*w);
    return std::string(tool_call);
}

}  // namespace hv::api::agent_identity

namespace hv::api::agent_identity {
namespace {

// What both routes derive from a session's stored events (newest first).
struct EventFacts {
    std::optional<std::string> model;
    uint64_t pii = 0;
    uint64_t secrets = 0;
    std::optional<std::string> current_prompt;
    std::vector<std::string> tools;
    std::optional<std::string> last_tool_call;
};

EventFacts event_facts(const std::vector<SecurityEvent>& events) {
    EventFacts f;
    bool seen_request = false, seen_tool_call = false;
    for (const auto& e : events) {
        const bool llm = e.kind == EventKind::LlmRequest || e.kind == EventKind::LlmResponse;
        if (llm && !f.model && e.llm_context && e.llm_context->model) f.model = e.llm_context->model;
        if (e.kind == EventKind::DlpPii) ++f.pii;
        if (e.kind == EventKind::ProxyBlock && e.reason &&
            (e.reason->find("API key") != std::string::npos || e.reason->find("secret") != std::string::npos))
            ++f.secrets;
        if (e.kind == EventKind::LlmRequest && !seen_request && e.llm_context && e.llm_context->response_text) {
            f.current_prompt = e.llm_context->response_text;
            seen_request = true;
        }
        if (e.kind == EventKind::LlmToolCall) {
            if (!seen_tool_call) {
                seen_tool_call = true;
                if (e.llm_context) f.last_tool_call = e.llm_context->tool_call;
            }
            if (e.llm_context && e.llm_context->tool_call) {
                std::string word = tool_first_word(*e.llm_context->tool_call);
                if (std::find(f.tools.begin(), f.tools.end(), word) == f.tools.end()) f.tools.push_back(std::move(word));
            }
        }
    }
    return f;
}

// The observer's view of a session: its policy (none without one) and its violations.
struct PolicyFacts {
    std::optional<analyzer::SessionPolicy> policy;
    std::vector<analyzer::BaselineViolation> violations;
};

PolicyFacts policy_facts(const ApiState& state, const std::string& session_id) {
    PolicyFacts f;
    if (!state.observer) return f;
    f.policy = state.observer->get_policy(session_id);
    f.violations = state.observer->session_violations(session_id);
    return f;
}

// The DLP engine's personal-data action is block (also its default without an engine).
bool dlp_blocks_pii(const ApiState& state) {
    return !state.dlp || state.dlp->pii_action() == config::PiiAction::Block;
}

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

json::Value string_list(const std::vector<std::string>& v) {
    json::Value a = json::Value::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

}  // namespace

json::Value build_agent_identity(const ApiState& state, const session::Session& s) {
    const std::string type = s.agent_type.display();
    const bool has_pid = !s.pids.empty();
    const uint32_t pid = has_pid ? s.pids.front() : 0;
    const EventFacts facts = event_facts(state.sessions->get_events(s.id));
    const auto [policy, violations] = policy_facts(state, s.id);
    const bool dlp_block = dlp_blocks_pii(state);
    const uint32_t risk = calculate_risk_score(violations, facts.pii, facts.secrets, dlp_block);

    json::Value agent = json::Value::object();
    agent["type"] = type;
    agent["provider"] = agent_provider(type);
    agent["model"] = opt(facts.model);
    agent["binary_path"] = has_pid ? opt(read_exe_path(pid)) : json::Value(nullptr);
    agent["version"] = nullptr;

    json::Value context = json::Value::object();
    context["current_prompt"] = opt(facts.current_prompt);
    context["task_description"] = nullptr;
    context["tools_available"] = string_list(facts.tools);
    context["last_tool_call"] = opt(facts.last_tool_call);

    json::Value lineage = json::Value::object();
    json::Value ppid_value = nullptr, parent_value = nullptr;
    if (has_pid)
        if (auto ppid = read_ppid(pid)) {
            ppid_value = *ppid;
            parent_value = opt(read_comm(*ppid));
        }
    lineage["pid"] = has_pid ? json::Value(pid) : json::Value(nullptr);
    lineage["ppid"] = std::move(ppid_value);
    lineage["parent_process"] = std::move(parent_value);
    lineage["process_tree"] = string_list(has_pid ? build_process_tree(pid) : std::vector<std::string>{});
    lineage["cwd"] = has_pid ? opt(read_cwd(pid)) : json::Value(nullptr);
    lineage["started_at"] = time::format_z(s.start_time);

    json::Value pol = json::Value::object();
    pol["profile"] = policy ? policy->profile_label : "None";
    pol["active_rules"] = policy ? policy->rules.size() : 0;
    pol["violations"] = violations.size();
    pol["declared_scope"] = string_list(s.declared_scope);
    pol["containment"] = policy ? "active" : "inactive";

    json::Value dlp = json::Value::object();
    dlp["pii_detected"] = facts.pii;
    dlp["secrets_detected"] = facts.secrets;
    dlp["action_mode"] = dlp_block ? "block" : "redact";

    json::Value out = json::Value::object();
    out["session_id"] = s.id;
    out["agent"] = std::move(agent);
    out["context"] = std::move(context);
    out["lineage"] = std::move(lineage);
    out["policy"] = std::move(pol);
    out["risk_score"] = risk;
    out["data_exfiltration"] = std::move(dlp);
    log::debug("Built agent identity", {{"session_id", s.id},
                                        {"agent_type", type},
                                        {"risk_score", risk},
                                        {"violations", violations.size()},
                                        {"pii", facts.pii}});
    return out;
}

json::Value build_all_identities(const ApiState& state) {
    state.sessions->expire_stale();
    auto sessions = state.sessions->list();
    routes::collect_live_sessions(sessions);
    json::Value list = json::Value::array();
    for (const auto& s : sessions) {
        const std::string type = s.agent_type.display();
        const auto [policy, violations] = policy_facts(state, s.id);
        const EventFacts facts = event_facts(state.sessions->get_events(s.id));
        const uint32_t risk = calculate_risk_score(violations, facts.pii, facts.secrets, dlp_blocks_pii(state));
        json::Value row = json::Value::object();
        row["session_id"] = s.id;
        row["agent_type"] = type;
        row["provider"] = agent_provider(type);
        row["model"] = opt(facts.model);
        row["profile"] = policy ? policy->profile_label : "None";
        row["risk_score"] = risk;
        row["violations"] = violations.size();
        row["pid"] = s.pids.empty() ? json::Value(nullptr) : json::Value(s.pids.front());
        row["started_at"] = time::format_z(s.start_time);
        row["state"] = session::state_name(s.state);
        list.push_back(std::move(row));
    }
    log::debug("Agent identity list requested", {{"count", list.size()}});
    return list;
}

}  // namespace hv::api::agent_identity

namespace hv::api::routes {

Reply list_agent_identities(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response {
        json::Value list = agent_identity::build_all_identities(state);
        json::Value reply = json::Value::object();
        reply["count"] = list.size();
        reply["identities"] = std::move(list);
        return json_response(200, reply);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply get_agent_identity(const ApiState& state, Request& req) {
    auto id = path_param(req, "session_id");
    if (!id) co_return std::move(id.error());
    auto work = [&state, id = std::move(*id)]() -> Response {
        auto s = state.sessions->get(id);
        if (!s) return op_response(404, false, "session not found");
        json::Value identity = agent_identity::build_agent_identity(state, *s);
        log::info("Agent identity requested", {{"session_id", id},
                                               {"agent_type", s->agent_type.display()},
                                               {"risk_score", identity["risk_score"].get<uint32_t>()}});
        return json_response(200, identity);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
