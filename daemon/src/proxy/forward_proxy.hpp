#pragma once
// The TLS-intercepting forward proxy on 127.0.0.1:7710: agents CONNECT through it, it finishes
// their TLS with a leaf of the local CA, opens its own verified TLS connection to the real host
// and relays both directions, reporting language-model prompts and replies as events. It blocks
// nothing and answers no HTTP error: a tunnel it cannot serve is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"

namespace hv::identity {
class SpiffeCa;
}

namespace hv::proxy {
struct ProxyStats;
}

namespace hv::forward_proxy {

// Tunnels open at once; no uid but root and the daemon's own holds more than half. A newcomer
// beyond either bound takes the slot of the oldest tunnel that waits on its agent (for its CONNECT
// request, the agent's handshake, the next request, the rest of a request, or the agent reading a
// reply; not one that waits on its upstream), and is closed on accept when there is none (a WARN
// at most once a minute).
inline constexpr std::size_t kMaxOpenTunnels = 1024;
// Socket-owner lookups queued or running at once, a quarter of them at most for one uid; a tunnel
// beyond them is attributed to no process (counted, a WARN at most once a minute). They run on
// threads of the proxy's own, this many.
inline constexpr std::size_t kMaxWaitingOwnerLookups = 64;
inline constexpr std::size_t kOwnerLookupThreads = 2;
// Each of: reading the CONNECT preamble, the agent's handshake, the upstream connect (resolving
// included), the upstream handshake.
inline constexpr std::chrono::seconds kSetupTimeout{30};
// An established tunnel with no byte either way for this long is closed.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// The only CONNECT port in production.
inline constexpr std::uint16_t kAllowedConnectPort = 443;

struct Options {
    std::string listen_addr;                  // a loopback "ip:port"
    std::vector<std::uint16_t> extra_ports;   // allowed besides 443
    std::vector<std::string> loopback_hosts;  // lower-case names connected to at 127.0.0.1
    std::size_t max_tunnels = kMaxOpenTunnels;
    std::chrono::milliseconds setup_timeout = kSetupTimeout;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::size_t leaf_cache_hosts = 1024;  // hosts whose server context is kept
    std::string proc_root = "/proc";
    std::size_t owner_lookups_waiting = kMaxWaitingOwnerLookups;
    // How long a tunnel whose upstream is ready waits for its owner lookup; past it the tunnel goes
    // on attributed to no process (counted, a WARN at most once a minute), so that lookups slowed
    // by a flood of tunnels hold up no tunnel for longer.
    std::chrono::milliseconds owner_lookup_wait{500};
    // Whether a pid belongs to a live session; with agent processes it bounds the ancestors that
    // proxy credentials may claim (see attribute_tunnel_pid). May be empty.
    std::function<bool(std::uint32_t)> in_session;
    // Kept while the proxy runs: `enabled` true while it listens and false once it stops,
    // `connections_total` one up per accepted connection. May be empty.
    std::shared_ptr<proxy::ProxyStats> stats;

    // The daemon's options: the listen address and test overrides from config::vendor, /proc
    // from the path seam.
    static Options from_environment();
};

// Starts the proxy as a task of its own on `ex`; its events go to `events`. When it ends with an
// error, ERROR "forward inspection proxy exited with error".
void spawn(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
           std::shared_ptr<proxy::ProxyStats> stats, std::function<bool(std::uint32_t)> in_session = {});

// Binds the listener and returns at once with its port; accepting goes on in the background
// (ending with the ERROR line above). Error: "forward proxy: bind <addr>".
Result<std::uint16_t> serve(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca,
                            async::Sender<SecurityEvent> events, Options options);

// Binds and accepts until accepting fails; returns only that error.
async::Task<Result<>> run(std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
                          Options options);

}  // namespace hv::forward_proxy
