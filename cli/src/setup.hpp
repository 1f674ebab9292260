#pragma once
// `hv setup`: capture shims in place of every AI agent on the search path (`--all`), or one
// capture+sandbox shim in /usr/local/bin for a single agent.
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

struct DiscoveredAgent {
    std::string name;  // the file name
    std::string path;  // search-path directory joined with the name
    bool shim = false;  // an earlier capture shim whose ".real" entry exists
    bool safe = true;   // the path may be written into a shim (no control character, " $ ` \, valid UTF-8)
};

// The search path whose directories --all searches: SUDO_USER's login PATH (through runuser)
// when SUDO_USER is set and it prints one, else PATH.
std::string agent_search_path();

// Every agent executable on the search path, first directory winning, sorted by name bytes.
std::vector<DiscoveredAgent> discover_all_agents();

// True when the file's text, read up to the first byte that is not UTF-8, holds the shim marker.
bool is_capture_shim(const std::string& path);

// Puts a capture shim at the agent's path, keeping the agent as "{path}.real"; the shim's path.
Result<std::string> install_capture_shim(const DiscoveredAgent& agent);

Result<void> cmd_setup_all(Printer& out, Printer& err);
Result<void> cmd_setup_linux(const std::optional<std::string>& binary, const std::optional<std::string>& name,
                             Printer& out);
Result<void> cmd_setup(const std::optional<std::string>& binary, const std::optional<std::string>& name, bool all,
                       Printer& out, Printer& err);

}  // namespace hv::cli
