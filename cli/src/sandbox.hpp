#pragma once
// `hv sandbox`: runs one command in new mount and PID namespaces in which the files of the deny
// list are covered by an empty read-only file (directories by an empty read-only tmpfs), so the
// command reads nothing from them. Also the pieces that `hv setup` shares with it: the deny
// marker, the sandbox configuration and shell quoting.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::cli {

// The sandbox configuration (under the test root when one is set).
std::filesystem::path sandbox_config_path();
// The shared deny marker (under the test root when one is set).
std::filesystem::path deny_marker_path();

// The 15 entries hidden when the configuration names none.
const std::vector<std::string>& default_deny_list();
// The configuration file as `hv setup` writes it; `generated_by` is "hv setup --all" or "hv setup".
std::string sandbox_config_text(std::string_view generated_by);

// The deny entries of a configuration text: the quoted words on the lines after the line that
// starts with "deny_read" and holds "[" (entries on that line itself are not read) up to a line
// that is exactly "]". Empty when none.
std::vector<std::string> parse_deny_list(std::string_view text);
// The deny list of the configuration file, or the default list when the file cannot be read
// (missing, not a regular file, too large, not UTF-8) or names no entry.
std::vector<std::string> read_deny_list();

// Creates the shared deny marker when nothing stands at its path; an existing entry is left as
// it is.
Result<void> ensure_deny_marker();

// The word quoted for the POSIX shell: unchanged when it is empty or made only of Unicode letters,
// digits and - _ . / = @ : , ; otherwise in single quotes with each ' written as '\''.
std::string shell_escape(std::string_view word);

// Replaces the process by `unshare` running the sandbox script; returns only with an error.
Result<void> cmd_sandbox(const std::vector<std::string>& cmd);

}  // namespace hv::cli
