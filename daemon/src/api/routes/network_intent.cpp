// The network policy's two switches (GET and POST /api/v1/network) and the intent-aware policy's
// rules (GET and POST /api/v1/intent-policy, POST /api/v1/intent-policy/classify).
//
// The socket's set_network_mode, get_network_mode and set_enforce_mode requests read and write
// the same NetworkPolicy object under the same two locks.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/policy_state.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"

namespace hv::api::routes {
namespace {

// The request records name the same categories and actions as the policy, in the same order.
static_assert(json::Enum<api::BusinessCategory>::names == json::Enum<policy::BusinessCategory>::names);
static_assert(json::Enum<api::IntentAction>::names == json::Enum<policy::IntentAction>::names);

constexpr std::string_view kNetworkPolicyUnavailable = "Network policy unavailable";
constexpr std::string_view kIntentPolicyUnavailable = "Intent policy unavailable";
constexpr std::string_view kSetNetworkMode = "set_network_mode";
constexpr std::string_view kSetEnforceMode = "set_enforce_mode";
constexpr std::string_view kIntentPolicyUpdated = "intent_policy_updated";

policy::IntentRule to_policy_rule(api::IntentRule r) {
    return {static_cast<policy::BusinessCategory>(r.category), static_cast<policy::IntentAction>(r.action),
            std::move(r.description)};
}

// The two switches, each read under its own lock, one after the other (not one snapshot).
void write_network_switches(json::Writer& w, const policy::NetworkPolicy& np) {
    const NetworkMode mode = np.mode();
    const EnforceMode enforce = np.enforce_mode();
    w.key("mode");
    w.string(network_mode_name(mode));
    w.key("enforce");
    w.string(enforce_mode_name(enforce));
}

json::Value mode_change_payload(std::string_view action, std::string_view mode) {
    json::Value p = json::Value::object();
    p["action"] = action;
    p["mode"] = mode;
    return p;
}

}  // namespace

boost::asio::awaitable<Response> get_network_policy(const ApiState& state, Request& req) {
    (void)req;
    if (!state.network_policy) co_return op_response(503, false, kNetworkPolicyUnavailable);
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_network_switches(w, *state.network_policy);
    w.end_object();
    co_return raw_json(200, std::move(out));
}

boost::asio::awaitable<Response> set_network_policy(const ApiState& state, Request& req) {
    auto body = co_await read_json<NetworkPolicyRequest>(req);
    if (!body) co_return std::move(body.error());
    if (!state.network_policy) co_return op_response(503, false, kNetworkPolicyUnavailable);
    // The audit appends wait for the disk: they run on the blocking pool.
    auto work = [&state, r = *body]() -> Response {
        policy::NetworkPolicy& np = *state.network_policy;
        // The strictness is written and audited before the enforce switch. An unchanged value is
        // still written and audited.
        // Each switch is set once its entry is stored: a refusal of the second leaves the first set.
        if (r.mode) {
            if (auto refused = audit_first(state, audit::AuditEntryType::PolicyChange,
                                           mode_change_payload(kSetNetworkMode, network_mode_name(*r.mode))))
                return std::move(*refused);
            np.set_mode(*r.mode);
        }
        if (r.enforce) {
            if (auto refused = audit_first(state, audit::AuditEntryType::PolicyChange,
                                           mode_change_payload(kSetEnforceMode, enforce_mode_name(*r.enforce))))
                return std::move(*refused);
            np.set_enforce_mode(*r.enforce);
        }
        // Read back: a concurrent writer's value may show here.
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("ok");
        w.boolean(true);
        write_network_switches(w, np);
        w.end_object();
        return raw_json(200, std::move(out));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

boost::asio::awaitable<Response> get_intent_policy(const ApiState& state, Request& req) {
    (void)req;
    if (!state.intent_policy) co_return op_response(503, false, kIntentPolicyUnavailable);
    const auto rules = state.intent_policy->read(
        [](const policy::IntentAwarePolicy::Rules& map) { return intent_rule_list(map); });
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("rule_count");
    w.u64(rules.size());
    w.key("rules");
    json::write(w, rules);
    w.end_object();
    co_return raw_json(200, std::move(out));
}

boost::asio::awaitable<Response> update_intent_policy(const ApiState& state, Request& req) {
    auto body = co_await read_json<api::IntentRule>(req);
    if (!body) co_return std::move(body.error());
    if (!state.intent_policy) co_return op_response(503, false, kIntentPolicyUnavailable);
    auto work = [&state, rule = to_policy_rule(std::move(*body))]() mutable -> Response {
        const policy::BusinessCategory category = rule.category;
        const policy::IntentAction action = rule.action;
        json::Value payload = json::Value::object();
        payload["event"] = kIntentPolicyUpdated;
        payload["category"] = json::name_of(category);
        payload["action"] = json::name_of(action);
        if (auto refused = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload)))
            return std::move(*refused);
        state.intent_policy->set_rule(std::move(rule));  // the write lock is released on return
        std::string message = "Rule for ";
        message.append(policy::business_category_display(category));
        message.append(" updated \u2192 ");
        message.append(policy::intent_action_display(action));
        return op_response(200, true, message);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

boost::asio::awaitable<Response> classify_intent_request(const ApiState& state, Request& req) {
    auto body = co_await read_json<ClassifyRequest>(req);
    if (!body) co_return std::move(body.error());
    // The classification takes no lock; the rule is looked up afterwards, so a rule replaced in
    // between is seen in its new form.
    const std::optional<std::string_view> context =
        body->context ? std::optional<std::string_view>(*body->context) : std::nullopt;
    const policy::BusinessCategory category = policy::intent_policy::classify_intent(body->intent, context);
    policy::IntentAction action = policy::IntentAction::Allow;
    std::optional<std::string> rule;
    if (state.intent_policy)
        state.intent_policy->read([&](const policy::IntentAwarePolicy::Rules& map) {
            if (auto it = map.find(category); it != map.end()) {
                action = it->second.action;
                rule = it->second.description;
            }
        });
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("intent");
    w.string(body->intent);
    w.key("category");
    w.string(json::name_of(category));
    w.key("action");
    w.string(json::name_of(action));
    w.key("rule");
    if (rule) w.string(*rule);
    else w.null();
    w.end_object();
    co_return raw_json(200, std::move(out));
}

}  // namespace hv::api::routes
