#pragma once
// The bodies of the daemon-access commands: daemon_api, daemon_health, get_events, get_threats,
// start_event_stream, get_status and get_policy.
#include <memory>

#include "registry/registry.hpp"

namespace hv::app::daemon {

class EventStream;

// Owns what the bodies share (the one event stream); keep it alive as long as the registry runs
// calls. Its destruction stops the stream.
class DaemonCommands {
public:
    DaemonCommands(Registry& registry, EventSink& sink);
    ~DaemonCommands();
    DaemonCommands(const DaemonCommands&) = delete;
    DaemonCommands& operator=(const DaemonCommands&) = delete;

private:
    std::unique_ptr<EventStream> stream_;
};

}  // namespace hv::app::daemon
