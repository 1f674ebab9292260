#pragma once
// Start times of the processes registered with sessions, taken when each pid was registered:
// together with the pid a start time names one process, so a pid that another program took over
// later is told apart from the session's own. Kept in memory until the session ends (the
// session-end hook forgets them) or the pid is pruned as dead; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace hv::session {

class SessionStore;

// Registers the pid with the session and records the process's start time.
Result<void> register_session_pid(SessionStore& store, std::string_view session_id, uint32_t pid);
// The same through SessionStore::register_pid_grouped (the kernel-event loop's and the capture's).
void register_session_pid_grouped(SessionStore& store, std::string_view session_id, uint32_t pid);
// The same with the start time the caller read before (none: the process could not be read, and
// no start time is recorded).
void register_session_pid_grouped(SessionStore& store, std::string_view session_id, uint32_t pid,
                                  std::optional<uint64_t> start_before);
void record_pid_start(std::string_view session_id, uint32_t pid, uint64_t start_time);
std::optional<uint64_t> recorded_pid_start(std::string_view session_id, uint32_t pid);

// Every start time recorded for the session, by pid: what a caller that ends the session reads
// before it does (ending it forgets them).
using PidStarts = std::unordered_map<uint32_t, uint64_t>;
PidStarts recorded_pid_starts(std::string_view session_id);
// Forgets the session's start times, or those of the given pids only.
void forget_pid_starts(std::string_view session_id);
void forget_pid_starts(std::string_view session_id, std::span<const uint32_t> pids);
// How many start times are kept, of every session (tests and diagnostics).
size_t pid_start_count();

}  // namespace hv::session
