#include "api/routes/support.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/state.hpp"
#include "common/log.hpp"

namespace hv::api::routes {

Response raw_json(unsigned status, std::string body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, kApplicationJson);
    r.body() = std::move(body);
    return r;
}

Response store_failure(std::string_view what, const Error& err) {
    return op_response(500, false, std::string(what) + ": " + err.to_string());
}

std::optional<std::string_view> audit_protective(const ApiState& state, audit::AuditEntryType type,
                                                 json::Value payload, std::string_view action,
                                                 std::string_view session) {
    if (!state.audit) return std::nullopt;
    auto r = state.audit->append_or_hold(type, std::move(payload));
    if (r.recording == audit::AuditLog::Recording::Stored) return std::nullopt;
    const std::string err = r.err ? r.err->to_string() : std::string();
    log::error(kProtectiveUnaudited, {{"action", action}, {"session", session}, {"err", err}});
    return r.recording == audit::AuditLog::Recording::Held ? kAuditPending : kAuditDropped;
}

Response protective_response(unsigned status, bool ok, std::string_view message,
                             std::optional<std::string_view> audit) {
    if (!audit) return op_response(status, ok, message);
    json::Value body = json::Value::object();
    body["ok"] = ok;
    body["message"] = message;
    body["audit"] = *audit;
    return json_response(status, body);
}

struct AuditedChangeLock::Slot {
    std::mutex mu;
    size_t users = 0;  // holders and waiters; guarded by the registry's mutex
};

namespace {

struct ChangeLocks {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<AuditedChangeLock::Slot>> slots;
};

ChangeLocks& change_locks() {
    static ChangeLocks locks;
    return locks;
}

}  // namespace

AuditedChangeLock::AuditedChangeLock(std::string key) : key_(std::move(key)) {
    auto& locks = change_locks();
    {
        std::lock_guard registry(locks.mu);
        auto& slot = locks.slots[key_];
        if (!slot) slot = std::make_unique<Slot>();
        ++slot->users;
        slot_ = slot.get();
    }
    slot_->mu.lock();
}

AuditedChangeLock::~AuditedChangeLock() {
    slot_->mu.unlock();
    auto& locks = change_locks();
    std::lock_guard registry(locks.mu);
    if (--slot_->users == 0) locks.slots.erase(key_);
}

size_t AuditedChangeLock::keys_in_use() {
    auto& locks = change_locks();
    std::lock_guard registry(locks.mu);
    return locks.slots.size();
}

Response audit_unavailable(const Error& err) {
    json::Value body = json::Value::object();
    body["error"] = "Audit log unavailable: " + err.to_string();
    return json_response(503, body);
}

std::optional<Response> audit_first(const ApiState& state, audit::AuditEntryType type, json::Value payload) {
    if (!state.audit) return std::nullopt;
    auto r = state.audit->append(type, std::move(payload));
    if (r) return std::nullopt;
    log::error("Audit append failed", {{"err", r.error()}});
    return audit_unavailable(r.error());
}

void collect_live_sessions(std::vector<session::Session>& sessions) {
    std::erase_if(sessions, [](const session::Session& s) { return !s.live(); });
}

}  // namespace hv::api::routes
