#pragma once
// The language-model gateway on 127.0.0.1:7710.
#include "common/async.hpp"
#include "common/event.hpp"

namespace hv::gateway {

// Starts the gateway as a task of its own on `ex`; its events go to `events`.
void spawn(const async::Executor& ex, async::Sender<SecurityEvent> events);

}  // namespace hv::gateway
