#pragma once
// The product's own remote endpoints and the fixed third-party services the daemon talks to.
// Every built-in remote address is made here, so tests can point it at a loopback server:
//
//   HALVORIN_VENDOR_URL    replaces "https://api.halvorin.io" (e.g. "https://127.0.0.1:8443")
//   HALVORIN_SENTINEL_URL  replaces "https://{workspace}.ods.opinsights.azure.com"; "{workspace}"
//                          in it is replaced by the workspace id
//   HALVORIN_OPENAI_URL, HALVORIN_ANTHROPIC_URL, HALVORIN_GOOGLE_URL
//                          replace the language-model provider origins (the gateway's upstreams; Google's is also
//                          the cloud judge's Gemini API)
//   HALVORIN_GATEWAY_ADDR  replaces the gateway's listen address "127.0.0.1:7710" (the gateway
//                          takes only a loopback address)
//   HALVORIN_OLLAMA_URL    replaces "http://127.0.0.1:11434" (the local model server)
//   HALVORIN_OSV_URL       replaces "https://api.osv.dev" (the OSV vulnerability database)
//
// or in-process through the setters below, which win over the environment.
#include <optional>
#include <string>
#include <string_view>

namespace hv::config::vendor {

inline constexpr std::string_view kHost = "api.halvorin.io";
inline constexpr std::string_view kSentinelBase = "https://{workspace}.ods.opinsights.azure.com";

inline constexpr const char* kVendorUrlEnv = "HALVORIN_VENDOR_URL";
inline constexpr const char* kSentinelUrlEnv = "HALVORIN_SENTINEL_URL";
inline constexpr std::string_view kOllamaOrigin = "http://127.0.0.1:11434";
inline constexpr const char* kOllamaUrlEnv = "HALVORIN_OLLAMA_URL";

// "https://<host>", or the override, without a trailing "/".
std::string base_url();
// The base followed by `path`, which begins with "/".
std::string url(std::string_view path);

inline std::string pattern_feed_url() { return url("/v1/patterns.json"); }
inline std::string update_manifest_url() { return url("/v1/manifest.json"); }
inline std::string crash_report_url() { return url("/v1/crash"); }
inline std::string prompt_scan_url() { return url("/v1/model-armor/scan"); }

// The Azure Log Analytics data-collector base of one workspace, without a trailing "/".
std::string sentinel_base_url(std::string_view workspace_id);

// The language-model provider origins ("https://<host>", no path, no trailing "/").
inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";
inline constexpr std::string_view kAnthropicOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kGoogleOrigin = "https://generativelanguage.googleapis.com";
inline constexpr const char* kOpenAiUrlEnv = "HALVORIN_OPENAI_URL";
inline constexpr const char* kAnthropicUrlEnv = "HALVORIN_ANTHROPIC_URL";
inline constexpr const char* kGoogleUrlEnv = "HALVORIN_GOOGLE_URL";

enum class Provider { OpenAi, Anthropic, Google };
// The origin of a provider, or its override.
std::string provider_origin(Provider provider);

// The language-model gateway's listen address.
inline constexpr std::string_view kGatewayAddr = "127.0.0.1:7710";
inline constexpr const char* kGatewayAddrEnv = "HALVORIN_GATEWAY_ADDR";
std::string gateway_addr();
// The local model server's origin, without a trailing "/" (the Gemini API is
// provider_origin(Provider::Google)).
std::string ollama_origin();

// The public OSV vulnerability database's origin, without a trailing "/", and its query endpoint.
inline constexpr std::string_view kOsvOrigin = "https://api.osv.dev";
inline constexpr const char* kOsvUrlEnv = "HALVORIN_OSV_URL";
std::string osv_origin();
inline std::string osv_query_url() { return osv_origin() + "/v1/query"; }

// In-process overrides (none: back to the environment, then the built-in address).
void set_base_url_override(std::optional<std::string> base);
void set_sentinel_url_override(std::optional<std::string> base);
void set_provider_origin_override(Provider provider, std::optional<std::string> origin);
void set_gateway_addr_override(std::optional<std::string> addr);
void set_ollama_origin_override(std::optional<std::string> origin);
void set_osv_origin_override(std::optional<std::string> origin);

}  // namespace hv::config::vendor
