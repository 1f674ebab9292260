#pragma once
// Fatal start-up failures: the process stops with the message and the underlying error on
// standard error and exit status 101.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::daemon {

inline constexpr int kExitFatal = 101;

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a FatalError whose text is "<message>: <error>".
[[noreturn]] inline void fatal(std::string_view message, const Error& err) {
    throw FatalError(std::string(message) + ": " + err.to_string());
}

}  // namespace hv::daemon
