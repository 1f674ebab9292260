#include "config/vendor.hpp"

#include <cstdlib>
#include <mutex>

namespace hv::config::vendor {

namespace {

std::mutex g_mu;
std::optional<std::string> g_base;
std::optional<std::string> g_sentinel;
std::optional<std::string> g_providers[3];
std::optional<std::string> g_gateway_addr;
std::optional<std::string> g_ollama;
std::optional<std::string> g_osv;

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The in-process override, else a non-empty environment variable, else the built-in text.
std::string pick(const std::optional<std::string>& set, const char* env, std::string_view builtin) {
    {
        std::lock_guard lk(g_mu);
        if (set) return without_trailing_slashes(*set);
    }
    if (const char* v = std::getenv(env); v && *v) return without_trailing_slashes(v);
    return std::string(builtin);
}

}  // namespace

std::string base_url() { return pick(g_base, kVendorUrlEnv, "https://" + std::string(kHost)); }

std::string url(std::string_view path) { return base_url() + std::string(path); }

std::string sentinel_base_url(std::string_view workspace_id) {
    std::string out = pick(g_sentinel, kSentinelUrlEnv, kSentinelBase);
    static constexpr std::string_view kMark = "{workspace}";
    if (auto at = out.find(kMark); at != std::string::npos) out.replace(at, kMark.size(), workspace_id);
    return out;
}

std::string provider_origin(Provider provider) {
    switch (provider) {
        case Provider::OpenAi:
            return pick(g_providers[0], kOpenAiUrlEnv, kOpenAiOrigin);
        case Provider::Anthropic:
            return pick(g_providers[1], kAnthropicUrlEnv, kAnthropicOrigin);
        case Provider::Google:
            break;
    }
    return pick(g_providers[2], kGoogleUrlEnv, kGoogleOrigin);
}

std::string gateway_addr() { return pick(g_gateway_addr, kGatewayAddrEnv, kGatewayAddr); }

void set_provider_origin_override(Provider provider, std::optional<std::string> origin) {
    std::lock_guard lk(g_mu);
    g_providers[static_cast<int>(provider)] = std::move(origin);
}

void set_gateway_addr_override(std::optional<std::string> addr) {
    std::lock_guard lk(g_mu);
    g_gateway_addr = std::move(addr);
}

std::string ollama_origin() { return pick(g_ollama, kOllamaUrlEnv, kOllamaOrigin); }

void set_ollama_origin_override(std::optional<std::string> origin) {
    std::lock_guard lk(g_mu);
    g_ollama = std::move(origin);
}

std::string osv_origin() { return pick(g_osv, kOsvUrlEnv, kOsvOrigin); }

void set_osv_origin_override(std::optional<std::string> origin) {
    std::lock_guard lk(g_mu);
    g_osv = std::move(origin);
}

void set_base_url_override(std::optional<std::string> base) {
    std::lock_guard lk(g_mu);
    g_base = std::move(base);
}

void set_sentinel_url_override(std::optional<std::string> base) {
    std::lock_guard lk(g_mu);
    g_sentinel = std::move(base);
}

}  // namespace hv::config::vendor
