#include "session/pid_starts.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/procfs.hpp"
#include "session/store.hpp"

namespace hv::session {
namespace {

struct StartTable {
    std::mutex mu;
    std::map<std::pair<std::string, uint32_t>, uint64_t, std::less<>> starts;
};

StartTable& pid_starts() {
    static StartTable p;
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

void register_session_pid_grouped(SessionStore& store, std::string_view session_id, uint32_t pid) {
    register_session_pid_grouped(store, session_id, pid, procfs::start_time(pid));
}

void register_session_pid_grouped(SessionStore& store, std::string_view session_id, uint32_t pid,
                                  std::optional<uint64_t> start_before) {
    store.register_pid_grouped(session_id, pid);
    if (start_before && procfs::start_time(pid) == start_before) record_pid_start(session_id, pid, *start_before);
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

PidStarts recorded_pid_starts(std::string_view session_id) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    PidStarts out;
    const std::string id(session_id);
    for (auto it = p.starts.lower_bound(std::pair<std::string, uint32_t>(id, 0));
         it != p.starts.end() && it->first.first == id; ++it)
        out.emplace(it->first.second, it->second);
    return out;
}

void forget_pid_starts(std::string_view session_id) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    const std::string id(session_id);
    auto first = p.starts.lower_bound(std::pair<std::string, uint32_t>(id, 0));
    auto last = first;
    while (last != p.starts.end() && last->first.first == id) ++last;
    p.starts.erase(first, last);
}

void forget_pid_starts(std::string_view session_id, std::span<const uint32_t> pids) {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    const std::string id(session_id);
    for (uint32_t pid : pids) p.starts.erase(std::pair<std::string, uint32_t>(id, pid));
}

size_t pid_start_count() {
    auto& p = pid_starts();
    std::lock_guard lock(p.mu);
    return p.starts.size();
}

}  // namespace hv::session
