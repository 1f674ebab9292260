#include "config/vendor.hpp"

#include <charconv>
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

namespace {

std::vector<std::string> vendor_env_list(const char* env) {
    std::vector<std::string> out;
    const char* v = std::getenv(env);
    if (!v) return out;
    std::string_view rest(v);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

std::vector<std::uint16_t> proxy_extra_ports() {
    std::vector<std::uint16_t> out;
    for (const std::string& item : vendor_env_list(kProxyPortsEnv)) {
        std::uint16_t port = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
        if (ec == std::errc{} && p == item.data() + item.size() && port != 0) out.push_back(port);
    }
    return out;
}

std::vector<std::string> proxy_loopback_hosts() {
    std::vector<std::string> out = vendor_env_list(kProxyLoopbackHostsEnv);
    for (std::string& h : out)
        for (char& c : h)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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
