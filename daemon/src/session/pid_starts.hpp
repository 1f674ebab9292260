#pragma once
// Start times of the processes registered with sessions, taken when each pid was registered:
// together with the pid a start time names one process, so a pid that another program took over
// later is told apart from the session's own. Kept in memory for the daemon's life; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace hv::session {

class SessionStore;

// Registers the pid with the session and records the process's start time.
Result<void> register_session_pid(SessionStore& store, std::string_view session_id, uint32_t pid);
void record_pid_start(std::string_view session_id, uint32_t pid, uint64_t start_time);
std::optional<uint64_t> recorded_pid_start(std::string_view session_id, uint32_t pid);

}  // namespace hv::session
