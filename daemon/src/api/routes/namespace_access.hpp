#pragma once
// JIT grants inside an agent's mount namespace: `nsenter` runs `umount` over a hidden path
// (grant) or bind-mounts the daemon's marker file over it again (revoke).
//
// The commands are argument vectors started without a shell. The path must be absolute and
// normalised (so it can never be read as an option) and is passed after "--". A pid that shares
// the daemon's own mount namespace, or whose start time no longer names the process the session
// registered, is skipped with a WARN line: nothing is mounted or unmounted for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/spawn.hpp"
#include "common/error.hpp"

namespace hv::api::routes {

inline constexpr std::string_view kDenyMarker = "/var/lib/halvorin/.deny-marker";

// The marker file: "/var/lib/halvorin/.deny-marker" for a root daemon, "halvorin/.deny-marker"
// in the temporary directory otherwise.
std::filesystem::path deny_marker_path();
// Makes sure the marker exists as an empty regular file of the daemon's user, mode 0444, in a
// directory that only that user may write, without following a symbolic link; creates it when
// missing. Answers its path.
Result<std::filesystem::path> ensure_deny_marker();
Result<std::filesystem::path> ensure_deny_marker_at(const std::filesystem::path& marker);

// Why a JIT path cannot be used ("the path is not absolute", ...), or none when it can.
std::optional<std::string> jit_path_problem(std::string_view path);

// nsenter --mount --target=<pid> -- umount -- <path>
std::vector<std::string> grant_command(uint32_t pid, std::string_view path);
// nsenter --mount --target=<pid> -- mount --bind -- <marker> <path>
std::vector<std::string> revoke_command(uint32_t pid, std::string_view path, std::string_view marker);

// One process whose namespace a grant or revocation changes, with the start time that names it
// (none: the pid is not checked against a start time).
struct NamespaceTarget {
    uint32_t pid = 0;
    std::string path;
    std::optional<uint64_t> start_time;
};

enum class NsOutcome { Done, Skipped, Failed };
struct NsResult {
    NsOutcome outcome = NsOutcome::Done;
    std::string error;  // when Failed
};

// Run the command for one target and log the outcome: INFO on success, WARN "Failed to grant
// namespace access" / "Failed to revoke namespace access" with `pid`, `path` and `err` on failure,
// a WARN line when the target is skipped.
NsResult grant_namespace_access(const NamespaceTarget& target, const CommandRunner& run);
NsResult revoke_namespace_access(const NamespaceTarget& target, const CommandRunner& run);

}  // namespace hv::api::routes
