#pragma once
// TLS server contexts for intercepted hosts, each holding a leaf minted by the local CA. One
// context serves every tunnel to its host until its leaf has less than an hour left; at most
// `capacity` hosts are kept, the least recently used leaving first.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

struct ssl_ctx_st;

namespace hv::identity {
class SpiffeCa;
}

namespace hv::forward_proxy {

using ServerContext = std::shared_ptr<ssl_ctx_st>;

// A server context with the chain (leaf first) and the first private key of `key_pem`; TLS 1.2
// and 1.3, no client certificates, no ALPN. Errors: "no private key in leaf PEM", or the
// library's refusal of the chain or key.
Result<ServerContext> make_server_config(std::string_view chain_pem, std::string_view key_pem);

class LeafCache {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t kDefaultCapacity = 1024;
    static constexpr std::chrono::seconds kRenewBefore{3600};

    explicit LeafCache(std::shared_ptr<const identity::SpiffeCa> ca, std::size_t capacity = kDefaultCapacity);

    // The context for `host`, minted when missing or close to expiry. Error contexts: "issue leaf",
    // "server tls config".
    Result<ServerContext> get(std::string_view host) { return get(host, Clock::now()); }
    Result<ServerContext> get(std::string_view host, Clock::time_point now);

    std::size_t size() const;

private:
    struct Entry {
        std::string host;
        ServerContext ctx;
        Clock::time_point not_after;
    };
    std::shared_ptr<const identity::SpiffeCa> ca_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> lru_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace hv::forward_proxy
