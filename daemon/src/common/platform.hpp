#pragma once
// Facts of the machine the daemon runs on.
#include <string>

namespace hv::platform {

inline constexpr const char* kUnknownHost = "unknown";

// The machine's host name, with bytes that are not UTF-8 replaced by U+FFFD; "unknown" when it
// cannot be read.
std::string hostname();

}  // namespace hv::platform
