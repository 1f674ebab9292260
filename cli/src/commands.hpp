#pragma once
// Runs the one handler of a parsed command line.
#include "command_line.hpp"
#include "common/error.hpp"

namespace hv::cli {

// The daemon addresses every handler may use, resolved after parsing.
struct Target {
    std::string socket;
    std::string api;
};

Result<void> dispatch(const Commands& command, const Target& target);

}  // namespace hv::cli
