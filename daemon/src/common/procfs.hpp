#pragma once
// Bounded readers of small kernel files (/proc/<pid>/stat, status, cmdline, comm) and links
// (/proc/<pid>/exe). A process can make these large (a long command line) or change them while
// they are read, so every read stops at a byte cap; none of them logs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::procfs {

inline constexpr std::size_t kDefaultMaxRead = std::size_t{1} << 20;

// The file's bytes up to `max_bytes` (what lies past the cap is not read), or none when it cannot
// be opened or read. Opened O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK; reads retried on EINTR.
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes = kDefaultMaxRead);

// The target of a symbolic link, raw bytes, or none (also when it is `max_bytes` long or longer).
std::optional<std::string> read_link(const std::string& path, std::size_t max_bytes = kDefaultMaxRead);

// "/proc/<pid>/<leaf>", /proc through the path seam.
std::string proc_path(uint32_t pid, std::string_view leaf);

// The start time of a process: field 22 of /proc/<pid>/stat (clock ticks since boot), none for
// pid 0 or an unreadable file. Together with the pid it names one process for the life of the
// system.
std::optional<uint64_t> start_time(uint32_t pid);
// Parses the content of a stat file (the command name may hold blanks and parentheses).
std::optional<uint64_t> parse_start_time(std::string_view stat);

}  // namespace hv::procfs
