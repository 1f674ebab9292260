// The skill access-control list over HTTP (GET and POST /api/v1/policy) and the DLP switches
// (GET /api/v1/dlp/config).
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analyzer/tool_call.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "policy/acl.hpp"
#include "policy/update.hpp"
#include "secrets/dlp.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kNoSkillPolicy = "ACL holds no skill policy — deny lists unchanged";

// The deny-list entries of all policies, each text once, in order of first appearance.
class DenyUnion {
public:
    void add(const policy::PatternList& list) {
        for (const auto& g : list.globs())
            if (seen_.insert(g.text()).second) order_.push_back(&g.text());
    }
    void write(json::Writer& w) const {
        w.begin_array();
        for (const std::string* t : order_) {
            w.element();
            w.string(*t);
        }
        w.end_array();
    }

private:
    std::unordered_set<std::string_view> seen_;
    std::vector<const std::string*> order_;
};

std::string policy_view(const policy::AclEngine& acl) {
    return acl.read([](const policy::AclEngine::Policies& policies, bool enforce) {
        DenyUnion files, domains, processes;
        for (const auto& [name, p] : policies) {
            files.add(p.files.deny);
            domains.add(p.network.deny);
            processes.add(p.process.deny);
        }
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("enforce_mode");
        w.boolean(enforce);
        w.key("blocked_files");
        files.write(w);
        w.key("blocked_domains");
        domains.write(w);
        w.key("blocked_processes");
        processes.write(w);
        w.key("skills");
        w.begin_object();
        for (const auto& [name, p] : policies) {
            w.key(name);
            json::write(w, p);
        }
        w.end_object();
        w.end_object();
        return out;
    });
}

// The deny-list actions; the switches change no list.
bool changes_deny_lists(std::string_view action) {
    return action == "block_file" || action == "unblock_file" || action == "block_domain" ||
           action == "unblock_domain" || action == "block_process" || action == "unblock_process";
}

}  // namespace

Reply get_policy(const ApiState& state, Request& req) {
    (void)req;
    if (!state.acl) co_return raw_json(200, R"({"enforce_mode":false,"blocked_files":[],"blocked_domains":[],"blocked_processes":[],"skills":{}})");
    co_return raw_json(200, policy_view(*state.acl));
}

Reply update_policy(const ApiState& state, Request& req) {
    auto body = co_await read_json<PolicyUpdateRequest>(req);
    if (!body) co_return std::move(body.error());
    if (body->action == "block_file") {
        const std::string text = body->value.is_string() ? body->value.get<std::string>() : std::string();
        if (auto reason = analyzer::rule_compiler::dangerous_path(text))
            co_return op_response(400, false, "refused to block '" + text + "': " + std::string(*reason));
    }
    auto work = [&state, r = std::move(*body)]() -> Response {
        if (!state.acl) return op_response(503, false, "ACL engine unavailable");
        const policy::PolicyUpdateOutcome planned = policy::describe_policy_update(r.action, r.value);
        if (!planned.known) return op_response(400, false, planned.message);
        json::Value payload = json::Value::object();
        payload["action"] = r.action;
        payload["value"] = planned.audit_value;
        if (auto refused = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload)))
            return std::move(*refused);
        // Each engine operation holds the write lock only around its own change.
        policy::PolicyUpdateOutcome outcome = policy::apply_policy_update(*state.acl, r.action, r.value);
        if (changes_deny_lists(r.action) && state.acl->policy_count() == 0)
            log::warn(kNoSkillPolicy, {{"action", r.action}});
        if ((r.action == "block_file" || r.action == "unblock_file") && state.on_file_block)
            state.on_file_block(outcome.audit_value.get<std::string>(), r.action == "block_file");
        return op_response(200, true, outcome.message);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply get_dlp_config(const ApiState& state, Request& req) {
    (void)req;
    const config::PiiSection pii = state.dlp ? state.dlp->pii() : config::PiiSection{};
    json::Value reply = json::Value::object();
    json::Value switches = json::Value::object();
    switches["ssn"] = pii.ssn;
    switches["credit_card"] = pii.credit_card;
    switches["email"] = pii.email;
    switches["phone"] = pii.phone;
    switches["ip_address"] = pii.ip_address;
    reply["pii"] = std::move(switches);
    reply["pii_action"] = pii.action == config::PiiAction::Block ? "block" : "redact";
    co_return json_response(200, reply);
}

}  // namespace hv::api::routes
