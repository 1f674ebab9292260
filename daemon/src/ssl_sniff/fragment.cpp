#include "ssl_sniff/fragment.hpp"

#include <boost/asio/this_coro.hpp>

#include "analyzer/observer.hpp"
#include "common/agent_detect.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "proxy/sse.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"
#include "request_text/extract.hpp"
#include "request_text/internal_prompt.hpp"
#include "ssl_sniff/outbound.hpp"
#include "ssl_sniff/prompt.hpp"
#include "ssl_sniff/prompt_checks.hpp"
#include "ssl_sniff/response.hpp"

namespace hv::ssl_sniff {

namespace {

using Clock = ConnectionTable::Clock;

void queue_event(const CaptureServices& s, SecurityEvent ev) {
    // A full or closed queue drops the event; the capture goes on.
    s.events.try_send(std::move(ev));
}

void queue_events(const CaptureServices& s, std::vector<SecurityEvent> evs) {
    for (auto& ev : evs) queue_event(s, std::move(ev));
}

struct SessionOutcome {
    std::optional<std::string_view> agent;  // a constant of agent_detect
    std::optional<AutoSession> session;     // set when the pid had none and one was found or made
};

// Blocking: reads /proc for processes not named like an agent, and the session store.
SessionOutcome session_for_pid(session::SessionStore* store, const PidRegistrar& register_pid, uint32_t pid,
                               std::string_view comm) {
    SessionOutcome out;
    out.agent = agent_detect::detect_agent_for_pid(pid, comm);
    if (!out.agent || !store) return out;
    if (store->find_by_pid(pid)) return out;
    out.session = ensure_agent_session(*store, *out.agent, pid, register_pid);
    return out;
}

async::Task<void> ensure_session(const CaptureServices& s, const SslFragment& f) {
    SessionOutcome outcome;
    if (s.blocking) {
        auto work = [store = s.sessions, reg = s.register_pid, pid = f.pid, comm = std::string(f.comm)] {
            return session_for_pid(store.get(), reg, pid, comm);
        };
        outcome = co_await async::run_blocking(s.blocking, std::move(work));
    } else {
        outcome = session_for_pid(s.sessions.get(), s.register_pid, f.pid, f.comm);
    }
    if (!outcome.session || !outcome.session->created) co_return;
    if (s.assign_policy) s.assign_policy(outcome.session->id, *outcome.agent);
    log::info(kLogAutoSession, {{"session_id", outcome.session->id}, {"pid", f.pid}, {"comm", f.comm}});
}

int64_t unix_ms_now() { return time::unix_millis(time::now()); }

async::Task<void> process_outbound(const CaptureServices& s, const SslFragment& f, const ConnectionKey& key) {
    switch (route_outbound(*s.connections, key, f.data, Clock::now())) {
        case OutboundRoute::MayStartRequest: break;
        case OutboundRoute::NotUtf8:
        case OutboundRoute::Appended:
        case OutboundRoute::Dropped:
        case OutboundRoute::Ignored: co_return;
    }
    const auto head = parse_request_head(f.data);
    if (!head) co_return;

    queue_events(s, outbound_dlp_events(*s.dlp, OutboundFragment{f.pid, f.comm, head->host, head->path, f.data}));

    const auto provider = sse::detect_llm_provider(head->host, head->path);
    if (!provider) co_return;

    co_await ensure_session(s, f);

    // The path as logs and events show it: a key in its query (Gemini's "?key=") is hidden.
    const std::string shown_path = mask::mask_path(head->path);
    std::string conn_id = make_conn_id(f.pid, f.ssl, unix_ms_now());
    const auto previous = open_exchange(*s.connections, key, f.comm, f.pid, conn_id, *provider,
                                        head->host + ":" + shown_path, Clock::now(), f.uid);
    if (previous) {
        if (auto ev = s.reassembler->finish_stream(previous->conn_id, previous->comm, previous->pid)) {
            log::info(kLogFlushedNewRequest, {{"old_pid", previous->pid}});
            queue_event(s, std::move(*ev));
        }
    }
    log::info(kLogLlmRequestDetected, {{"pid", f.pid},
                                       {"tid", f.tid},
                                       {"provider", sse::provider_name(*provider)},
                                       {"host", head->host},
                                       {"path", shown_path}});
    s.reassembler->start_stream(conn_id, *provider);

    if (f.data.size() > head->body_offset) {
        const std::string_view body_start = f.data.substr(head->body_offset);
        const size_t declared = head->content_length.value_or(0);
        s.connections->with_entry(key, [&](ConnectionBuffer& b) { append_request_body(b.request_body, body_start, declared); });
    }
}

// The analysis of the request once its reply begins; at most once per exchange.
async::Task<void> analyse_request(const CaptureServices& s, const SslFragment& f, const ConnectionKey& key) {
    auto taken = take_request_for_analysis(*s.connections, key);
    if (!taken) co_return;
    const CapturedRequest req{f.pid, f.ssl, f.comm, taken->provider, taken->target, taken->body};

    if (auto ev = body_pii_event(*s.dlp, req)) queue_event(s, std::move(*ev));

    const auto prompt = find_request_prompt(req.body, f.pid);

    if (is_internal_prompt(prompt)) {
        log::info(kLogFilteredInternal, {{"pid", f.pid}});
        // The reply of this exchange is not followed: its stream is ended here and its event
        // dropped, so that no stream is left behind in the reassembler.
        if (const auto conn_id = end_filtered_exchange(*s.connections, key))
            s.reassembler->finish_stream(*conn_id, f.comm, f.pid);
        co_return;
    }
    if (prompt && is_duplicate_prompt(*s.connections, key, *prompt)) {
        log::info(kLogDuplicatePrompt, {{"pid", f.pid}});
        co_return;
    }

    const auto model = utf8::is_valid(req.body) ? extract_model_from_body(req.body) : std::nullopt;

    std::optional<std::string> event_prompt;
    if (prompt) {
        std::string shown;
        queue_events(s, prompt_check_events(*s.dlp, req, *prompt, shown));
        event_prompt = std::move(shown);
        if (s.remote_scan) {
            const auto ex = co_await boost::asio::this_coro::executor;
            spawn_remote_prompt_scan(ex, s.remote_scan, s.scan_gate, *prompt,
                                     ScanSubject{f.pid, std::string(f.comm), taken->target}, s.events);
        }
    }
    queue_event(s, llm_request_event(req, model, std::move(event_prompt)));
}

// Entries the table's bounds dropped while the fragment was handled: their reply streams go
// unfinished (a partial capture is discarded), and the warning comes at most every 30 s.
void drop_evicted(const CaptureServices& s) {
    auto dropped = s.connections->take_evictions(Clock::now());
    for (const auto& e : dropped.streams) s.reassembler->finish_stream(e.conn_id, e.comm, e.pid);
    if (dropped.warn) {
        std::string uids;
        for (uint32_t u : dropped.uids) uids += (uids.empty() ? "" : ", ") + std::to_string(u);
        log::warn(kLogTableFull, {{"entries", dropped.entries}, {"bytes", dropped.bytes}, {"uid", uids}});
    }
    if (dropped.count > 0) give_back_freed_memory(*s.connections);
}

}  // namespace

AssignPolicy observer_assign_policy(std::shared_ptr<analyzer::ObserverEngine> observer) {
    if (!observer) return {};
    return [observer = std::move(observer)](const std::string& session_id, std::string_view agent_class) {
        observer->assign_policy(session_id, agent_class, {});
    };
}

async::Task<void> process_ssl_fragment(const CaptureServices& services, SslFragment fragment) {
    const ConnectionKey key{fragment.pid, fragment.ssl};
    if (fragment.direction == kDirectionWrite) {
        co_await process_outbound(services, fragment, key);
    } else {
        co_await analyse_request(services, fragment, key);
        queue_events(services, process_response_fragment(*services.connections, *services.reassembler, key,
                                                         InboundFragment{fragment.pid, fragment.comm, fragment.data},
                                                         Clock::now()));
    }
    drop_evicted(services);
}

}  // namespace hv::ssl_sniff
