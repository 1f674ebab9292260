// Health and status: the bare liveness answer, the component report, and the two snapshots of
// counters and service states. Nothing here changes state, writes or logs.
#include <boost/asio/this_coro.hpp>

#include "analyzer/timeline.hpp"
#include "api/routes/health_routes.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "crash_report/crash_report.hpp"
#include "health/health.hpp"
#include "policy/acl.hpp"
#include "proxy/proxy.hpp"
#include "session/store.hpp"
#include "updater/updater.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kHealthVersion = "0.1.0";

bool ebpf_on(const ApiState& state) { return state.ebpf_active && state.ebpf_active->load(); }

std::string_view monitoring_text(bool on) { return on ? "active" : "inactive"; }

uint64_t live_sessions(const ApiState& state) { return state.sessions ? state.sessions->live_count() : 0; }

uint64_t timeline_bytes(const ApiState& state) { return state.timeline ? state.timeline->stored_size_bytes() : 0; }

// The daemon entry's facts: one read of each store, the start-up fallbacks, this run's listener.
health::DaemonFacts daemon_facts(const ApiState& state) {
    health::DaemonFacts f;
    if (!state.timeline || !state.timeline->check_readable()) f.unavailable.emplace_back("timeline");
    if (!state.sessions || !state.sessions->check_readable()) f.unavailable.emplace_back("session");
    if (!state.audit || !state.audit->check_readable()) f.unavailable.emplace_back("audit");
    if (state.audit) f.audit_held = state.audit->held_entries();
    if (state.timeline && state.timeline->writes_failing()) f.writes_failing.emplace_back("timeline");
    if (state.sessions && state.sessions->writes_failing()) f.writes_failing.emplace_back("session");
    if (const auto& h = state.health) {
        if (h->timeline_temporary) f.on_fallback.emplace_back("timeline");
        if (h->sessions_temporary) f.on_fallback.emplace_back("session");
        if (h->audit_temporary) f.on_fallback.emplace_back("audit");
        if (h->listener != health::Listener::None && (!h->listening || !h->listening())) {
            const std::string_view name = h->listener == health::Listener::Gateway ? "gateway" : "forward proxy";
            f.not_listening = std::string(name) + " not listening on " + h->listen_addr;
        }
    }
    return f;
}

}  // namespace

Reply health(const ApiState& state, Request&) {
    const bool on = ebpf_on(state);
    std::string body = R"({"ok":true,"version":")";
    body += kHealthVersion;
    body += on ? R"(","ebpf_active":true,"kernel_monitoring":"active"})"
               : R"(","ebpf_active":false,"kernel_monitoring":"inactive"})";
    co_return raw_json(200, std::move(body));
}

Reply health_components(const ApiState& state, Request& req) {
    const bool on = ebpf_on(state);
    // The store reads of the daemon entry on the blocking pool, shared by the requests that come
    // while one set runs.
    health::DaemonFacts facts;
    const std::shared_ptr<health::HealthState>& shared_health = state.health;
    if (shared_health && shared_health->facts_check) {
        std::function<health::DaemonFacts()> read = [&state] { return daemon_facts(state); };
        auto shared = shared_health->facts_check->run(std::move(read), req.blocking_pool().get_executor());
        facts = co_await std::move(shared);
    } else {
        auto work = [&state] { return daemon_facts(state); };
        facts = co_await offload(req.blocking_pool(), std::move(work));
    }
    health::LsmCoverage lsm;
    std::uint32_t probes = 0;
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0;
    if (const auto& h = state.health) {
        if (on && h->lsm) lsm = h->lsm();
        if (h->tls_probes) probes = h->tls_probes();
        if (h->tls_records_lost) lost = h->tls_records_lost();
        if (h->kernel_events_dropped) dropped = h->kernel_events_dropped();
    }
    async::Executor blocking = req.blocking_pool().get_executor();
    auto task = health::components(on, std::move(facts), lsm, probes, std::move(blocking), lost, dropped);
    json::Value report = co_await std::move(task);
    co_return json_response(200, report);
}

namespace {

// The status and detailed answers read only counters, short locks and the stores' own kept
// figures (the live-session index, the timeline's size as of its last write): no store read, so
// they are built on the I/O thread without a hop to the blocking pool.
Response status_snapshot_reply(const ApiState& state) {
    const bool connected = state.subscriber_count && state.subscriber_count() > 0;
    const uint64_t blocked = state.threats_blocked ? state.threats_blocked->load() : 0;
    const uint64_t total = state.events_total ? state.events_total->load() : 0;
    const uint64_t active = live_sessions(state);
    const bool on = ebpf_on(state);
    const bool enforce = state.acl && state.acl->enforce();
    const uint64_t bytes = timeline_bytes(state);
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("connected");
    w.boolean(connected);
    w.key("version");
    w.string(kHealthVersion);
    w.key("threats_blocked");
    w.u64(blocked);
    w.key("events_total");
    w.u64(total);
    w.key("active_sessions");
    w.u64(active);
    w.key("waiting_approval");
    w.u64(0);
    w.key("ebpf_active");
    w.boolean(on);
    w.key("kernel_monitoring");
    w.string(monitoring_text(on));
    w.key("enforce_mode");
    w.boolean(enforce);
    w.key("db_size_bytes");
    w.u64(bytes);
    w.end_object();
    return raw_json(200, std::move(body));
}

Response detailed_snapshot_reply(const ApiState& state) {
    const bool on = ebpf_on(state);
    const uint64_t total = state.events_total ? state.events_total->load() : 0;
    const uint64_t blocked = state.threats_blocked ? state.threats_blocked->load() : 0;
    const uint64_t bytes = timeline_bytes(state);
    const uint64_t active = live_sessions(state);
    const proxy::ProxyStats fresh;
    const proxy::ProxyStats& stats = state.proxy_stats ? *state.proxy_stats : fresh;
    const bool proxy_running = stats.enabled.load();
    std::size_t policies = 0;
    bool enforce = false;
    if (state.acl) {
        state.acl->read([&](const auto& p, bool e) {
            policies = p.size();
            enforce = e;
            return 0;
        });
    }
    std::optional<cloud_sync::SyncStatusRecord> sync;
    if (state.cloud_sync_status) sync = state.cloud_sync_status->snapshot();
    std::optional<updater::UpdateStatusRecord> update;
    if (state.update_status) update = state.update_status->snapshot();

    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("version");
    w.string(kHealthVersion);
    w.key("ebpf_active");
    w.boolean(on);
    w.key("enforce_mode");
    w.boolean(enforce);
    w.key("events_total");
    w.u64(total);
    w.key("threats_blocked");
    w.u64(blocked);
    w.key("active_sessions");
    w.u64(active);
    w.key("policy_count");
    w.u64(policies);
    w.key("db_size_bytes");
    w.u64(bytes);
    w.key("proxy_running");
    w.boolean(proxy_running);
    w.key("proxy_connections");
    w.u64(stats.connections_total.load());
    w.key("proxy_blocks");
    w.u64(stats.blocks_total.load());
    w.key("proxy_detections");
    w.u64(stats.detections_total.load());
    w.key("cloud_sync");
    w.begin_object();
    w.key("enabled");
    if (sync) {
        w.boolean(sync->enabled);
        w.key("connected");
        w.boolean(sync->connected);
        w.key("events_synced");
        w.u64(sync->events_synced);
        w.key("events_pending");
        w.u64(sync->events_pending);
    } else {
        w.boolean(false);
    }
    w.end_object();
    w.key("update");
    w.begin_object();
    if (update) {
        w.key("current_version");
        w.string(update->current_version);
        w.key("latest_version");
        if (update->latest_version) w.string(*update->latest_version);
        else w.null();
        w.key("update_available");
        w.boolean(update->update_available);
        w.key("last_check");
        if (update->last_check) w.string(*update->last_check);
        else w.null();
    } else {
        w.key("enabled");
        w.boolean(false);
    }
    w.end_object();
    w.key("crash_reporting");
    w.boolean(state.crash_reporter && state.crash_reporter->enabled());
    w.key("auth_active");
    w.boolean(state.auth.is_active());
    w.end_object();
    return raw_json(200, std::move(body));
}

}  // namespace

Reply get_status(const ApiState& state, Request&) { co_return status_snapshot_reply(state); }

Reply health_detailed(const ApiState& state, Request&) { co_return detailed_snapshot_reply(state); }

}  // namespace hv::api::routes
