#pragma once
// The egress ruleset of one contained session and the `nft` runs around it.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::containment {

// The hosts whose addresses a contained session may reach, resolved in this order.
inline constexpr std::array<std::string_view, 18> kAllowedHosts = {
    "api.anthropic.com",
    "api.openai.com",
    "openai.com",
    "cdn.openai.com",
    "files.oaiusercontent.com",
    "generativelanguage.googleapis.com",
    "cloudcode-pa.googleapis.com",
    "play.googleapis.com",
    "oauth2.googleapis.com",
    "www.googleapis.com",
    "api.github.com",
    "copilot-proxy.githubusercontent.com",
    "github.com",
    "api2.cursor.sh",
    "cursor.com",
    "registry.npmjs.org",
    "pypi.org",
    "files.pythonhosted.org",
};

// The control-group path as `nft` names it: relative to /sys/fs/cgroup (where nft looks it up),
// or the whole path when it lies elsewhere.
std::string nft_cgroup_path(const std::filesystem::path& cgroup_path);

// How deep the group lies below the cgroup2 root: the components of the path below `mount`
// (the components of nft_cgroup_path when it is not below `mount`).
unsigned cgroup_level(const std::filesystem::path& cgroup_path, const std::filesystem::path& mount);

// Sorts by bytes and drops repeats.
void sort_unique(std::vector<std::string>& addresses);

// The whole file loaded by `nft -f`. It first declares the table and both chains and flushes
// them, so loading it again (a second containment of the same id) replaces the rules instead of
// adding them twice; the whole file is one transaction.
std::string ruleset_text(std::string_view chain, std::string_view nft_path, unsigned level,
                         const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6);

struct ProgramOutput {
    bool exited = false;  // false: ended by a signal
    int code = 0;
    std::string out;  // bounded
    std::string err;  // bounded

    bool success() const { return exited && code == 0; }
};

// Runs the program (searched on PATH unless it holds a '/') with the arguments, without a shell,
// and collects its standard output and error. An error only when it cannot be started.
// Blocking.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args);

// A program's output decoded as UTF-8 (invalid bytes replaced) and trimmed of white space.
std::string output_text(std::string_view bytes);

}  // namespace hv::containment
