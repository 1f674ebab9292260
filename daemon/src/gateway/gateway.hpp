#pragma once
// The language-model gateway: a plain-HTTP reverse proxy on 127.0.0.1:7710 that agents use as
// their API base URL. Every request goes on over verified HTTPS to OpenAI, Anthropic or Google
// with the agent's own headers, and both directions are captured as events.
//
// The daemon calls `spawn` once. Tests and benchmarks call `serve`, which binds at once (any
// loopback address, port 0 for an ephemeral one) and serves on the given executor.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "common/upstream.hpp"

namespace hv::listener {
class Slots;
}

namespace hv::gateway {

inline constexpr std::string_view kLogListening = "LLM Gateway listening (OpenAI-compatible proxy)";
inline constexpr std::string_view kLogExited = "LLM gateway exited with error";

struct Options {
    // The listen address; empty: the built-in "127.0.0.1:7710" or its test override. Only
    // loopback addresses are taken.
    std::string addr;
    upstream::Limits limits;
    // Client connections open at once; no uid but root and the daemon's own holds more than half.
    // A newcomer beyond either bound takes the slot of the oldest connection that has not sent a
    // whole request head yet or is idle between requests, and is closed at once when there is
    // none (a WARN line at most once a minute).
    std::size_t max_connections = 256;
    // The slot keeper to use; null: the gateway makes its own of max_connections slots.
    std::shared_ptr<listener::Slots> slots;
    // A request's header and body must arrive within this time of its first byte.
    std::chrono::milliseconds request_timeout{30'000};
    // A kept-alive connection with no request is closed after this time.
    std::chrono::milliseconds idle_timeout{60'000};
    // Writing a reply to the agent.
    std::chrono::milliseconds write_timeout{600'000};
    // Request bodies held at once, all connections together (16 bodies at the 4 MiB cap); bodies of
    // at most 64 KiB do not count. A body that does not fit waits for its share up to
    // body_budget_wait and is then refused with 503 (counted in a WARN).
    std::size_t body_budget = std::size_t{64} << 20;
    std::chrono::milliseconds body_budget_wait{1'000};
    // Set while the listener accepts connections; may be null.
    std::shared_ptr<std::atomic<bool>> listening;
};

// Starts the gateway as a task of its own on `ex`; its events go to `events`. When it cannot
// bind or stops serving it logs ERROR kLogExited with the error, and the daemon runs on.
// `listening` (may be null) is true while the listener accepts.
void spawn(const async::Executor& ex, async::Sender<SecurityEvent> events,
           std::shared_ptr<std::atomic<bool>> listening = nullptr);

// State, bind, log, serve; returns only with an error ("gateway: bind <addr>: ...",
// "gateway: serve: ...").
// (g++ 12 destroys a temporary made inside a co_await expression twice: pass a named Options.)
async::Task<Result<>> start_gateway(async::Sender<SecurityEvent> events, Options options);

// Binds now and serves on `ex` until the executor's context stops. The bound port.
Result<std::uint16_t> serve(const async::Executor& ex, async::Sender<SecurityEvent> events, Options options = {});

}  // namespace hv::gateway
