#pragma once
// Where the local socket is bound.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::daemon {

inline constexpr std::string_view kRootSocketPath = "/var/run/halvorin/daemon.sock";
inline constexpr std::string_view kNonRootSocketWarning = "Running as non-root — using dev socket path";

// The raw bytes of an environment variable, if set.
using GetEnv = std::function<std::optional<std::string>(const char* name)>;
GetEnv process_env();

// The per-user socket path: XDG_RUNTIME_DIR (when set and valid UTF-8, even when empty), else the
// temporary directory (TMPDIR when set, else /tmp), joined with "halvorin" and "daemon.sock".
// Creates nothing.
std::filesystem::path dev_sock(const GetEnv& env);
std::filesystem::path dev_sock();

// `[daemon] socket_path` verbatim when set; else the root path for effective uid 0; else
// dev_sock(), after logging WARN "Running as non-root — using dev socket path".
std::filesystem::path choose_socket_path(const std::optional<std::string>& configured, uid_t euid, const GetEnv& env);

}  // namespace hv::daemon
