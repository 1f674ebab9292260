#include "api/routes/helpers.hpp"

#include <array>

#include "api/routes/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::api::routes {

std::vector<std::string> parse_kind_filter(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const size_t comma = text.find(',');
        out.push_back(utf8::to_lower(procfs::trim_unicode(text.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<policy::IntentRule> intent_rule_list(const policy::IntentAwarePolicy::Rules& rules) {
    std::vector<policy::IntentRule> out;
    out.reserve(rules.size());
    for (const auto& [category, rule] : rules) out.push_back(rule);
    return out;
}

std::vector<containment::ContainedSessionInfo> contained_session_rows(const containment::ContainedSessions& sessions) {
    std::vector<containment::ContainedSessionInfo> out;
    out.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.push_back(containment::ContainedSessionInfo::of(s));
    return out;
}

namespace {

constexpr std::array<std::string_view, 9> kSystemAuthPrograms = {
    "su", "sudo", "sshd", "login", "unix_chkpwd", "unix_update", "systemd-logind", "gdm-session-worker",
    "polkit-agent-helper-1",
};

constexpr std::array<LlmEndpoint, 12> kLlmEndpoints = {{
    {"api.openai.com", "OpenAI"},
    {"api.anthropic.com", "Anthropic Claude"},
    {"generativelanguage.googleapis.com", "Google Gemini"},
    {"api.deepseek.com", "DeepSeek"},
    {"api.mistral.ai", "Mistral"},
    {"api.cohere.com", "Cohere"},
    {"api.together.xyz", "Together AI"},
    {"api.replicate.com", "Replicate"},
    {"api.groq.com", "Groq"},
    {"api.perplexity.ai", "Perplexity"},
    {"huggingface.co", "Hugging Face"},
    {"api.ai21.com", "AI21 Labs"},
}};

bool contains_text(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool is_benign_system_flow(std::string_view process, std::string_view target) {
    const bool auth_file = contains_text(target, "shadow") || target.ends_with("passwd") || contains_text(target, "/passwd");
    if (!auth_file) return false;
    const size_t slash = process.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? process : process.substr(slash + 1);
    for (auto name : kSystemAuthPrograms)
        if (base == name) return true;
    return false;
}

std::optional<json::Value> nhi_row(const session::Session& s) {
    if (!s.privileged) return std::nullopt;
    json::Value row = json::Value::object();
    row["session_id"] = s.id;
    row["actor"] = s.actor;
    row["agent_type"] = json::to_value(s.agent_type);
    row["reason"] = s.privileged_reason ? json::Value(*s.privileged_reason) : json::Value(nullptr);
    row["credentials_accessed"] = s.granted_access;
    row["detected_at"] = time::format_z(s.start_time);
    return row;
}

std::vector<json::Value> nhi_identity_rows(std::span<const session::Session> sessions) {
    std::vector<json::Value> rows;
    for (const auto& s : sessions)
        if (auto row = nhi_row(s)) rows.push_back(std::move(*row));
    return rows;
}

std::span<const LlmEndpoint> llm_endpoints() { return kLlmEndpoints; }

bool live_session_accounts_for(std::span<const session::Session> live, std::string_view process) {
    if (process.empty()) return false;
    for (const auto& s : live) {
        if (s.actor.empty()) continue;
        if (contains_text(s.actor, process) || contains_text(process, s.actor)) return true;
    }
    return false;
}

}  // namespace hv::api::routes
