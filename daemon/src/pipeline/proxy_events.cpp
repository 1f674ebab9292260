#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "ipc/server.hpp"
#include "pipeline/tasks.hpp"
#include "siem/siem.hpp"

namespace hv::pipeline {

async::Task<void> proxy_event_pipeline(async::Receiver<SecurityEvent> events, std::shared_ptr<analyzer::Timeline> timeline,
                                       Counter events_total, Counter threats_blocked,
                                       std::shared_ptr<siem::SiemForwarder> siem, std::shared_ptr<ipc::IpcServer> ipc) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) break;
        log::warn(kProxyEventToPipeline, {{"kind", event_kind_display(event->kind)}, {"target", event->target}});
        // A store failure has been logged by the timeline; the event still goes on.
        (void)timeline->insert(*event);
        events_total->fetch_add(1, std::memory_order_relaxed);
        if (!event->allowed) threats_blocked->fetch_add(1, std::memory_order_relaxed);
        // Queued for the forwarder's own senders (nothing while no target is configured): no task
        // per event, and a slow receiver cannot stall this loop.
        if (siem) siem->forward_event(*event);
        if (ipc) ipc->broadcast_event(std::move(*event));
    }
}

}  // namespace hv::pipeline
