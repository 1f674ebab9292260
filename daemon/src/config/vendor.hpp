#pragma once
// The product's own remote endpoints. Every built-in vendor address is made from the one host below.
#include <string>
#include <string_view>

namespace hv::config::vendor {

inline constexpr std::string_view kHost = "api.halvorin.io";

// "https://<host><path>", path beginning with "/".
inline std::string url(std::string_view path) { return "https://" + std::string(kHost) + std::string(path); }

inline std::string pattern_feed_url() { return url("/v1/patterns.json"); }
inline std::string update_manifest_url() { return url("/v1/manifest.json"); }
inline std::string crash_report_url() { return url("/v1/crash"); }
inline std::string prompt_scan_url() { return url("/v1/model-armor/scan"); }

}  // namespace hv::config::vendor
