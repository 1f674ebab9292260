// Session event routes: record an action of a session's agent, list the session's events, and
// replay its language-model exchanges.
#include <array>

#include "analyzer/timeline.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "analyzer/correlation.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/streams.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "session/pid_starts.hpp"
#include "session/store.hpp"
#include "session/views.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kRecorded = "event recorded";
constexpr std::string_view kBlockedReason = "Halvorin Security policy";
constexpr std::string_view kPrivilegedPrefix = "Sensitive access: ";
constexpr std::string_view kChainViaApi = "Attack chain detected via API event";

// The kinds a client may post; any other text is a file_open.
constexpr std::array<EventKind, 12> kPostableKinds = {
    EventKind::FileOpen,     EventKind::FileCreate,     EventKind::FileDelete,  EventKind::FileRename,
    EventKind::FileWrite,    EventKind::ProcessExec,    EventKind::ProcessFork, EventKind::ProcessExit,
    EventKind::NetworkConnect, EventKind::NetworkSend, EventKind::DnsQuery,    EventKind::McpToolCall,
};

EventKind posted_kind(const std::optional<std::string>& text) {
    if (text)
        for (EventKind k : kPostableKinds)
            if (json::name_of(k) == *text) return k;
    return EventKind::FileOpen;
}

}  // namespace

Reply post_session_event(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = co_await read_json<IngestEventRequest>(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, id = std::move(*id), r = std::move(*body)]() -> Response {
        if (!state.sessions->get(id)) return op_response(404, false, kSessionNotFound);
        SecurityEvent e;
        e.id = digest::uuid_v4();
        e.kind = posted_kind(r.kind);
        e.pid = r.pid.value_or(0);
        e.uid = 0;
        e.process = utf8::cut_marked(r.process, kMaxPostedNameBytes);
        e.target = utf8::cut_marked(r.target, kMaxPostedNameBytes);
        e.allowed = r.allowed;
        if (!r.allowed) e.reason = std::string(kBlockedReason);
        e.timestamp = time::now();

        if (e.pid != 0)
            if (auto reg = session::register_session_pid(*state.sessions, id, e.pid); !reg)
                return store_failure("Failed to update session", reg.error());
        if (state.events_total) state.events_total->fetch_add(1, std::memory_order_relaxed);
        if (!r.allowed && state.threats_blocked) state.threats_blocked->fetch_add(1, std::memory_order_relaxed);
        if (state.correlation)
            if (auto chain = analyzer::correlation::most_severe_chain(state.correlation->evaluate(id, e)))
                log::warn(kChainViaApi, {{"session", id},
                                         {"pattern", chain->pattern_name},
                                         {"severity", analyzer::correlation::severity_name(chain->severity)}});
        if (state.timeline) (void)state.timeline->insert(e);
        if (auto appended = state.sessions->append_event(id, e); !appended)
            return store_failure("Failed to store session event", appended.error());
        if (!r.allowed)
            if (auto p = state.sessions->set_privileged(id, std::string(kPrivilegedPrefix) + e.target); !p)
                return store_failure("Failed to update session", p.error());
        return op_response(201, true, kRecorded);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply get_session_events(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto work = [&state, id = std::move(*id)]() -> StreamedReply {
        if (!state.sessions->get(id)) return {op_response(404, false, kSessionNotFound), nullptr};
        auto r = session_events_reply(state.sessions, id);
        if (!r) return {store_failure("Failed to read session events", r.error()), nullptr};
        return std::move(*r);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply get_llm_replay(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto work = [&state, id = std::move(*id)]() -> StreamedReply {
        if (!state.sessions->get(id)) return {op_response(404, false, kSessionNotFound), nullptr};
        auto r = llm_replay_reply(state.sessions, id);
        if (!r) return {store_failure("Failed to read session events", r.error()), nullptr};
        return std::move(*r);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

}  // namespace hv::api::routes
