#include "api/routes/support.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "api/routes/procfs.hpp"
#include "api/state.hpp"
#include "common/log.hpp"
#include "session/store.hpp"

namespace hv::api::routes {
namespace {

struct PidStarts {
    std::mutex mu;
    std::map<std::pair<std::string, uint32_t>, uint64_t, std::less<>> starts;
};

PidStarts& pid_starts() {
    static PidStarts p;
    return p;
}

}  // namespace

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

Result<void> register_session_pid(session::SessionStore& store, std::string_view session_id, uint32_t pid) {
    auto start = procfs::start_time(pid);
    auto r = store.register_pid(session_id, pid);
    if (!r) return r;
    // Only a start time read on both sides of the registration names the registered process.
    if (start && procfs::start_time(pid) == start) record_pid_start(session_id, pid, *start);
    return {};
}

void record_pid_start(std::string_view session_id, uint32_t pid, uint64_t start_time) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    // A later registration of the pid names the process that holds it now.
    p.starts.insert_or_assign({std::string(session_id), pid}, start_time);
}

std::optional<uint64_t> recorded_pid_start(std::string_view session_id, uint32_t pid) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    auto it = p.starts.find(std::pair<std::string, uint32_t>(std::string(session_id), pid));
    if (it == p.starts.end()) return std::nullopt;
    return it->second;
}

}  // namespace hv::api::routes
