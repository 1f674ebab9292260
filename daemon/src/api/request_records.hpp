#pragma once
// The records that JSON request bodies of the HTTP API are read into (see api/body.hpp).
// Optional members may be absent or null; no record fills in a value of its own: where a route
// needs one, the route puts it in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/protocol.hpp"

namespace hv::api {

// Business categories and actions of the intent-aware policy, as its rules name them.
enum class BusinessCategory : std::uint8_t {
    Pii,
    Credentials,
    CustomerData,
    Financial,
    Health,
    Legal,
    SourceCode,
    Config,
    Public,
    Unknown,
};
enum class IntentAction : std::uint8_t { Allow, Audit, Escalate, Block };

// POST /api/v1/sessions
struct CreateSessionRequest {
    std::optional<std::string> agent_type;  // the route uses "custom"
    std::string actor;
    std::optional<std::vector<std::string>> declared_scope;
    std::optional<std::uint64_t> ttl_secs;
};

// POST /api/v1/sessions/:id/escalate
struct EscalateRequest {
    std::string tool_name;
    std::string reason;
};

// POST /api/v1/escalations/:esc_id/resolve
struct ResolveRequest {
    bool approved = false;
    std::optional<std::string> reviewer;  // the route records "admin"
};

// POST /api/v1/sessions/:id/jit
struct JitRequest {
    std::string scope;
    std::optional<std::uint64_t> ttl_secs;  // the route uses 3600
};

// POST /api/v1/sessions/:id/events
struct IngestEventRequest {
    std::string process;
    std::string target;
    bool allowed = false;
    std::optional<std::string> kind;  // the route makes a file_open event
    std::optional<std::uint32_t> pid;  // the route uses 0
};

// POST /api/v1/auth/register and /api/v1/auth/rotate
struct RegisterTokenRequest {
    std::string token;
};

// POST /api/v1/sessions/:id/policy
struct UpdatePolicyRule {
    std::string class_;  // JSON key "class"
    std::string action;
    std::optional<std::vector<std::string>> patterns;
    std::optional<std::string> description;
};

// POST /api/v1/policy
struct PolicyUpdateRequest {
    std::string action;
    json::Value value;  // required; null is a value
};

// POST /api/v1/network
struct NetworkPolicyRequest {
    std::optional<NetworkMode> mode;
    std::optional<EnforceMode> enforce;
};

// POST /api/v1/policy/quick-action
struct QuickActionRequest {
    std::string action;  // the route accepts "block", "whitelist", "trust"
    std::string target;
    std::string scope;  // the route accepts "domain", "path", "process"
    std::optional<std::string> reason;
};

// POST /api/v1/intent-policy
struct IntentRule {
    BusinessCategory category = BusinessCategory::Unknown;
    IntentAction action = IntentAction::Audit;
    std::string description;
};

// POST /api/v1/intent-policy/classify
struct ClassifyRequest {
    std::string intent;
    std::optional<std::string> context;
};

// POST /api/v1/skill-scan
struct SkillScanRequest {
    std::string path;
};

// POST /api/v1/injection-scan (the route needs `path` or `content`)
struct InjectionScanRequest {
    std::optional<std::string> path;
    std::optional<std::string> content;
};

// POST /api/v1/secrets/:id/trigger, /confirm, /acknowledge and /revoke
struct RotationActionRequest {
    std::optional<std::string> triggered_by;  // the trigger route records "admin"
    std::optional<std::string> notes;
};

// GET /api/v1/secrets (the status is matched by the route, not read as an enumeration)
struct SecretsQuery {
    std::optional<std::string> status;
};

}  // namespace hv::api

namespace hv::json {

template <>
struct Enum<api::BusinessCategory> {
    static constexpr std::array<std::string_view, 10> names = {
        "pii", "credentials", "customer_data", "financial", "health", "legal", "source_code", "config", "public",
        "unknown"};
};
template <>
struct Enum<api::IntentAction> {
    static constexpr std::array<std::string_view, 4> names = {"ALLOW", "AUDIT", "ESCALATE", "BLOCK"};
};

template <>
struct Record<api::CreateSessionRequest> {
    using T = api::CreateSessionRequest;
    static constexpr std::string_view name = "CreateSessionRequest";
    static constexpr auto fields = std::make_tuple(field("agent_type", &T::agent_type), field("actor", &T::actor),
                                                   field("declared_scope", &T::declared_scope),
                                                   field("ttl_secs", &T::ttl_secs));
};
template <>
struct Record<api::EscalateRequest> {
    using T = api::EscalateRequest;
    static constexpr std::string_view name = "EscalateRequest";
    static constexpr auto fields = std::make_tuple(field("tool_name", &T::tool_name), field("reason", &T::reason));
};
template <>
struct Record<api::ResolveRequest> {
    using T = api::ResolveRequest;
    static constexpr std::string_view name = "ResolveRequest";
    static constexpr auto fields = std::make_tuple(field("approved", &T::approved), field("reviewer", &T::reviewer));
};
template <>
struct Record<api::JitRequest> {
    using T = api::JitRequest;
    static constexpr std::string_view name = "JitRequest";
    static constexpr auto fields = std::make_tuple(field("scope", &T::scope), field("ttl_secs", &T::ttl_secs));
};
template <>
struct Record<api::IngestEventRequest> {
    using T = api::IngestEventRequest;
    static constexpr std::string_view name = "IngestEventRequest";
    static constexpr auto fields =
        std::make_tuple(field("process", &T::process), field("target", &T::target), field("allowed", &T::allowed),
                        field("kind", &T::kind), field("pid", &T::pid));
};
template <>
struct Record<api::RegisterTokenRequest> {
    using T = api::RegisterTokenRequest;
    static constexpr std::string_view name = "RegisterTokenRequest";
    static constexpr auto fields = std::make_tuple(field("token", &T::token));
};
template <>
struct Record<api::UpdatePolicyRule> {
    using T = api::UpdatePolicyRule;
    static constexpr std::string_view name = "UpdatePolicyRule";
    static constexpr auto fields = std::make_tuple(field("class", &T::class_), field("action", &T::action),
                                                   field("patterns", &T::patterns),
                                                   field("description", &T::description));
};
template <>
struct Record<api::PolicyUpdateRequest> {
    using T = api::PolicyUpdateRequest;
    static constexpr std::string_view name = "PolicyUpdateRequest";
    static constexpr auto fields = std::make_tuple(field("action", &T::action), field("value", &T::value));
};
template <>
struct Record<api::NetworkPolicyRequest> {
    using T = api::NetworkPolicyRequest;
    static constexpr std::string_view name = "NetworkPolicyRequest";
    static constexpr auto fields = std::make_tuple(field("mode", &T::mode), field("enforce", &T::enforce));
};
template <>
struct Record<api::QuickActionRequest> {
    using T = api::QuickActionRequest;
    static constexpr std::string_view name = "QuickActionRequest";
    static constexpr auto fields = std::make_tuple(field("action", &T::action), field("target", &T::target),
                                                   field("scope", &T::scope), field("reason", &T::reason));
};
template <>
struct Record<api::IntentRule> {
    using T = api::IntentRule;
    static constexpr std::string_view name = "IntentRule";
    static constexpr auto fields = std::make_tuple(field("category", &T::category), field("action", &T::action),
                                                   field("description", &T::description));
};
template <>
struct Record<api::ClassifyRequest> {
    using T = api::ClassifyRequest;
    static constexpr std::string_view name = "ClassifyRequest";
    static constexpr auto fields = std::make_tuple(field("intent", &T::intent), field("context", &T::context));
};
template <>
struct Record<api::SkillScanRequest> {
    using T = api::SkillScanRequest;
    static constexpr std::string_view name = "SkillScanRequest";
    static constexpr auto fields = std::make_tuple(field("path", &T::path));
};
template <>
struct Record<api::InjectionScanRequest> {
    using T = api::InjectionScanRequest;
    static constexpr std::string_view name = "InjectionScanRequest";
    static constexpr auto fields = std::make_tuple(field("path", &T::path), field("content", &T::content));
};
template <>
struct Record<api::RotationActionRequest> {
    using T = api::RotationActionRequest;
    static constexpr std::string_view name = "RotationActionRequest";
    static constexpr auto fields =
        std::make_tuple(field("triggered_by", &T::triggered_by), field("notes", &T::notes));
};
template <>
struct Record<api::SecretsQuery> {
    static constexpr std::string_view name = "SecretsQuery";
    static constexpr auto fields = std::make_tuple(field("status", &api::SecretsQuery::status));
};

}  // namespace hv::json
