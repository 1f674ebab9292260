#include "daemon/commands.hpp"

#include "daemon/access.hpp"
#include "daemon/events.hpp"
#include "daemon/stream.hpp"
#include "daemon/views.hpp"

namespace hv::app::daemon {

namespace {

using Args = std::vector<json::Value>;

constexpr uint32_t kDefaultEventLimit = 100;
constexpr uint32_t kThreatWindow = 50;

}  // namespace

DaemonCommands::DaemonCommands(Registry& registry, EventSink& sink) : stream_(std::make_unique<EventStream>(sink)) {
    registry.set_body("daemon_api", [](const Args& a, CommandEnv&) -> Outcome {
        const json::Value* body = a[2].is_null() ? nullptr : &a[2];
        return http_json(a[0].get<std::string>(), a[1].get<std::string>(), body);
    });
    registry.set_body("daemon_health", [](const Args&, CommandEnv&) -> Outcome { return daemon_health(); });
    registry.set_body("get_events", [](const Args& a, CommandEnv&) -> Outcome {
        uint32_t limit = a[0].is_null() ? kDefaultEventLimit : a[0].get<uint32_t>();
        std::optional<std::string> kind;
        if (!a[1].is_null()) kind = a[1].get<std::string>();
        json::Value out = json::Value::array();
        for (auto& e : http_events(limit, kind)) out.push_back(event_value(to_ui_event(std::move(e))));
        return out;
    });
    registry.set_body("get_threats", [](const Args&, CommandEnv&) -> Outcome {
        json::Value out = json::Value::array();
        for (auto& e : http_events(kThreatWindow, std::nullopt))
            if (is_threat(e)) out.push_back(threat_value(to_ui_threat(std::move(e))));
        return out;
    });
    EventStream* stream = stream_.get();
    registry.set_body("start_event_stream", [stream](const Args&, CommandEnv&) -> Outcome {
        stream->start();
        return json::Value(nullptr);
    });
    registry.set_body("get_status", [](const Args&, CommandEnv&) -> Outcome { return json::to_value(get_status()); });
    registry.set_body("get_policy", [](const Args&, CommandEnv&) -> Outcome { return json::to_value(get_policy()); });
}

DaemonCommands::~DaemonCommands() = default;

}  // namespace hv::app::daemon
