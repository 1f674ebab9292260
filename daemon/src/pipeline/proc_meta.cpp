#include "pipeline/proc_meta.hpp"

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::pipeline {

namespace {

// stat is a few hundred bytes and status a few KiB; the caps only guard against a strange /proc.
constexpr size_t kStatReadCap = 4096;
constexpr size_t kStatusReadCap = 64 * 1024;

struct ProcMetaCache {
    std::mutex mu;
    std::unordered_map<uint32_t, ProcMetaEntry> entries;
    // Each insert's pid and time, oldest first; one whose entry was fetched again since is stale.
    std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> order;
};

ProcMetaCache& proc_meta_cache() {
    static ProcMetaCache cache;
    return cache;
}

std::string_view trim_ws(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

int64_t whole_secs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_ppid(std::string_view status) {
    constexpr std::string_view kPrefix = "PPid:";
    while (!status.empty()) {
        const auto nl = status.find('\n');
        std::string_view line = status.substr(0, nl);
        status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
        if (!line.starts_with(kPrefix)) continue;
        if (auto v = parse_u32(trim_ws(line.substr(kPrefix.size())))) return v;
    }
    return std::nullopt;
}

std::optional<uint32_t> parent_pid_of(uint32_t pid) {
    auto status = procfs::read_file(procfs::proc_path(pid, "status"), kStatusReadCap);
    if (!status) return std::nullopt;
    return parse_ppid(*status);
}

ProcMetaEntry proc_meta(uint32_t pid) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto& cache = proc_meta_cache();
    {
        std::lock_guard lock(cache.mu);
        auto it = cache.entries.find(pid);
        if (it != cache.entries.end() && whole_secs(it->second.fetched_at, t0) <= kProcMetaReuseSecs) return it->second;
    }
    ProcMetaEntry fresh;
    // "pid (comm) state ppid ...": the name runs to the last ')', and may hold blanks and parentheses.
    // One read: a flood of new pids costs each event one open, a gone process's one failed open.
    if (auto stat = procfs::read_file(procfs::proc_path(pid, "stat"), kStatReadCap)) {
        const std::string_view text = *stat;
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
            fresh.comm = utf8::sanitize(trim_ws(text.substr(open + 1, close - open - 1)));
            // Fields 3 and 4 follow the name: the state, then the parent pid.
            std::string_view rest = trim_ws(text.substr(close + 1));
            const auto state_end = rest.find(' ');
            if (state_end != std::string_view::npos) {
                rest = trim_ws(rest.substr(state_end + 1));
                fresh.ppid = parse_u32(rest.substr(0, rest.find(' ')));
            }
            fresh.start_time = procfs::parse_start_time(text);
        }
    }
    fresh.fetched_at = Clock::now();
    std::lock_guard lock(cache.mu);
    cache.entries.insert_or_assign(pid, fresh);
    cache.order.emplace_back(pid, fresh.fetched_at);
    // Above the bound the entries fetched longest ago go: a flood of new pids costs each insert
    // a constant, not a scan of the cache. The order list is bounded the same way.
    while (cache.entries.size() > kProcMetaPruneAbove || cache.order.size() > 2 * kProcMetaPruneAbove) {
        const auto [old_pid, at] = cache.order.front();
        cache.order.pop_front();
        auto it = cache.entries.find(old_pid);
        if (it != cache.entries.end() && it->second.fetched_at == at) cache.entries.erase(it);
    }
    return fresh;
}

size_t proc_meta_cache_size() {
    auto& cache = proc_meta_cache();
    std::lock_guard lock(cache.mu);
    return cache.entries.size();
}

void clear_proc_meta_cache() {
    auto& cache = proc_meta_cache();
    std::lock_guard lock(cache.mu);
    cache.entries.clear();
    cache.order.clear();
}

}  // namespace hv::pipeline
