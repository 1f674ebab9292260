#pragma once
// The OSV query of one package install: POST {origin}/v1/query (config::vendor::osv_query_url(),
// "https://api.osv.dev" unless a test points it elsewhere) with a 10 s limit on the whole
// exchange, a client of its own (no connection kept between checks), and no retry.
//
// Process-wide, at most kMaxInFlight checks talk to the database at once and kMaxWaiting more
// wait for a turn; a check beyond that fails at once ("too many pending checks"), so a burst of
// installs cannot pile up connections or tasks without bound.
#include <chrono>
#include <cstddef>
#include <optional>

#include "common/async.hpp"
#include "scanner/osv/osv.hpp"

namespace hv::scanner::osv {

inline constexpr std::string_view kQueryFailed = "OSV: query failed";
inline constexpr std::string_view kNonSuccess = "OSV: non-success response";
inline constexpr std::string_view kParseFailed = "OSV: failed to parse response";
inline constexpr std::string_view kVulnerable = "OSV: VULNERABLE PACKAGE DETECTED";
inline constexpr std::string_view kClean = "OSV: package clean";
inline constexpr std::string_view kTooManyPending = "too many pending checks";

inline constexpr std::chrono::milliseconds kQueryTimeout{10'000};
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxInFlight = 8;
inline constexpr std::size_t kMaxWaiting = 1024;

// Queries the database for the package and logs the outcome (WARN with the vulnerabilities,
// DEBUG when clean, WARN with the reason on any failure). None when the query failed or its
// reply could not be read. Runs on the caller's executor; suspends only for its turn and for the
// exchange.
async::Task<std::optional<VulnCheckResult>> check_package(PackageInstall package);

}  // namespace hv::scanner::osv
