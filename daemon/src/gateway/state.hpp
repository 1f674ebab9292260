#pragma once
// What every request of the gateway shares: the upstream client with its connection pool and
// the sending side of the proxy-event queue. Copies share both.
#include <memory>

#include "common/async.hpp"
#include "common/event.hpp"
#include "common/upstream.hpp"

namespace hv::gateway {

struct GatewayState {
    std::shared_ptr<upstream::Client> client;
    async::Sender<SecurityEvent> event_tx;

    // Builds the client with `limits` and keeps the sender.
    static Result<GatewayState> create(const async::Executor& ex, async::Sender<SecurityEvent> event_tx,
                                       upstream::Limits limits = {});
};

}  // namespace hv::gateway
