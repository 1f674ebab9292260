#include "gateway/gateway.hpp"

namespace hv::gateway {

void spawn(const async::Executor& ex, async::Sender<SecurityEvent> events) {
    // Waiting for the gateway component: nothing listens on 127.0.0.1:7710 yet.
}

}  // namespace hv::gateway
