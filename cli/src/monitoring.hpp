#pragma once
// The read-only monitoring commands: status, events (and the live stream), threats, diffs, nhi,
// shadow-ai, scan skills and session-events. Each reads its reply leniently, so a reply of an
// unexpected shape never fails a command; the layouts are pure functions of the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

// One event on one line.
std::string render_event(const Json& event);
// The two heading lines of an event table.
std::string event_table_heading();
std::string render_status(const Json& status);
// The `events` listing of a get_events reply.
std::string render_events(const Json& reply);
std::string render_threats(const Json& threats);
std::string render_diffs(const Json& diffs);
std::string render_nhi(const Json& nhi);
std::string render_shadow_ai(const Json& report);
// Everything after the "Scanning AI agent skill surfaces…" line.
std::string render_skill_scan(const Json& result);
std::string render_session_events(std::string_view id, const Json& reply);

Result<void> cmd_status(const std::string& api, const std::string& socket, Printer& out);
Result<void> cmd_events(const std::string& socket, uint64_t limit, bool follow, Printer& out, Printer& err);
// Prints the daemon's broadcast events and threats until the stream ends (or, with a maximum,
// until that many events have been printed).
Result<void> subscribe_stream(const std::string& socket, std::optional<uint64_t> max_events, Printer& out,
                              Printer& err);
Result<void> cmd_threats(const std::string& api, Printer& out);
Result<void> cmd_diffs(const std::string& api, Printer& out);
Result<void> cmd_nhi(const std::string& api, Printer& out);
Result<void> cmd_shadow_ai(const std::string& api, Printer& out);
Result<void> cmd_scan_skills(const std::string& api, Printer& out);
Result<void> cmd_session_events(const std::string& api, const std::string& id, Printer& out);

}  // namespace hv::cli
