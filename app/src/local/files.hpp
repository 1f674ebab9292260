#pragma once
// The small files the desktop backend keeps for the user (login record, device list): where they
// live, and reading and writing them without following links or blocking on odd file types.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app::local {

// The user's configuration directory: XDG_CONFIG_HOME when it is absolute, else the home
// directory (HOME when set and not empty, else the password database) and "/.config"; none when
// no home directory can be found.
std::optional<std::filesystem::path> config_dir();

// "No such file or directory (os error 2)".
std::string os_text(int errnum);

// The whole content of a regular file, opened without following a final link and without
// blocking (a FIFO or device is refused with EINVAL, a link with ELOOP). Fails with the errno,
// or EFBIG when the file holds more than `max_bytes`. With `follow_links` a final link is followed
// (for root-owned system files, where only root can place one).
std::expected<std::string, int> read_regular(const std::filesystem::path& path, size_t max_bytes,
                                             bool follow_links = false);

// Replaces the file with `bytes` through a new temporary file in the same directory and one
// rename: a link at `path` is replaced, never followed, and a reader sees the old or the new
// content whole. The new file gets mode 0666 less the umask. Fails with the errno.
std::expected<void, int> write_replace(const std::filesystem::path& path, std::string_view bytes);

// Creates the missing parent directories of `path` (mode 0777 less the umask); errors ignored.
void make_parents(const std::filesystem::path& path);

}  // namespace hv::app::local
