// GET /api/v1/secrets, /summary, /overdue and POST /api/v1/secrets/:id/trigger, /confirm,
// /acknowledge, /revoke.
#include <optional>
#include <string>
#include <utility>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/scan_routes.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "secrets/rotation.hpp"

namespace hv::api::routes {
namespace {

using secrets::RotationStatus;
using secrets::RotationStore;
using secrets::TrackedSecret;

constexpr std::string_view kTriggerRefused = "Secret not found or already in progress";
constexpr std::string_view kSecretNotFound = "Secret not found";
constexpr std::string_view kDefaultTriggeredBy = "admin";

// {"<count_key>": n, "secrets": [...]}
std::string secret_list_body(std::string_view count_key, const std::vector<TrackedSecret>& list) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key(count_key);
    w.u64(list.size());
    w.key("secrets");
    json::write(w, list);
    w.end_object();
    return out;
}

enum class RotationAction { Trigger, Confirm, Acknowledge, Revoke };

struct ActionOutcome {
    bool ok = false;
    std::string message;
};

// The store operation, then (when it was accepted) the audit entry; blocking (the audit append
// commits to disk). A failed append leaves the reply as it is.
ActionOutcome apply_rotation_action(const ApiState& state, RotationAction action, const std::string& id,
                                    RotationActionRequest body) {
    RotationStore* store = state.rotation.get();
    json::Value payload = json::Value::object();
    ActionOutcome out;
    switch (action) {
        case RotationAction::Trigger: {
            std::string by = body.triggered_by ? std::move(*body.triggered_by) : std::string(kDefaultTriggeredBy);
            out.ok = store && store->trigger_rotation(id, by);
            if (!out.ok) return {false, std::string(kTriggerRefused)};
            payload["event"] = "rotation_triggered";
            payload["secret_id"] = id;
            payload["by"] = by;
            out.message = "Rotation triggered for " + id;
            break;
        }
        case RotationAction::Confirm:
            out.ok = store && store->confirm_rotated(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            payload["event"] = "rotation_confirmed";
            payload["secret_id"] = id;
            out.message = "Rotation confirmed for " + id;
            break;
        case RotationAction::Acknowledge:
            out.ok = store && store->acknowledge(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            payload["event"] = "secret_acknowledged";
            payload["secret_id"] = id;
            out.message = "Secret " + id + " acknowledged";
            break;
        case RotationAction::Revoke:
            out.ok = store && store->revoke(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            payload["event"] = "secret_revoked";
            payload["secret_id"] = id;
            out.message = "Secret " + id + " marked revoked";
            break;
    }
    // The store's lock is released by now.
    if (state.audit) (void)state.audit->append(audit::AuditEntryType::SecurityEvent, std::move(payload));
    return out;
}

Reply rotation_action(const ApiState& state, Request& req, RotationAction action) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = co_await read_json<RotationActionRequest>(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, action, id = std::move(*id), b = std::move(*body)]() mutable {
        return apply_rotation_action(state, action, id, std::move(b));
    };
    ActionOutcome r = co_await offload(req.blocking_pool(), std::move(work));
    const unsigned status = r.ok ? 200 : action == RotationAction::Trigger ? 400 : 404;
    co_return op_response(status, r.ok, r.message);
}

}  // namespace

Reply list_secrets(const ApiState& state, Request& req) {
    auto q = read_query<SecretsQuery>(req);
    if (!q) co_return std::move(q.error());
    // Exactly one of the status names filters; any other text (empty too) lists everything.
    std::optional<RotationStatus> filter;
    if (q->status) filter = json::from_name<RotationStatus>(*q->status);
    std::vector<TrackedSecret> list;
    if (state.rotation) list = state.rotation->list(filter);
    co_return raw_json(200, secret_list_body("count", list));
}

Reply secrets_summary(const ApiState& state, Request&) {
    secrets::RotationSummary s;
    if (state.rotation) s = state.rotation->summary();
    co_return raw_json(200, json::to_string(s));
}

Reply secrets_overdue(const ApiState& state, Request&) {
    std::vector<TrackedSecret> list;
    if (state.rotation) list = state.rotation->overdue();
    co_return raw_json(200, secret_list_body("overdue_count", list));
}

Reply trigger_rotation(const ApiState& state, Request& req) {
    return rotation_action(state, req, RotationAction::Trigger);
}
Reply confirm_rotation(const ApiState& state, Request& req) {
    return rotation_action(state, req, RotationAction::Confirm);
}
Reply acknowledge_secret(const ApiState& state, Request& req) {
    return rotation_action(state, req, RotationAction::Acknowledge);
}
Reply revoke_secret(const ApiState& state, Request& req) {
    return rotation_action(state, req, RotationAction::Revoke);
}

}  // namespace hv::api::routes
