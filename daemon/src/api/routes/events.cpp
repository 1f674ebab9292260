// Event, threat, intent-diff and trace routes: what the timeline and the intent-diff engine hold.
#include <array>
#include <bitset>
#include <memory>

#include "analyzer/intent_diff.hpp"
#include "analyzer/timeline.hpp"
#include "api/body.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/item_stream.hpp"
#include "api/routes/monitoring.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/log.hpp"

namespace hv::api::routes {

struct EventsQuery {
    std::optional<uint64_t> limit;
    std::optional<std::string> kind;
};

}  // namespace hv::api::routes

namespace hv::json {
template <>
struct Record<api::routes::EventsQuery> {
    using T = api::routes::EventsQuery;
    static constexpr std::string_view name = "EventsQuery";
    static constexpr auto fields = std::make_tuple(field("limit", &T::limit), field("kind", &T::kind));
};
}  // namespace hv::json

namespace hv::api::routes {
namespace {

constexpr uint64_t kEventWindowSecs = 86400;
constexpr uint64_t kDefaultEventLimit = 100;
constexpr uint64_t kEventLimitCap = 1000;
constexpr uint64_t kKindReadFactor = 10;

constexpr std::string_view kTimelineUnavailable = "timeline unavailable";
constexpr std::string_view kTraceNotFound = "Trace not found";
constexpr std::string_view kEventStreamCut = "Event stream cut";

Response error_reply(unsigned status, std::string_view text) {
    json::Value v = json::Value::object();
    v["error"] = text;
    return json_response(status, v);
}

using KindSet = std::bitset<kEventKindCount>;

// The kinds that some piece of the filter names exactly; an empty piece names none.
KindSet kinds_named(std::string_view filter) {
    KindSet set;
    for (const auto& piece : parse_kind_filter(filter))
        if (auto k = json::from_name<EventKind>(piece)) set.set(static_cast<size_t>(*k));
    return set;
}

// Which stored events a reply sends and how many it reads.
struct EventSelection {
    // Entries read at most (those that decode); none: every entry of the window.
    std::optional<uint64_t> read_limit;
    // Events sent at most.
    std::optional<uint64_t> send_limit;
    std::optional<KindSet> kinds;
    bool threats = false;  // denied, not a benign system flow

    bool keeps(const EventHead& h) const {
        if (threats) return !h.allowed && !is_benign_system_flow(h.process, h.target);
        if (h.kind == EventKind::FileOpen && analyzer::Timeline::is_noise_target(h.target)) return false;
        return !kinds || kinds->test(static_cast<size_t>(h.kind));
    }
};

// The JSON array of the selected events, newest first, written as the scan goes; 500
// {"error": "timeline unavailable"} when the scan cannot start.
StreamedReply event_array_reply(const analyzer::Timeline* timeline, EventSelection sel) {
    if (!timeline) return {error_reply(500, kTimelineUnavailable), nullptr};
    auto scan = timeline->scan_recent(kEventWindowSecs);
    if (!scan) return {error_reply(500, kTimelineUnavailable), nullptr};
    struct State {
        analyzer::RecentScan scan;
        EventSelection sel;
        uint64_t read = 0;
        uint64_t sent = 0;
        std::string value;
        Separator sep;
    };
    auto st = std::make_shared<State>(State{std::move(*scan), std::move(sel)});
    auto item = [st](std::string& out) -> Result<bool> {
        for (;;) {
            if (st->sel.read_limit && st->read >= *st->sel.read_limit) return false;
            if (st->sel.send_limit && st->sent >= *st->sel.send_limit) return false;
            auto more = st->scan.next(st->value);
            if (!more) {
                log::error(kEventStreamCut, {{"err", more.error()}});
                return fail(std::move(more.error()));
            }
            if (!*more) return false;
            auto head = json::from_json<EventHead>(st->value);
            if (!head) continue;
            ++st->read;
            if (!st->sel.keeps(*head)) continue;
            auto e = SecurityEvent::from_json(st->value);
            if (!e) continue;
            st->sep(out);
            e->append_json(out);
            ++st->sent;
            return true;
        }
    };
    return json_stream("[", std::move(item), "]");
}

}  // namespace

Reply get_events(const ApiState& state, Request& req) {
    auto q = read_query<EventsQuery>(req);
    if (!q) co_return std::move(q.error());
    const uint64_t n = std::min(q->limit.value_or(kDefaultEventLimit), kEventLimitCap);
    if (n == 0) co_return raw_json(200, "[]");
    EventSelection sel;
    sel.send_limit = n;
    sel.read_limit = n;
    if (q->kind) {
        sel.read_limit = n * kKindReadFactor;
        sel.kinds = kinds_named(*q->kind);
    }
    auto work = [&state, sel]() -> StreamedReply { return event_array_reply(state.timeline.get(), sel); };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply get_threats(const ApiState& state, Request& req) {
    EventSelection sel;
    sel.threats = true;
    auto work = [&state, sel]() -> StreamedReply { return event_array_reply(state.timeline.get(), sel); };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply get_intent_diffs(const ApiState& state, Request& req) {
    std::vector<analyzer::IntentDiff> diffs;
    if (state.intent_diff) diffs = state.intent_diff->diffs();
    co_return req.reply_streamed(array_stream(std::move(diffs)));
}

Reply get_traces(const ApiState& state, Request& req) {
    std::vector<analyzer::CausalTrace> traces;
    if (state.intent_diff) traces = state.intent_diff->traces();
    co_return req.reply_streamed(array_stream(std::move(traces)));
}

Reply get_trace_by_id(const ApiState& state, Request& req) {
    auto id = path_param(req, "trace_id");
    if (!id) co_return std::move(id.error());
    std::optional<analyzer::CausalTrace> trace;
    if (state.intent_diff) trace = state.intent_diff->get_trace(*id);
    if (!trace) co_return error_reply(404, kTraceNotFound);
    co_return raw_json(200, json::to_string(*trace));
}

}  // namespace hv::api::routes
