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
    std::optional<Response> refused;  // the audit log took no entry
};

// Whether the store would accept the action on the secret now.
bool rotation_accepts(const RotationStore* store, RotationAction action, const std::string& id) {
    if (!store) return false;
    for (const auto& s : store->list()) {
        if (s.id != id) continue;
        switch (action) {
            case RotationAction::Trigger: return s.status == secrets::RotationStatus::Pending;
            case RotationAction::Confirm:
                return s.status == secrets::RotationStatus::Pending || s.status == secrets::RotationStatus::InProgress;
            case RotationAction::Acknowledge:
            case RotationAction::Revoke: return true;
        }
    }
    return false;
}

// The audit entry, then the store operation; blocking (the audit append commits to disk). An
// action the store would refuse is refused before anything is written; an append that fails
// refuses the action (`refused`).
ActionOutcome apply_rotation_action(const ApiState& state, RotationAction action, const std::string& id,
                                    RotationActionRequest body) {
    RotationStore* store = state.rotation.get();
    AuditedChangeLock one_at_a_time("secret:" + id);
    if (!rotation_accepts(store, action, id))
        return {false, std::string(action == RotationAction::Trigger ? kTriggerRefused : kSecretNotFound)};
    json::Value payload = json::Value::object();
    std::string by;
    switch (action) {
        case RotationAction::Trigger:
            by = body.triggered_by ? std::move(*body.triggered_by) : std::string(kDefaultTriggeredBy);
            payload["event"] = "rotation_triggered";
            payload["secret_id"] = id;
            payload["by"] = by;
            break;
        case RotationAction::Confirm:
            payload["event"] = "rotation_confirmed";
            payload["secret_id"] = id;
            break;
        case RotationAction::Acknowledge:
            payload["event"] = "secret_acknowledged";
            payload["secret_id"] = id;
            break;
        case RotationAction::Revoke:
            payload["event"] = "secret_revoked";
            payload["secret_id"] = id;
            break;
    }
    if (auto refused = audit_first(state, audit::AuditEntryType::SecurityEvent, std::move(payload))) {
        ActionOutcome out;
        out.refused = std::move(refused);
        return out;
    }
    ActionOutcome out;
    switch (action) {
        case RotationAction::Trigger:
            out.ok = store->trigger_rotation(id, by);
            if (!out.ok) return {false, std::string(kTriggerRefused)};
            out.message = "Rotation triggered for " + id;
            break;
        case RotationAction::Confirm:
            out.ok = store->confirm_rotated(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            out.message = "Rotation confirmed for " + id;
            break;
        case RotationAction::Acknowledge:
            out.ok = store->acknowledge(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            out.message = "Secret " + id + " acknowledged";
            break;
        case RotationAction::Revoke:
            out.ok = store->revoke(id, std::move(body.notes));
            if (!out.ok) return {false, std::string(kSecretNotFound)};
            out.message = "Secret " + id + " marked revoked";
            break;
    }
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
    if (r.refused) co_return std::move(*r.refused);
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
