#pragma once
// The three provider APIs the gateway forwards to, and the choice of one per request.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/vendor.hpp"

namespace hv::gateway::providers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ProviderInfo {
    std::string_view name;         // in logs, events and targets
    std::string_view base_url;     // "https://<host>", no path, no trailing "/"
    std::string_view auth_header;  // where that provider's clients send their key (never read here)
    config::vendor::Provider id;
};

// The prefix every Anthropic secret key begins with.
inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";

inline constexpr std::array<ProviderInfo, 3> PROVIDERS = {{
    {"openai", config::vendor::kOpenAiOrigin, "authorization", config::vendor::Provider::OpenAi},
    {"google", config::vendor::kGoogleOrigin, "x-goog-api-key", config::vendor::Provider::Google},
    {"anthropic", config::vendor::kAnthropicOrigin, "x-api-key", config::vendor::Provider::Anthropic},
}};

// The provider of a request: "x-target-provider", then the path and the key headers; always one
// of PROVIDERS. Header names are matched without regard to case; a header's first value counts.
const ProviderInfo& detect_provider(std::string_view path, const Headers& headers);

// Where requests for `p` go: its base URL, or the test override of the address seam.
std::string upstream_base_url(const ProviderInfo& p);

// The first value of a header (names compared without regard to ASCII case), or nullptr.
const std::string* first_header(const Headers& headers, std::string_view name);

// True when every byte is a tab or visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view value);

}  // namespace hv::gateway::providers
