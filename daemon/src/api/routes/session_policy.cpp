// The observer's baseline policy of one session (GET and POST /api/v1/sessions/:id/policy) and
// the built-in agent profiles (GET /api/v1/observer/profiles). The routes look only at the
// observer engine, never at the session store.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "analyzer/activity.hpp"
#include "analyzer/observer.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/policy_state.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"

namespace hv::api::routes {
namespace {

using analyzer::ActivityClass;
using analyzer::BaselineAction;

constexpr std::string_view kNoBaselinePolicy = "No baseline policy for this session";
constexpr std::string_view kSessionOrRuleNotFound = "Session or rule not found";
constexpr std::string_view kPolicyRuleUpdated = "Policy rule updated";
constexpr std::string_view kUnknownActivityClass = "Unknown activity class: ";
constexpr std::string_view kUnknownRuleAction = "Unknown action: ";
constexpr std::string_view kObserverPolicyUpdate = "observer_policy_update";

// The classes a rule update may name: every class but api_key_routing, matched exactly.
constexpr std::array<std::pair<std::string_view, ActivityClass>, 10> kUpdatableClasses = {{
    {"file_read", ActivityClass::FileRead},
    {"file_write", ActivityClass::FileWrite},
    {"file_delete", ActivityClass::FileDelete},
    {"process_exec", ActivityClass::ProcessExec},
    {"process_fork", ActivityClass::ProcessFork},
    {"network_connect", ActivityClass::NetworkConnect},
    {"network_send", ActivityClass::NetworkSend},
    {"dns_query", ActivityClass::DnsQuery},
    {"credential_access", ActivityClass::CredentialAccess},
    {"privilege_escalation", ActivityClass::PrivilegeEscalation},
}};

std::optional<ActivityClass> updatable_class(std::string_view text) {
    for (const auto& [name, c] : kUpdatableClasses)
        if (name == text) return c;
    return std::nullopt;
}

// Patterns belong to allow_scoped only; any other action drops them.
std::optional<BaselineAction> rule_action(std::string_view text, std::optional<std::vector<std::string>>& patterns) {
    if (text == "allow") return BaselineAction::allow();
    if (text == "allow_scoped") return BaselineAction::allow_scoped(patterns ? std::move(*patterns) : std::vector<std::string>{});
    if (text == "warn") return BaselineAction::warn();
    if (text == "block") return BaselineAction::block();
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> get_session_policy(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    std::optional<analyzer::SessionPolicy> policy;
    if (state.observer) policy = state.observer->get_policy(*id);
    if (!policy) co_return op_response(404, false, kNoBaselinePolicy);
    co_return raw_json(200, json::to_string(*policy));
}

boost::asio::awaitable<Response> update_session_policy(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = co_await read_json<UpdatePolicyRule>(req);
    if (!body) co_return std::move(body.error());
    // The class is judged before the action.
    const std::optional<ActivityClass> activity = updatable_class(body->class_);
    if (!activity) co_return op_response(400, false, std::string(kUnknownActivityClass) + body->class_);
    std::optional<BaselineAction> action = rule_action(body->action, body->patterns);
    if (!action) co_return op_response(400, false, std::string(kUnknownRuleAction) + body->action);
    if (!state.observer) co_return op_response(404, false, kSessionOrRuleNotFound);

    analyzer::ActivityRule rule{*activity, std::move(*action), body->description.value_or(std::string())};
    auto work = [&state, session_id = std::move(*id), class_text = std::move(body->class_),
                 action_text = std::move(body->action), rule = std::move(rule)]() mutable -> Response {
        const auto current = state.observer->get_policy(session_id);
        if (!current || std::none_of(current->rules.begin(), current->rules.end(), [&](const analyzer::ActivityRule& r) {
                return r.activity_class == rule.activity_class;
            }))
            return op_response(404, false, kSessionOrRuleNotFound);
        json::Value payload = json::Value::object();
        payload["event"] = kObserverPolicyUpdate;
        payload["session_id"] = session_id;
        payload["class"] = std::move(class_text);
        payload["action"] = std::move(action_text);
        if (auto refused = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload)))
            return std::move(*refused);
        // The write lock is held only inside update_rule.
        if (!state.observer->update_rule(session_id, std::move(rule)))
            return op_response(404, false, kSessionOrRuleNotFound);
        return op_response(200, true, kPolicyRuleUpdated);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

boost::asio::awaitable<Response> list_observer_profiles(const ApiState& state, Request& req) {
    (void)state;
    (void)req;
    co_return raw_json(200, json::to_string(analyzer::ObserverEngine::list_profiles()));
}

}  // namespace hv::api::routes
