#include "analyzer/observer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace hv::analyzer {

// ---------------------------------------------------------------------------------------
// Records

SessionPolicy SessionPolicy::from_profile(std::string session_id, const AgentProfile& profile,
                                          std::vector<std::string> declared_scope, time::Timestamp now) {
    SessionPolicy p;
    p.session_id = std::move(session_id);
    p.agent_type = profile.agent_type;
    p.profile_label = profile.label;
    p.profile_description = profile.description;
    p.rules = profile.rules;
    p.declared_scope = std::move(declared_scope);
    p.created_at = now;
    p.updated_at = now;
    return p;
}

const ActivityRule* SessionPolicy::rule_for(ActivityClass c) const {
    for (const auto& r : rules)
        if (r.activity_class == c) return &r;
    return nullptr;
}

namespace observer {
namespace {

using Kind = BaselineAction::Kind;

constexpr std::string_view kCodingLabel = "Coding Agent";
constexpr std::string_view kCodingDescription = "File read/write in project scope, build tools, no credential access";
constexpr std::string_view kResearchLabel = "Research Agent";
constexpr std::string_view kResearchDescription = "Web fetch only, no file write outside reports, no process exec";
constexpr std::string_view kDefaultLabel = "Default (Restrictive)";
constexpr std::string_view kDefaultDescription =
    "Conservative defaults \u2014 block process exec, credential access, privilege escalation";
constexpr std::string_view kAssigned = "Observer: assigned baseline policy to session";
constexpr std::string_view kUnlistedExec = "Unlisted exec observed (not in scope) \u2014 ";

// The provider endpoints that API keys may be sent to: exact hosts and "*." domains.
constexpr std::array<std::string_view, 7> kApiKeyHosts = {
    "api.anthropic.com", "*.anthropic.com", "*.claude.ai", "api.openai.com",
    "*.openai.com",      "api.github.com",  "*.googleapis.com",
};

constexpr std::array<std::string_view, 9> kCodingAgents = {"cody",   "codex",  "aider",   "devin",   "claude",
                                                           "cursor", "gemini", "copilot", "windsurf"};
constexpr std::string_view kResearchAgent = "chatgpt";

constexpr std::array<std::string_view, 22> kCredentialMarkers = {
    "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa",   ".ssh/",  ".aws/credentials", ".aws/config", ".env",
    ".npmrc", ".pypirc",    ".netrc",   "credentials", "keychain", "vault", "passwd", "shadow",
    "private_key", "secret", "token", "api_key", ".kube/config", ".docker/config",
};

ActivityRule rule(ActivityClass c, BaselineAction a, std::string_view description) {
    return ActivityRule{c, std::move(a), std::string(description)};
}

AgentProfile profile(std::string agent_type, std::string_view label, std::string_view description,
                     std::vector<ActivityRule> rules) {
    return AgentProfile{std::move(agent_type), std::string(label), std::string(description), std::move(rules)};
}

std::string home_dir() {
    const char* h = std::getenv("HOME");
    if (!h || !utf8::is_valid(h)) return {};
    return h;
}

std::string replace_tilde(std::string_view pattern) {
    if (pattern.find('~') == std::string_view::npos) return std::string(pattern);
    const std::string home = home_dir();
    std::string out;
    out.reserve(pattern.size() + home.size());
    for (char c : pattern) {
        if (c == '~') out += home;
        else out.push_back(c);
    }
    return out;
}

}  // namespace

AgentProfile coding_profile(std::string agent_type) {
    using A = ActivityClass;
    std::vector<std::string> hosts(kApiKeyHosts.begin(), kApiKeyHosts.end());
    return profile(std::move(agent_type), kCodingLabel, kCodingDescription,
                   {
                       rule(A::FileRead, BaselineAction::allow(), "Read any file"),
                       rule(A::FileWrite, BaselineAction::allow(), "Write files (scoped to project if declared_scope set)"),
                       rule(A::FileDelete, BaselineAction::warn(), "File deletion flagged for review"),
                       rule(A::ProcessExec, BaselineAction::warn(), "Process execution logged (not blocked)"),
                       rule(A::ProcessFork, BaselineAction::allow(), "Process forking allowed for build tools"),
                       rule(A::NetworkConnect, BaselineAction::warn(), "Network connections logged"),
                       rule(A::NetworkSend, BaselineAction::warn(), "Outbound data logged"),
                       rule(A::DnsQuery, BaselineAction::allow(), "DNS allowed (package registries, APIs)"),
                       rule(A::ApiKeyRouting, BaselineAction::allow_scoped(std::move(hosts)),
                            "API keys may only be sent to whitelisted provider endpoints. DLP blocks exfiltration to "
                            "unauthorized domains."),
                       rule(A::CredentialAccess, BaselineAction::block(), "No credential file access"),
                       rule(A::PrivilegeEscalation, BaselineAction::block(), "No privilege escalation"),
                   });
}

AgentProfile research_profile(std::string agent_type) {
    using A = ActivityClass;
    return profile(std::move(agent_type), kResearchLabel, kResearchDescription,
                   {
                       rule(A::FileRead, BaselineAction::allow(), "Read files for context"),
                       rule(A::FileWrite, BaselineAction::allow_scoped({"~/reports/**", "~/Downloads/**", "/tmp/**"}),
                            "Write only to reports/downloads/tmp"),
                       rule(A::FileDelete, BaselineAction::block(), "No file deletion"),
                       rule(A::ProcessExec, BaselineAction::warn(), "Process execution logged (not blocked)"),
                       rule(A::ProcessFork, BaselineAction::warn(), "Process forking logged (not blocked)"),
                       rule(A::NetworkConnect, BaselineAction::allow(), "Web browsing allowed"),
                       rule(A::NetworkSend, BaselineAction::warn(), "Outbound data logged"),
                       rule(A::DnsQuery, BaselineAction::allow(), "DNS allowed"),
                       rule(A::CredentialAccess, BaselineAction::block(), "No credential access"),
                       rule(A::PrivilegeEscalation, BaselineAction::block(), "No privilege escalation"),
                   });
}

AgentProfile default_profile(std::string agent_type) {
    using A = ActivityClass;
    return profile(std::move(agent_type), kDefaultLabel, kDefaultDescription,
                   {
                       rule(A::FileRead, BaselineAction::allow(), "Read allowed"),
                       rule(A::FileWrite, BaselineAction::warn(), "File writes logged"),
                       rule(A::FileDelete, BaselineAction::block(), "No file deletion"),
                       rule(A::ProcessExec, BaselineAction::warn(), "Process execution logged (not blocked)"),
                       rule(A::ProcessFork, BaselineAction::warn(), "Process forking logged (not blocked)"),
                       rule(A::NetworkConnect, BaselineAction::warn(), "Network connections logged"),
                       rule(A::NetworkSend, BaselineAction::warn(), "Outbound data logged"),
                       rule(A::DnsQuery, BaselineAction::allow(), "DNS allowed"),
                       rule(A::CredentialAccess, BaselineAction::block(), "No credential access"),
                       rule(A::PrivilegeEscalation, BaselineAction::block(), "No privilege escalation"),
                   });
}

AgentProfile default_profile_for(std::string_view agent_type) {
    const std::string lower = utf8::to_lower(agent_type);
    if (std::find(kCodingAgents.begin(), kCodingAgents.end(), lower) != kCodingAgents.end())
        return coding_profile(std::string(agent_type));
    if (lower == kResearchAgent) return research_profile(std::string(agent_type));
    return default_profile(std::string(agent_type));
}

namespace {

bool contains_credential_marker(std::string_view lower) {
    for (auto m : kCredentialMarkers)
        if (lower.find(m) != std::string_view::npos) return true;
    return false;
}

ActivityClass class_of(EventKind kind, bool credential) {
    switch (kind) {
        case EventKind::FileOpen: return credential ? ActivityClass::CredentialAccess : ActivityClass::FileRead;
        case EventKind::FileCreate:
        case EventKind::FileWrite: return ActivityClass::FileWrite;
        case EventKind::FileDelete:
        case EventKind::FileRename: return ActivityClass::FileDelete;
        case EventKind::ProcessExec: return ActivityClass::ProcessExec;
        case EventKind::ProcessFork:
        case EventKind::ProcessExit: return ActivityClass::ProcessFork;
        case EventKind::NetworkConnect: return ActivityClass::NetworkConnect;
        case EventKind::NetworkSend: return ActivityClass::NetworkSend;
        case EventKind::DnsQuery: return ActivityClass::DnsQuery;
        default: return ActivityClass::FileRead;
    }
}

BaselineViolation violation(const SecurityEvent& e, std::string_view session_id, ActivityClass c,
                            std::string_view action, std::string description) {
    BaselineViolation v;
    v.session_id = std::string(session_id);
    v.event_id = e.id;
    v.activity_class = c;
    v.action_taken = std::string(action);
    v.rule_description = std::move(description);
    v.process = e.process;
    v.target = e.target;
    v.pid = e.pid;
    v.timestamp = e.timestamp;
    return v;
}

}  // namespace

bool is_credential_access(std::string_view target) { return contains_credential_marker(utf8::to_lower(target)); }

ActivityClass activity_of(const SecurityEvent& event) {
    return class_of(event.kind, event.kind == EventKind::FileOpen && is_credential_access(event.target));
}

bool scope_matches(std::string_view pattern_in, std::string_view target) {
    const std::string pattern = replace_tilde(pattern_in);
    const std::string_view p = pattern;
    if (const size_t star2 = p.find("**"); star2 != std::string_view::npos) {
        std::string_view prefix = p.substr(0, star2);
        while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
        return target.starts_with(prefix);
    }
    if (p.find('*') != std::string_view::npos) {
        size_t pos = 0;
        size_t start = 0;
        bool first = true;
        while (true) {
            const size_t star = p.find('*', start);
            const std::string_view piece = p.substr(start, star == std::string_view::npos ? p.npos : star - start);
            if (!piece.empty()) {
                const size_t found = target.find(piece, pos);
                if (found == std::string_view::npos || (first && found != 0)) return false;
                pos = found + piece.size();
            }
            first = false;
            if (star == std::string_view::npos) break;
            start = star + 1;
        }
        return true;
    }
    return target == p;
}

std::optional<BaselineViolation> evaluate_rule(const ActivityRule& rule, const SecurityEvent& event,
                                               std::string_view session_id, ActivityClass activity_class) {
    switch (rule.action.kind) {
        case Kind::Allow: return std::nullopt;
        case Kind::Warn: return violation(event, session_id, activity_class, kActionWarned, rule.description);
        case Kind::Block: return violation(event, session_id, activity_class, kActionBlocked, rule.description);
        case Kind::AllowScoped: break;
    }
    if (activity_class == ActivityClass::ProcessExec) {
        const std::string_view target = event.target;
        const size_t slash = target.rfind('/');
        const std::string name = utf8::to_lower(slash == std::string_view::npos ? target : target.substr(slash + 1));
        for (const auto& p : rule.action.patterns)
            if (name.find(utf8::to_lower(p)) != std::string::npos) return std::nullopt;
        return violation(event, session_id, ActivityClass::ProcessExec, kActionWarned,
                         std::string(kUnlistedExec) + rule.description);
    }
    for (const auto& p : rule.action.patterns)
        if (scope_matches(p, event.target)) return std::nullopt;
    return violation(event, session_id, activity_class, kActionBlocked, rule.description);
}

}  // namespace observer

// ---------------------------------------------------------------------------------------
// Engine

ObserverEngine::ObserverEngine(Clock clock) : clock_(clock ? std::move(clock) : Clock(&time::now)) {}

std::vector<AgentProfile> ObserverEngine::list_profiles() {
    return {observer::coding_profile("coding"), observer::research_profile("research"),
            observer::default_profile("default")};
}

void ObserverEngine::assign_policy(const std::string& session_id, std::string_view agent_type,
                                   std::vector<std::string> declared_scope) {
    const AgentProfile profile = observer::default_profile_for(agent_type);
    SessionPolicy policy = SessionPolicy::from_profile(session_id, profile, std::move(declared_scope), clock_());
    log::info(observer::kAssigned, {{"session_id", session_id},
                                    {"agent_type", agent_type},
                                    {"profile", profile.label},
                                    {"rules", profile.rules.size()}});
    std::unique_lock lk(policies_mu_);
    policies_.insert_or_assign(session_id, std::move(policy));
}

std::optional<SessionPolicy> ObserverEngine::get_policy(std::string_view session_id) const {
    std::shared_lock lk(policies_mu_);
    auto it = policies_.find(session_id);
    if (it == policies_.end()) return std::nullopt;
    return it->second;
}

bool ObserverEngine::update_rule(std::string_view session_id, ActivityRule rule) {
    std::unique_lock lk(policies_mu_);
    auto it = policies_.find(session_id);
    if (it == policies_.end()) return false;
    for (auto& r : it->second.rules)
        if (r.activity_class == rule.activity_class) {
            r = std::move(rule);
            it->second.updated_at = clock_();
            return true;
        }
    return false;
}

void ObserverEngine::remove_policy(std::string_view session_id) {
    std::unique_lock lk(policies_mu_);
    if (auto it = policies_.find(session_id); it != policies_.end()) policies_.erase(it);
}

std::optional<BaselineViolation> ObserverEngine::evaluate(std::string_view session_id, const SecurityEvent& event) {
    std::shared_lock policies(policies_mu_);
    auto it = policies_.find(session_id);
    if (it == policies_.end()) return std::nullopt;
    const SessionPolicy& policy = it->second;

    const bool credential = observer::is_credential_access(event.target);
    const ActivityClass cls = observer::class_of(event.kind, event.kind == EventKind::FileOpen && credential);
    std::optional<BaselineViolation> v;
    // A credential target is judged by the credential rule first, whatever the event's class.
    if (credential && cls != ActivityClass::CredentialAccess)
        if (const ActivityRule* r = policy.rule_for(ActivityClass::CredentialAccess))
            v = observer::evaluate_rule(*r, event, session_id, ActivityClass::CredentialAccess);
    if (!v) {
        const ActivityRule* r = policy.rule_for(cls);
        if (!r) return std::nullopt;
        v = observer::evaluate_rule(*r, event, session_id, cls);
        if (!v) return std::nullopt;
    }
    std::unique_lock violations(violations_mu_);
    violations_.push_back(*v);
    while (violations_.size() > observer::kMaxViolations) violations_.pop_front();
    return v;
}

std::vector<BaselineViolation> ObserverEngine::session_violations(std::string_view session_id) const {
    std::shared_lock lk(violations_mu_);
    std::vector<BaselineViolation> out;
    for (const auto& v : violations_)
        if (v.session_id == session_id) out.push_back(v);
    return out;
}

std::vector<BaselineViolation> ObserverEngine::recent_violations(size_t limit) const {
    std::shared_lock lk(violations_mu_);
    std::vector<BaselineViolation> out;
    for (auto it = violations_.rbegin(); it != violations_.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

}  // namespace hv::analyzer

// ---------------------------------------------------------------------------------------
// JSON of BaselineAction

namespace hv::json {

namespace {
constexpr std::array<std::string_view, 4> kActionNames = {"allow", "allow_scoped", "warn", "block"};
}

void Codec<hv::analyzer::BaselineAction>::write(Writer& w, const hv::analyzer::BaselineAction& a) {
    using K = hv::analyzer::BaselineAction::Kind;
    if (a.kind != K::AllowScoped) {
        w.string(kActionNames[static_cast<size_t>(a.kind)]);
        return;
    }
    w.begin_object();
    w.key("allow_scoped");
    w.begin_object();
    w.key("patterns");
    Codec<std::vector<std::string>>::write(w, a.patterns);
    w.end_object();
    w.end_object();
}

bool Codec<hv::analyzer::BaselineAction>::read(Reader& r, hv::analyzer::BaselineAction& a) {
    using K = hv::analyzer::BaselineAction::Kind;
    if (r.peek() == '"') {
        std::string name;
        if (!r.read_string(name)) return false;
        for (size_t i = 0; i < kActionNames.size(); ++i)
            if (name == kActionNames[i]) {
                if (static_cast<K>(i) == K::AllowScoped) return r.fail_at("invalid type: unit variant, expected struct variant");
                a = {static_cast<K>(i), {}};
                return true;
            }
        return r.fail_unknown_variant(name, kActionNames.data(), kActionNames.size());
    }
    if (r.peek() != '{') return r.fail_invalid_type("enum BaselineAction");
    if (!r.enter_object()) return false;
    std::string key;
    const int k = r.next_key(key);
    if (k < 0) return false;
    if (k == 0) return r.fail_at("invalid type: map, expected enum BaselineAction");
    if (key != "allow_scoped") {
        for (size_t i = 0; i < kActionNames.size(); ++i)
            if (key == kActionNames[i]) return r.fail_at("invalid type: map, expected unit variant");
        return r.fail_unknown_variant(key, kActionNames.data(), kActionNames.size());
    }
    if (!r.colon()) return false;
    // {"patterns": [...]}
    if (r.peek() != '{') return r.fail_invalid_type("struct variant BaselineAction::AllowScoped");
    if (!r.enter_object()) return false;
    std::optional<std::vector<std::string>> patterns;
    while (true) {
        const int m = r.next_key(key);
        if (m < 0) return false;
        if (m == 0) break;
        if (!r.colon()) return false;
        if (key == "patterns") {
            if (patterns) return r.fail_duplicate("patterns");
            std::vector<std::string> p;
            if (!Codec<std::vector<std::string>>::read(r, p)) return false;
            patterns = std::move(p);
        } else if (!r.skip_value()) {
            return false;
        }
    }
    if (!patterns) return r.fail_missing("patterns");
    if (!r.leave_object()) return false;
    if (r.next_key(key) != 0) return r.failed() ? false : r.fail_at("invalid length 2, expected map with a single key");
    if (!r.leave_object()) return false;
    a = hv::analyzer::BaselineAction::allow_scoped(std::move(*patterns));
    return true;
}

}  // namespace hv::json
