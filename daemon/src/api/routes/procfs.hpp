#pragma once
// Small readers of /proc/<pid>/... (through the system path seam, so tests can point them at a
// fake tree). Every reader answers none when the file cannot be read; none of them logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::api::procfs {

// "<proc>/<pid>/<leaf>" ("<proc>/self/<leaf>" for pid 0 is not offered: use self_file).
std::string pid_file(uint32_t pid, std::string_view leaf);
std::string self_file(std::string_view leaf);

// The whole file (bounded to 1 MiB), or none.
std::optional<std::string> read_file(const std::string& path);
// The target of a symbolic link, raw bytes, or none.
std::optional<std::string> read_link(const std::string& path);

// The start time of a process: field 22 of /proc/<pid>/stat (clock ticks since boot). Together
// with the pid it names one process for the life of the system.
std::optional<uint64_t> start_time(uint32_t pid);
// Parses the content of a stat file (the command name may hold blanks and parentheses).
std::optional<uint64_t> parse_start_time(std::string_view stat);

// The mount namespace of a process ("mnt:[4026531841]"), and the daemon's own.
std::optional<std::string> mount_namespace(uint32_t pid);
std::optional<std::string> own_mount_namespace();

// An unsigned 32-bit decimal: an optional leading "+", then digits, no overflow.
std::optional<uint32_t> parse_u32(std::string_view s);

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// The first word of a text split at Unicode white space; none when it holds no word.
std::optional<std::string_view> first_word(std::string_view s);

}  // namespace hv::api::procfs
