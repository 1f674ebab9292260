#pragma once
// The TLS-intercepting forward proxy on 127.0.0.1:7710.
#include <memory>

#include "common/async.hpp"
#include "common/event.hpp"

namespace hv::identity {
class SpiffeCa;
}

namespace hv::proxy {
struct ProxyStats;
}

namespace hv::forward_proxy {

// Starts the proxy as a task of its own on `ex`; its events go to `events`. The proxy keeps
// `stats`: `enabled` true while it listens and false once it stops, `connections_total` one up
// per accepted connection.
void spawn(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
           std::shared_ptr<proxy::ProxyStats> stats);

}  // namespace hv::forward_proxy
