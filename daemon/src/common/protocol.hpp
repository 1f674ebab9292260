#pragma once
// Messages of the local socket (one JSON object per line) and the two shared modes.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"

namespace hv {

enum class NetworkMode : uint8_t { Low, Medium, High };
enum class EnforceMode : uint8_t { Enforce, Observe };

// "low" / "Low" (the diagnostic name shown in log fields)
std::string_view network_mode_name(NetworkMode m);
std::string_view network_mode_display(NetworkMode m);
std::string_view enforce_mode_name(EnforceMode m);
std::string_view enforce_mode_display(EnforceMode m);

// A request of a socket client.
struct ClientRequest {
    enum class Type : uint8_t {
        Subscribe,
        GetStatus,
        GetEvents,
        ScanSkill,
        UpdatePolicy,
        SetNetworkMode,
        GetNetworkMode,
        SetEnforceMode,
        AddKeyRoute,
        RemoveKeyRoute,
        AddComment,
        RecordIntent,
        ScanSkillsAuto,
    };

    Type type = Type::GetStatus;
    std::optional<uint64_t> limit;     // get_events
    std::string path;                  // scan_skill
    std::string action;                // update_policy
    std::optional<json::Value> value;  // update_policy
    NetworkMode network_mode = NetworkMode::Medium;  // set_network_mode
    EnforceMode enforce_mode = EnforceMode::Enforce; // set_enforce_mode
    std::string key_name;              // add_key_route, remove_key_route
    std::string key_value;             // add_key_route: a secret, never shown
    std::string destination;           // add_key_route
    json::Value record;                // record_intent (null included)

    // Reads one request line (without its line end). The error is the reader's text,
    // e.g. "missing field `type` at line 1 column 12"; the socket server prefixes "Invalid request: ".
    static std::expected<ClientRequest, std::string> parse(std::string_view line);

    // The request as a client writes it (compact JSON, "type" first).
    std::string to_json() const;

    // Diagnostic form for log lines: `GetEvents { limit: Some(5) }`; `key_value` is masked.
    std::string debug() const;

    // "get_events"
    static std::string_view type_name(Type t);
};

// A reply or broadcast line of the daemon.
struct DaemonMessage {
    enum class Type : uint8_t { Subscribed, Event, Threat, Status, Events, NetworkMode, SkillScan, Ok, Error };

    Type type = Type::Ok;
    std::optional<SecurityEvent> event;  // Event
    json::Value payload;                 // Threat, Status, SkillScan
    std::vector<SecurityEvent> events;   // Events
    hv::NetworkMode mode = hv::NetworkMode::Medium;  // NetworkMode
    std::string message;                 // Error

    static DaemonMessage subscribed() { return {Type::Subscribed}; }
    static DaemonMessage ok() { return {Type::Ok}; }
    static DaemonMessage error(std::string message);
    static DaemonMessage of_event(SecurityEvent e);
    static DaemonMessage threat(json::Value payload);
    static DaemonMessage status(json::Value payload);
    static DaemonMessage of_events(std::vector<SecurityEvent> events);
    static DaemonMessage network_mode(hv::NetworkMode m);
    static DaemonMessage skill_scan(json::Value payload);

    // Compact JSON text, "type" first, never holding a raw line break.
    std::string to_json() const;
    void append_json(std::string& out) const;

    // Reads a daemon line (clients).
    static json::ReadResult<DaemonMessage> from_json(std::string_view line);
};

}  // namespace hv

namespace hv::json {
template <>
struct Enum<NetworkMode> {
    static constexpr std::array<std::string_view, 3> names = {"low", "medium", "high"};
};
template <>
struct Enum<EnforceMode> {
    static constexpr std::array<std::string_view, 2> names = {"enforce", "observe"};
};
}  // namespace hv::json
