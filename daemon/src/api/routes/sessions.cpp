// Session lifecycle routes: list, get, create, approve and terminate (with the kill passes).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "analyzer/observer.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/jit.hpp"
#include "api/routes/kill.hpp"
#include "api/routes/streams.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "session/pid_starts.hpp"
#include "session/store.hpp"

namespace hv::api::routes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kApproved = "Session approved";
constexpr std::string_view kNotWaiting = "Not found or not waiting";
constexpr std::string_view kTerminated = "Session terminated — processes killed";
constexpr std::string_view kNotLive = "Not found or already ended";
constexpr std::string_view kDefaultAgentType = "custom";
constexpr auto kForcefulPassDelay = std::chrono::seconds(2);

session::AgentType agent_type_of(const std::string& text) {
    if (auto k = session::AgentType::named(text)) return session::AgentType(*k);
    return session::AgentType::custom(text);
}

// The forceful pass, two seconds after the polite one.
asio::awaitable<void> kill_process_tree(std::shared_ptr<const std::vector<KillTarget>> targets, std::string session,
                                        asio::thread_pool* pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kForcefulPassDelay);
    co_await timer.async_wait(asio::use_awaitable);
    auto work = [targets, session] {
        signal_pass(*targets, SIGKILL, "-9", session, default_runner());
        return 0;
    };
    co_await offload(*pool, std::move(work));
}

}  // namespace

Reply list_sessions(const ApiState& state, Request& req) {
    auto work = [&state]() -> StreamedReply {
        state.sessions->expire_stale();
        auto r = sessions_reply(state.sessions);
        if (!r) return {store_failure("Failed to read sessions", r.error()), nullptr};
        return std::move(*r);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply get_session(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto work = [&state, id = std::move(*id)]() -> Response {
        state.sessions->expire_stale();
        auto s = state.sessions->get(id);
        if (!s) return op_response(404, false, kSessionNotFound);
        return raw_json(200, s->to_json());
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply create_session(const ApiState& state, Request& req) {
    auto body = co_await read_json<CreateSessionRequest>(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, r = std::move(*body)]() mutable -> Response {
        const std::string type_text = r.agent_type.value_or(std::string(kDefaultAgentType));
        std::vector<std::string> scope = r.declared_scope.value_or(std::vector<std::string>{});
        const std::string id = digest::uuid_v4();
        json::Value payload = json::Value::object();
        payload["session_id"] = id;
        payload["actor"] = r.actor;
        if (auto refused = audit_first(state, audit::AuditEntryType::AccessGranted, std::move(payload)))
            return std::move(*refused);
        auto s = session::Session::make(id, agent_type_of(type_text), r.actor, scope, r.ttl_secs);
        s.state = session::SessionState::Active;
        if (auto stored = state.sessions->create(std::move(s)); !stored)
            return store_failure("Failed to persist session", stored.error());
        if (state.observer) state.observer->assign_policy(id, utf8::to_lower(type_text), scope);
        json::Value reply = json::Value::object();
        reply["id"] = id;
        reply["state"] = "ACTIVE";
        return json_response(201, reply);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply approve_session(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto work = [&state, id = std::move(*id)]() -> Response {
        AuditedChangeLock one_at_a_time("session:" + id);
        auto waiting = state.sessions->get(id);
        if (!waiting || waiting->state != session::SessionState::WaitingApproval)
            return op_response(400, false, kNotWaiting);
        json::Value payload = json::Value::object();
        payload["session_id"] = id;
        payload["approved"] = true;
        if (auto refused = audit_first(state, audit::AuditEntryType::EscalationResolved, std::move(payload)))
            return std::move(*refused);
        auto approved = state.sessions->approve(id);
        if (!approved) return store_failure("Failed to update session", approved.error());
        if (!*approved) return op_response(400, false, kNotWaiting);
        return op_response(200, true, kApproved);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply terminate_session(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto ex = co_await asio::this_coro::executor;
    asio::thread_pool* pool = &req.blocking_pool();
    auto work = [&state, ex, pool, id = std::move(*id)]() -> Response {
        std::optional<session::Session> before;
        std::optional<std::string_view> audit;
        // Read before the session ends, which forgets them: the start times that name its
        // processes, and its live set (the stored list holds only the newest pids).
        session::PidStarts starts;
        std::vector<uint32_t> live;
        {
            // Only one of two terminations at once passes the check and leaves an entry; a
            // termination of another session does not wait for this one.
            AuditedChangeLock one_at_a_time("session:" + id);
            before = state.sessions->get(id);
            starts = session::recorded_pid_starts(id);
            live = state.sessions->live_pids(id);
            if (before && before->live()) {
                json::Value pid_list = json::Value::array();
                for (uint32_t p : before->pids) pid_list.push_back(p);
                json::Value payload = json::Value::object();
                payload["session_id"] = id;
                payload["reason"] = "terminated_by_admin";
                payload["pids_killed"] = std::move(pid_list);
                // Ending a session goes ahead without its entry when the log cannot store it.
                audit = audit_protective(state, audit::AuditEntryType::AccessDenied, std::move(payload),
                                         "terminate", id);
            }
            // A session store that cannot be written (it logs that itself) does not stop the end
            // of a live session: its processes are signalled all the same.
            (void)state.sessions->decommission_jit(id);
            auto ended = state.sessions->terminate(id);
            if (ended ? !*ended : !(before && before->live())) return op_response(404, false, kNotLive);
        }
        std::vector<uint32_t> pids;
        std::optional<std::string> expected;
        if (before) {
            pids = before->pids;
            // The live pids beyond the stored list's newest, oldest registrations last.
            std::sort(live.begin(), live.end());
            std::vector<uint32_t> listed = pids;
            std::sort(listed.begin(), listed.end());
            for (uint32_t p : live)
                if (!std::binary_search(listed.begin(), listed.end(), p)) pids.push_back(p);
            expected = before->actor;
            // The grants that were in force are revoked in the namespaces while their processes
            // still live.
            revoke_grants_in_force(*before, default_runner(), &starts);
        }
        json::Value pid_list = json::Value::array();
        for (uint32_t p : pids) pid_list.push_back(p);
        if (state.observer) state.observer->remove_policy(id);

        log::info("Terminate: attempting to kill process tree", {{"session", id},
                                                                  {"total_pids", pids.size()},
                                                                  {"expected", expected.value_or("")},
                                                                  {"pids", json::dump(pid_list)}});
        std::optional<std::string_view> expected_view;
        if (expected) expected_view = *expected;
        auto targets = std::make_shared<std::vector<KillTarget>>(
            killable_pids(pids, expected_view, [&starts](uint32_t pid) -> std::optional<uint64_t> {
                if (auto it = starts.find(pid); it != starts.end()) return it->second;
                return std::nullopt;
            }));
        if (targets->empty() && !pids.empty())
            log::warn("Terminate: all PIDs filtered by safety check — nothing to kill", {{"session", id}});
        else
            signal_pass(*targets, SIGTERM, "-TERM", id, default_runner());
        asio::co_spawn(ex, kill_process_tree(std::shared_ptr<const std::vector<KillTarget>>(std::move(targets)), id, pool),
                       asio::detached);
        return protective_response(200, true, kTerminated, audit);
    };
    co_return co_await offload(*pool, std::move(work));
}

}  // namespace hv::api::routes
