#pragma once
// Cached /proc facts of a process (its comm, parent pid and start time), shared by the kernel-event
// loop and the exfiltration task, all from one read of /proc/<pid>/stat. Facts are reused for less
// than 5 s; a process that could not be read is cached the same way, with every fact absent. The
// cache lock is never held during a /proc read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::pipeline {

struct ProcMetaEntry {
    std::optional<std::string> comm;       // the name in parentheses, surrounding white space removed
    std::optional<uint32_t> ppid;          // field 4
    std::optional<uint64_t> start_time;    // field 22 (see procfs::start_time)
    std::chrono::steady_clock::time_point fetched_at{};
};

// Entries at most this many whole seconds old are reused.
inline constexpr int64_t kProcMetaReuseSecs = 4;
// The cache holds at most this many entries: an insert beyond drops the oldest.
inline constexpr size_t kProcMetaPruneAbove = 4096;

ProcMetaEntry proc_meta(uint32_t pid);
// The parent pid straight from /proc/<pid>/status, without the cache.
std::optional<uint32_t> parent_pid_of(uint32_t pid);

// The value of the first "PPid:" line of a status text that parses as an unsigned 32-bit
// decimal (a leading "+" accepted).
std::optional<uint32_t> parse_ppid(std::string_view status);
// An unsigned 32-bit decimal, a leading "+" accepted; nothing else around it.
std::optional<uint32_t> parse_u32(std::string_view text);


// Number of cached entries (tests and benchmarks).
size_t proc_meta_cache_size();
// Empties the cache (tests and benchmarks).
void clear_proc_meta_cache();

}  // namespace hv::pipeline
