#pragma once
// What the socket server needs of the daemon's engines. The engines live in their own components;
// each either implements the small interface here or is wrapped by start-up. A handle left empty
// means the engine is not part of this build: the requests that need it answer an error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"

namespace hv::ipc {

// The DLP engine's registry of API-key routes. The key value is a secret: never logged.
class KeyRoutes {
public:
    virtual ~KeyRoutes() = default;
    // Registers `key_value` under `name`, allowed to `destination`; replaces a route of that name.
    virtual void add_route(std::string name, std::string key_value, std::string destination) = 0;
    // False when no route has that name.
    virtual bool remove_route(const std::string& name) = 0;
};

// The network policy's two settings, each behind its own short reader-writer lock.
class NetworkSettings {
public:
    virtual ~NetworkSettings() = default;
    virtual NetworkMode network_mode() const = 0;
    virtual void set_network_mode(NetworkMode mode) = 0;
    virtual void set_enforce_mode(EnforceMode mode) = 0;
};

// The access-control list's policy actions ("update_policy").
class PolicyUpdater {
public:
    virtual ~PolicyUpdater() = default;
    // Runs the action with its argument; none when it ran, else the refusal text
    // ("Unknown action: x").
    virtual std::optional<std::string> update_policy(std::string_view action, const json::Value& value) = 0;
};

// The daemon's event store, as far as the socket reads it.
class EventTimeline {
public:
    virtual ~EventTimeline() = default;
    // The stored events of the last `window_secs` seconds over every process, newest first, at
    // most `max`. Runs its store scan off the I/O threads.
    virtual boost::asio::awaitable<Result<std::vector<SecurityEvent>>> all_recent(std::uint64_t window_secs,
                                                                               std::size_t max) = 0;
};

// Opens the event timeline in a directory, or a temporary one; used once by IpcServer::bind.
struct TimelineOpener {
    std::function<Result<std::shared_ptr<EventTimeline>>(const std::filesystem::path& dir)> open;
    std::function<Result<std::shared_ptr<EventTimeline>>()> open_temp;
    explicit operator bool() const { return open && open_temp; }
};

// A declared intent sent by a client (MCP proxy); all six members are required.
struct IntentRecord {
    std::string session_id;
    std::string tool_name;
    std::string intent;
    std::string risk_level;
    std::string timestamp;
    bool allowed = false;
};

// The intent-diff engine: keeps the newest declared intents.
class IntentRecorder {
public:
    virtual ~IntentRecorder() = default;
    virtual void record_intent(IntentRecord record) = 0;
};

// The skill-surface scan of every agent skill location; never fails, may take long.
class SkillScanner {
public:
    virtual ~SkillScanner() = default;
    // The whole scan result as a JSON value (null when it cannot be turned into one).
    virtual boost::asio::awaitable<json::Value> scan_all() = 0;
    // The supply-chain reports of the files under `path` as a JSON array ([] for a missing path).
    virtual boost::asio::awaitable<json::Value> scan_path(std::string path) = 0;
};

// Everything the server holds besides its socket and broadcast channel.
struct Engines {
    std::shared_ptr<NetworkSettings> network_policy;
    std::shared_ptr<PolicyUpdater> policy;
    std::shared_ptr<KeyRoutes> key_routes;
    std::shared_ptr<IntentRecorder> intent_diff;
    std::shared_ptr<SkillScanner> skill_scanner;
    // Opened by bind after its disk check of the timeline directory; without it no timeline is held.
    TimelineOpener timeline;
};

}  // namespace hv::ipc

namespace hv::json {
template <>
struct Record<hv::ipc::IntentRecord> {
    static constexpr std::string_view name = "IntentRecord";
    static constexpr auto fields = std::make_tuple(field("session_id", &hv::ipc::IntentRecord::session_id),
                                                   field("tool_name", &hv::ipc::IntentRecord::tool_name),
                                                   field("intent", &hv::ipc::IntentRecord::intent),
                                                   field("risk_level", &hv::ipc::IntentRecord::risk_level),
                                                   field("timestamp", &hv::ipc::IntentRecord::timestamp),
                                                   field("allowed", &hv::ipc::IntentRecord::allowed));
};
}  // namespace hv::json
