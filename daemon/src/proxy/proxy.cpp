#include "proxy/proxy.hpp"

#include "proxy/forward_proxy.hpp"

namespace hv::proxy {

async::Task<void> PatternReloader::run(std::shared_ptr<PatternStore> store, std::string url,
                                       uint64_t check_interval_secs, std::optional<std::string> public_key_hex) {
    // Waiting for the pattern-feed component: no update is fetched, the store keeps its lists.
    co_return;
}

}  // namespace hv::proxy

namespace hv::forward_proxy {

void spawn(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca,
           async::Sender<SecurityEvent> events) {
    // Waiting for the forward-proxy component: nothing listens on 127.0.0.1:7710 yet.
}

}  // namespace hv::forward_proxy
