#include "api/routes/jit.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/procfs.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/digest.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "session/pid_starts.hpp"
#include "session/store.hpp"

namespace hv::api::routes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kJitSessionNotFound = "Session not found";
constexpr std::string_view kJitNotFound = "JIT identity not found";
constexpr std::string_view kJitRevoked = "JIT identity revoked";
constexpr std::string_view kRevokedByAdmin = "revoked_by_admin";
constexpr std::string_view kExpired = "expired";

struct Tracked {
    std::string session_id;
    std::string scope;
    time::Timestamp expires_at;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, Tracked, std::less<>> grants;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The latest expiry time that can be represented for a lifetime starting now.
bool representable(time::Timestamp now, uint64_t ttl_secs) {
    const int64_t max_ns = std::numeric_limits<int64_t>::max();
    const int64_t now_ns = time::unix_nanos(now);
    if (now_ns < 0) return false;
    return ttl_secs <= static_cast<uint64_t>((max_ns - now_ns) / 1000000000);
}

json::Value access_denied_payload(std::string_view session_id, std::string_view jit_id, std::string_view reason) {
    json::Value p = json::Value::object();
    p["session_id"] = session_id;
    p["jit_id"] = jit_id;
    p["reason"] = reason;
    return p;
}

// At expiry: the same revocation as the revoke route, recorded as an expiry.
void expire_grant(const ApiState& state, const std::string& jit_id) {
    Tracked g;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.grants.find(jit_id);
        if (it == r.grants.end()) return;  // revoked meanwhile
        g = std::move(it->second);
        r.grants.erase(it);
    }
    if (!state.sessions) return;
    std::vector<NamespaceTarget> targets;
    if (auto s = state.sessions->get(g.session_id)) targets = namespace_targets(*s, g.scope);
    const auto errors = revoke_targets(targets, default_runner());
    auto stored = state.sessions->revoke_jit(g.session_id, jit_id);
    if (!stored) log::warn("Failed to store the expiry of a JIT grant", {{"jit_id", jit_id}, {"err", stored.error()}});
    (void)audit_protective(state, audit::AuditEntryType::AccessDenied, access_denied_payload(g.session_id, jit_id, kExpired),
                           "expire", g.session_id);
    log::info("JIT grant expired — namespace access revoked",
              {{"session", g.session_id}, {"jit_id", jit_id}, {"failed", errors.size()}});
}

// When a grant falls due on the steady clock: as far ahead as its expiry time lies now. Computed
// once, when the grant is made or loaded, so that a later step of the wall clock (back by a day,
// say) never extends it.
std::chrono::steady_clock::time_point steady_deadline(time::Timestamp expires_at) {
    const auto steady = std::chrono::steady_clock::now();
    const auto wall = time::now();
    if (expires_at <= wall) return steady;
    // Far enough for any grant, near enough never to overflow the clock.
    constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
    const auto left = std::min<std::chrono::nanoseconds>(expires_at - wall, kFar);
    return steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

asio::awaitable<void> expiry_timer(std::shared_ptr<const ApiState> state, asio::thread_pool* pool, std::string jit_id,
                                   std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits in steps of at most an hour, so that a revoked grant's timer does not linger.
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::hours(1)));
        co_await timer.async_wait(asio::use_awaitable);
        auto& r = registry();
        std::lock_guard lock(r.mu);
        if (!r.grants.contains(jit_id)) co_return;
    }
    auto work = [state, jit_id] {
        expire_grant(*state, jit_id);
        return 0;
    };
    co_await offload(*pool, std::move(work));
}

}  // namespace

std::vector<NamespaceTarget> namespace_targets(const session::Session& s, std::string_view path,
                                               const session::PidStarts* starts) {
    std::vector<NamespaceTarget> out;
    for (uint32_t pid : s.pids) {
        std::optional<uint64_t> start;
        if (!starts) {
            start = session::recorded_pid_start(s.id, pid);
        } else if (auto it = starts->find(pid); it != starts->end()) {
            start = it->second;
        }
        if (!start) start = procfs::start_time(pid);
        out.push_back(NamespaceTarget{pid, std::string(path), start});
    }
    return out;
}

std::vector<std::string> revoke_targets(const std::vector<NamespaceTarget>& targets, const CommandRunner& run) {
    std::vector<std::string> errors;
    for (const auto& t : targets) {
        auto r = revoke_namespace_access(t, run);
        if (r.outcome == NsOutcome::Failed) errors.push_back("pid " + std::to_string(t.pid) + ": " + r.error);
    }
    return errors;
}

void revoke_grants_in_force(const session::Session& before, const CommandRunner& run,
                            const session::PidStarts* starts) {
    for (const auto& g : before.jit_identities) {
        if (g.revoked) continue;
        untrack_grant(g.id);
        (void)revoke_targets(namespace_targets(before, g.scope, starts), run);
    }
}

void track_grant(const ApiState& state, asio::any_io_executor ex, asio::thread_pool& pool, std::string session_id,
                 std::string jit_id, std::string scope, time::Timestamp expires_at) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        r.grants.insert_or_assign(jit_id, Tracked{std::move(session_id), std::move(scope), expires_at});
    }
    asio::co_spawn(ex,
                   expiry_timer(std::make_shared<const ApiState>(state.clone()), &pool, std::move(jit_id),
                                steady_deadline(expires_at)),
                   asio::detached);
}

void restore_grant_timers(const ApiState& state, asio::any_io_executor ex, asio::thread_pool& pool) {
    if (!state.sessions) return;
    for (const auto& g : state.sessions->lapsed_at_open())
        track_grant(state, ex, pool, g.session_id, g.jit_id, g.scope, g.expires_at);
    for (const auto& s : state.sessions->list())
        for (const auto& g : s.jit_identities)
            if (!g.revoked) track_grant(state, ex, pool, s.id, g.id, g.scope, g.expires_at);
}

bool untrack_grant(std::string_view jit_id) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.grants.find(jit_id);
    if (it == r.grants.end()) return false;
    r.grants.erase(it);
    return true;
}

size_t tracked_grants() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.grants.size();
}

// The blocking part of a grant: audit, store, namespace tasks, expiry timer.
Response grant(const ApiState& state, const asio::any_io_executor& ex, asio::thread_pool& pool, const std::string& id,
               const std::string& scope, uint64_t ttl) {
    if (!state.sessions->get(id)) return op_response(404, false, kJitSessionNotFound);
    const std::string jit_id = digest::uuid_v4();
    json::Value payload = json::Value::object();
    payload["session_id"] = id;
    payload["jit_id"] = jit_id;
    payload["scope"] = scope;
    payload["ttl_secs"] = ttl;
    if (auto refused = audit_first(state, audit::AuditEntryType::AccessGranted, std::move(payload)))
        return std::move(*refused);

    auto granted = state.sessions->provision_jit(id, scope, ttl, jit_id);
    if (!granted) return store_failure("Failed to store the JIT grant", granted.error());
    if (!*granted) return op_response(404, false, kJitSessionNotFound);

    if (auto s = state.sessions->get(id)) {
        time::Timestamp expires_at = time::now() + std::chrono::seconds(ttl);
        for (const auto& g : s->jit_identities)
            if (g.id == jit_id) expires_at = g.expires_at;
        track_grant(state, ex, pool, id, jit_id, scope, expires_at);
        for (auto& target : namespace_targets(*s, scope))
            asio::post(pool, guarded_job("namespace access", [t = std::move(target)] {
                           (void)grant_namespace_access(t, default_runner());
                       }));
    }

    json::Value reply = json::Value::object();
    reply["jit_id"] = jit_id;
    reply["scope"] = scope;
    reply["ttl_secs"] = ttl;
    return json_response(201, reply);
}

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong deallocation when it
// inlines them into this ramp function (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Reply provision_jit(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = co_await read_json<JitRequest>(req);
    if (!body) co_return std::move(body.error());
    if (auto problem = jit_path_problem(body->scope))
        co_return op_response(400, false, "Invalid JIT scope: " + *problem);
    const uint64_t ttl = body->ttl_secs.value_or(kDefaultJitTtlSecs);
    if (!representable(time::now(), ttl)) co_return op_response(400, false, "Invalid JIT lifetime: ttl_secs is too large");
    auto ex = co_await asio::this_coro::executor;
    asio::thread_pool* pool = &req.blocking_pool();
    auto work = [&state, ex, pool, id = std::move(*id), scope = std::move(body->scope), ttl] {
        return grant(state, ex, *pool, id, scope, ttl);
    };
    co_return co_await offload(*pool, std::move(work));
}
#pragma GCC diagnostic pop

Reply revoke_jit(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto jit_id = path_param(req, "jit_id");
    if (!jit_id) co_return std::move(jit_id.error());
    auto work = [&state, id = std::move(*id), jit_id = std::move(*jit_id)]() -> Response {
        std::vector<NamespaceTarget> targets;
        bool found = false;
        if (auto s = state.sessions->get(id)) {
            auto g = std::find_if(s->jit_identities.begin(), s->jit_identities.end(),
                                  [&](const session::JitIdentity& j) { return j.id == jit_id; });
            if (g != s->jit_identities.end()) {
                found = true;
                targets = namespace_targets(*s, g->scope);
            }
        }
        if (!found) return op_response(404, false, kJitNotFound);
        // A revocation goes ahead without its entry, and with a session store that cannot be
        // written (it logs that itself): the namespaces are closed again all the same.
        const auto audit = audit_protective(state, audit::AuditEntryType::AccessDenied,
                                            access_denied_payload(id, jit_id, kRevokedByAdmin), "revoke", id);
        auto revoked = state.sessions->revoke_jit(id, jit_id);
        if (revoked && !*revoked) return op_response(404, false, kJitNotFound);
        untrack_grant(jit_id);
        const auto errors = revoke_targets(targets, default_runner());
        if (!errors.empty()) {
            std::string message = "Failed to revoke namespace access: ";
            for (size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
            return protective_response(500, false, message, audit);
        }
        return protective_response(200, true, kJitRevoked, audit);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
