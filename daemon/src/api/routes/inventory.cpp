// The NHI and shadow-AI inventories, built afresh for every request.
#include <algorithm>
#include <array>

#include "analyzer/timeline.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/monitoring.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "session/store.hpp"

namespace hv::api::routes {
namespace {

constexpr std::array<std::string_view, 9> kNhiScanPaths = {
    "~/.aws/credentials", "~/.ssh/id_rsa", "~/.ssh/id_ed25519", "~/.kube/config", "~/.config/gcloud",
    "~/.azure",           "~/.docker/config.json", "/etc/passwd", "/etc/shadow",
};

constexpr uint64_t kShadowWindowSecs = 86400;
constexpr uint64_t kShadowEventLimit = 50000;

// The sessions `keep` accepts, newest start first (SessionStore::list order).
std::vector<session::Session> sessions_where(const session::SessionStore* store, bool (*keep)(const session::Session&)) {
    std::vector<session::Session> out;
    if (!store) return out;
    store->for_each([&](session::Session&& s) {
        if (keep(s)) out.push_back(std::move(s));
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const session::Session& a, const session::Session& b) { return a.start_time > b.start_time; });
    return out;
}

struct Detection {
    const LlmEndpoint* endpoint;
    SecurityEvent event;
};

// Unaccounted provider traffic among the newest events of the window; none when the timeline
// cannot be read.
std::vector<Detection> shadow_detections(const analyzer::Timeline* timeline, std::span<const session::Session> live) {
    std::vector<Detection> found;
    if (!timeline) return found;
    auto scan = timeline->scan_recent(kShadowWindowSecs);
    if (!scan) return found;
    std::string value;
    uint64_t read = 0;
    while (read < kShadowEventLimit) {
        auto more = scan->next(value);
        if (!more) return {};
        if (!*more) break;
        auto head = json::from_json<EventHead>(value);
        if (!head) continue;
        ++read;
        if (head->kind != EventKind::NetworkConnect && head->kind != EventKind::NetworkSend &&
            head->kind != EventKind::DnsQuery)
            continue;
        std::optional<SecurityEvent> event;
        for (const auto& row : llm_endpoints()) {
            if (head->target.find(row.host) == std::string::npos) continue;
            if (live_session_accounts_for(live, head->process)) continue;
            if (!event) {
                auto e = SecurityEvent::from_json(value);
                if (!e) break;
                event = std::move(*e);
            }
            found.push_back(Detection{&row, *event});
        }
    }
    return found;
}

}  // namespace

Reply get_nhi_inventory(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response {
        auto privileged = sessions_where(state.sessions.get(), [](const session::Session& s) { return s.privileged; });
        auto rows = nhi_identity_rows(privileged);
        std::string body;
        json::Writer w(body);
        w.begin_object();
        w.key("scan_time");
        w.string(time::format_offset(time::now()));
        w.key("nhi_count");
        w.u64(rows.size());
        w.key("identities");
        w.begin_array();
        for (const auto& row : rows) {
            w.element();
            w.value(row);
        }
        w.end_array();
        w.key("scan_paths");
        w.begin_array();
        for (auto p : kNhiScanPaths) {
            w.element();
            w.string(p);
        }
        w.end_array();
        w.end_object();
        return raw_json(200, std::move(body));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply get_shadow_ai(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response {
        const auto live = sessions_where(state.sessions.get(), [](const session::Session& s) { return s.live(); });
        const auto found = shadow_detections(state.timeline.get(), live);
        std::string body;
        json::Writer w(body);
        w.begin_object();
        w.key("scan_time");
        w.string(time::format_offset(time::now()));
        w.key("monitored_endpoints");
        w.u64(llm_endpoints().size());
        w.key("unauthorized_count");
        w.u64(found.size());
        w.key("detections");
        w.begin_array();
        for (const auto& d : found) {
            w.element();
            w.begin_object();
            w.key("provider");
            w.string(d.endpoint->provider);
            w.key("endpoint");
            w.string(d.endpoint->host);
            w.key("process");
            w.string(d.event.process);
            w.key("pid");
            w.u64(d.event.pid);
            w.key("target");
            w.string(d.event.target);
            w.key("timestamp");
            w.timestamp(d.event.timestamp);
            w.key("authorized");
            w.boolean(false);
            w.key("event_id");
            w.string(d.event.id);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        return raw_json(200, std::move(body));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
