#include "api/routes/support.hpp"

#include <algorithm>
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
    return op_response(500, false, std::string(what) + ": " + err.message());
}

void append_audit(const ApiState& state, audit::AuditEntryType type, json::Value payload) {
    if (!state.audit) return;
    auto r = state.audit->append(type, std::move(payload));
    if (!r) log::error("Audit append failed", {{"err", r.error()}});
}

std::mutex& audited_change_mutex() {
    static std::mutex m;
    return m;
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
