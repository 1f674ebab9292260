#include "session/pid_starts.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/procfs.hpp"
#include "session/store.hpp"

namespace hv::session {
namespace {

struct PidStarts {
    std::mutex mu;
    std::map<std::pair<std::string, uint32_t>, uint64_t, std::less<>> starts;
};

PidStarts& pid_starts() {
    static PidStarts p;
    return p;
}

}  // namespace

Result<void> register_session_pid(SessionStore& store, std::string_view session_id, uint32_t pid) {
    auto start = procfs::start_time(pid);
    auto r = store.register_pid(session_id, pid);
    if (!r) return r;
    // Only a start time read on both sides of the registration names the registered process.
    if (start && procfs::start_time(pid) == start) record_pid_start(session_id, pid, *start);
    return {};
}

void record_pid_start(std::string_view session_id, uint32_t pid, uint64_t start_time) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    // A later registration of the pid names the process that holds it now.
    p.starts.insert_or_assign({std::string(session_id), pid}, start_time);
}

std::optional<uint64_t> recorded_pid_start(std::string_view session_id, uint32_t pid) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    auto it = p.starts.find(std::pair<std::string, uint32_t>(std::string(session_id), pid));
    if (it == p.starts.end()) return std::nullopt;
    return it->second;
}

}  // namespace hv::session
