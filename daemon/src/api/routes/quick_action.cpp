// POST /api/v1/policy/quick-action and GET /api/v1/policy/quick-rules: one-step operator
// decisions, recorded in /etc/halvorin/quick-rules.toml; only a domain block changes an engine.
#include <memory>
#include <string>
#include <vector>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/file_policy.hpp"
#include "api/routes/item_stream.hpp"
#include "api/routes/quick_rules.hpp"
#include "api/routes/rule_lists.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "policy/acl.hpp"

namespace hv::api::routes {
namespace {

using identity::QuickRule;

constexpr std::string_view kQuickBadAction = "action must be block, whitelist, or trust";
constexpr std::string_view kQuickBadScope = "scope must be domain, path, or process";
constexpr std::string_view kQuickPersistFailed = "Failed to persist quick-rules.toml";
constexpr std::string_view kQuickSaveFailed = "Failed to save rule to disk";
constexpr std::string_view kQuickApplied = "Quick-action rule applied and persisted";

bool quick_name_in(std::string_view v, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (v == n) return true;
    return false;
}

Response apply_quick_action(const ApiState& state, const QuickActionRequest& r) {
    const bool domain_block = r.action == "block" && r.scope == "domain";
    // The decision is recorded, and a domain block made, once the new rule file is written
    // beside the old one, just before it replaces it; a refused entry changes nothing.
    std::optional<Response> refused;
    bool recorded = false;
    auto record_and_block = [&]() -> Result<void> {
        json::Value payload = json::Value::object();
        payload["action"] = "quick_action";
        payload["rule_action"] = r.action;
        payload["target"] = r.target;
        payload["scope"] = r.scope;
        payload["reason"] = r.reason ? json::Value(*r.reason) : json::Value(nullptr);
        refused = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload));
        if (refused) return fail("audit log unavailable");
        if (domain_block && state.acl) state.acl->block_domain(r.target);  // takes the ACL write lock itself
        recorded = true;
        return {};
    };

    QuickRule rule{r.action, r.target, r.scope, r.reason, time::format_offset(time::now())};
    auto saved = update_quick_rules(
        [&rule](std::vector<QuickRule>& rules) {
            drop_same_quick_rule(rules, rule.target, rule.scope);
            rules.push_back(rule);
        },
        record_and_block);
    if (refused) return std::move(*refused);
    if (!saved) {
        log::error(kQuickPersistFailed, {{"err", saved.error()}});
        // The domain block takes effect whatever the file says: it is audited as the policy
        // route audits one.
        if (domain_block && state.acl && !recorded) {
            json::Value payload = json::Value::object();
            payload["action"] = "block_domain";
            payload["value"] = r.target;
            if (auto refused_block = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload)))
                return std::move(*refused_block);
            state.acl->block_domain(r.target);
        }
        return op_response(500, false, kQuickSaveFailed);
    }
    log::info(kQuickApplied, {{"action", r.action}, {"target", r.target}, {"scope", r.scope}});
    return op_response(200, true, r.action + " rule applied for " + r.target + " (" + r.scope + ")");
}

}  // namespace

Reply quick_action(const ApiState& state, Request& req) {
    auto body = co_await read_json<QuickActionRequest>(req);
    if (!body) co_return std::move(body.error());
    if (!quick_name_in(body->action, {"block", "whitelist", "trust"})) co_return op_response(400, false, kQuickBadAction);
    if (!quick_name_in(body->scope, {"domain", "path", "process"})) co_return op_response(400, false, kQuickBadScope);
    auto work = [&state, r = std::move(*body)] { return apply_quick_action(state, r); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply list_quick_rules(const ApiState& state, Request& req) {
    (void)state;
    auto work = [] { return load_quick_rules(); };
    std::vector<QuickRule> rules = co_await offload(req.blocking_pool(), std::move(work));
    std::string head = R"({"count":)" + std::to_string(rules.size()) + R"(,"rules":[)";
    std::string tail = R"(],"path":)";
    json::Writer(tail).string(identity::kQuickRulesPath);
    tail += '}';
    co_return req.reply_streamed(array_stream(std::move(rules), std::move(head), std::move(tail)));
}

}  // namespace hv::api::routes
