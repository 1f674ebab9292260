#pragma once
// The health, status, crash-report and cloud-sync routes (the route table is in api/routes.cpp).
#include "api/routes/handlers.hpp"

namespace hv::api::routes {

inline constexpr std::string_view kCrashOptedIn = "Crash reporting opted in via API";
inline constexpr std::string_view kCrashOptedOut = "Crash reporting opted out via API";
inline constexpr std::string_view kCloudSyncNotConfigured = "Cloud sync not configured";

// Health and status
Reply health(const ApiState& state, Request& req);
Reply health_components(const ApiState& state, Request& req);
Reply health_detailed(const ApiState& state, Request& req);
Reply get_status(const ApiState& state, Request& req);

// Crash reports and cloud sync
Reply get_crash_reports(const ApiState& state, Request& req);
Reply toggle_crash_reporting(const ApiState& state, Request& req);
Reply get_cloud_sync_status(const ApiState& state, Request& req);

}  // namespace hv::api::routes
