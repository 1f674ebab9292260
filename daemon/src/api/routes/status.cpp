// Proxy, containment and threat-intel status: what the forward proxy counts, which sessions
// sit in control groups, and the indicators of the signed pattern feed.
#include "api/routes/monitoring.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "containment/containment.hpp"
#include "proxy/pattern_store.hpp"
#include "proxy/patterns.hpp"
#include "proxy/proxy.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kThreatIntelSource = "halvorin_pattern_feed";

}  // namespace

Reply get_proxy_status(const ApiState& state, Request& req) {
    // The first read of a pattern table compiles it, which is more than the I/O threads should do.
    auto work = [&state]() -> Response {
        std::string body;
        json::Writer w(body);
        const proxy::ProxyStats fresh;
        const proxy::ProxyStats& s = state.proxy_stats ? *state.proxy_stats : fresh;
        w.begin_object();
        w.key("enabled");
        w.boolean(s.enabled.load());
        w.key("observe_only");
        w.boolean(s.observe_only.load());
        w.key("connections_total");
        w.u64(s.connections_total.load());
        w.key("blocks_total");
        w.u64(s.blocks_total.load());
        w.key("detections_total");
        w.u64(s.detections_total.load());
        w.key("scanner_patterns");
        w.u64(proxy::inspector::patterns().size());
        w.key("injection_patterns");
        w.u64(proxy::injection::patterns().size());
        w.key("response_filter_patterns");
        w.u64(proxy::response_filter::patterns().size());
        w.end_object();
        return raw_json(200, std::move(body));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply get_containment_status(const ApiState& state, Request& req) {
    containment::ContainmentStatus status;
    if (state.containment) status = state.containment->status();
    co_return raw_json(200, json::to_string(status));
}

Reply get_threat_intel(const ApiState& state, Request& req) {
    std::vector<proxy::IocEntry> iocs;
    std::optional<std::string> version, updated;
    if (state.patterns) {
        iocs = state.patterns->iocs();
        version = state.patterns->feed_version();
        updated = state.patterns->last_update();
    }
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("ioc_count");
    w.u64(iocs.size());
    w.key("iocs");
    w.begin_array();
    for (const auto& e : iocs) {
        w.element();
        json::write(w, e);
    }
    w.end_array();
    w.key("feed_version");
    if (version) w.string(*version);
    else w.null();
    w.key("last_update");
    if (updated) w.string(*updated);
    else w.null();
    w.key("source");
    w.string(kThreatIntelSource);
    w.end_object();
    co_return raw_json(200, std::move(body));
}

}  // namespace hv::api::routes
