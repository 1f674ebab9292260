#pragma once
// The desktop's reading of the daemon's security events and the two records the page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"

namespace hv::app::daemon {

// One daemon event as the desktop reads it. Every daemon kind is known; the timestamp is passed
// on as sent.
struct DaemonSecurityEvent {
    std::string id;
    EventKind kind = EventKind::FileOpen;
    uint32_t pid = 0;
    uint32_t uid = 0;
    std::string process;
    std::string target;
    bool allowed = false;
    std::optional<std::string> reason;
    std::string timestamp;
    std::optional<uint32_t> ppid;
    std::optional<std::string> parent_process;
    std::optional<json::Value> llm_context;  // absent when null
};

// The record for the page's event lists and the live stream.
struct Event {
    std::string id;
    std::string type;
    std::string skill_name;
    std::string target;
    bool allowed = false;
    std::string timestamp;
    std::optional<std::string> reason;
    std::optional<uint32_t> ppid;
    std::optional<std::string> parent_process;
    std::optional<json::Value> llm_context;
};

struct Threat {
    std::string id;
    std::string skill_name;
    std::string file_path;
    std::string threat_level;
    std::vector<std::string> findings;
    std::string detected_at;
    bool resolved = false;
};

// One event in JSON text (an object, or the array of twelve values), nothing after it.
std::optional<DaemonSecurityEvent> read_event(std::string_view text);
// A JSON array of events: the readable elements in order; nothing when the text is not one JSON
// array (a non-array document reads as no events).
std::vector<DaemonSecurityEvent> read_event_list(std::string_view text);

// "high", "medium" or "low".
std::string_view threat_level(EventKind kind);
// Whether get_threats keeps an event.
bool is_threat(const DaemonSecurityEvent& e);

Event to_ui_event(DaemonSecurityEvent e);
Threat to_ui_threat(DaemonSecurityEvent e);

json::Value event_value(const Event& e);
json::Value threat_value(const Threat& t);

// GET /api/v1/events?limit=N[&kind=K]; every failure gives an empty list.
std::vector<DaemonSecurityEvent> http_events(uint32_t limit, const std::optional<std::string>& kind);

}  // namespace hv::app::daemon

namespace hv::json {

template <>
struct Record<app::daemon::DaemonSecurityEvent> {
    using E = app::daemon::DaemonSecurityEvent;
    static constexpr std::string_view name = "DaemonSecurityEvent";
    static constexpr auto fields = std::make_tuple(
        field("id", &E::id), field("kind", &E::kind), field("pid", &E::pid), field("uid", &E::uid),
        field("process", &E::process), field("target", &E::target), field("allowed", &E::allowed),
        field("reason", &E::reason), field("timestamp", &E::timestamp), field("ppid", &E::ppid),
        field("parent_process", &E::parent_process), field("llm_context", &E::llm_context));
};

template <>
struct Record<app::daemon::Event> {
    using E = app::daemon::Event;
    static constexpr std::string_view name = "Event";
    static constexpr auto fields = std::make_tuple(
        field("id", &E::id), field("type", &E::type), field("skill_name", &E::skill_name),
        field("target", &E::target), field("allowed", &E::allowed), field("timestamp", &E::timestamp),
        field("reason", &E::reason), field("ppid", &E::ppid, SkipIfNone),
        field("parent_process", &E::parent_process, SkipIfNone), field("llm_context", &E::llm_context, SkipIfNone));
};

template <>
struct Record<app::daemon::Threat> {
    using T = app::daemon::Threat;
    static constexpr std::string_view name = "Threat";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("skill_name", &T::skill_name), field("file_path", &T::file_path),
        field("threat_level", &T::threat_level), field("findings", &T::findings),
        field("detected_at", &T::detected_at), field("resolved", &T::resolved));
};

}  // namespace hv::json
