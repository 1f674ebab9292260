#include "proxy/proxy.hpp"

#include "proxy/forward_proxy.hpp"

namespace hv::forward_proxy {

void spawn(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca,
           async::Sender<SecurityEvent> events, std::shared_ptr<proxy::ProxyStats> stats) {
    // Waiting for the forward-proxy component: nothing listens on 127.0.0.1:7710 yet.
}

}  // namespace hv::forward_proxy
