#pragma once
// The log target that the capture start-up, library discovery and the consumer share, whichever
// file writes the line.
#include <string_view>

#include "common/log.hpp"

namespace hv::ssl_sniff::sniff_log {

inline constexpr std::string_view kTarget = "halvorin_daemon::ssl_sniff";

inline void debug(std::string_view m, log::Fields f = {}) { log::write(log::Level::Debug, m, f, kTarget); }
inline void info(std::string_view m, log::Fields f = {}) { log::write(log::Level::Info, m, f, kTarget); }
inline void warn(std::string_view m, log::Fields f = {}) { log::write(log::Level::Warn, m, f, kTarget); }

}  // namespace hv::ssl_sniff::sniff_log
