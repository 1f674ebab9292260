#pragma once
// `hv run`: starts one agent with its traffic pointed at the inspection proxy and trusting the
// daemon's CA, by replacing the tool's process with it.
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hv::cli {

// Returns only with an error; without a usable CA certificate it ends the process with status 1.
Result<void> cmd_run(const std::vector<std::string>& command);

}  // namespace hv::cli
