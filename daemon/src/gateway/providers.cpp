#include "gateway/providers.hpp"

#include "common/utf8.hpp"

namespace hv::gateway::providers {
namespace {

const ProviderInfo& by_name(std::string_view name) {
    for (const auto& p : PROVIDERS)
        if (p.name == name) return p;
    return PROVIDERS[0];
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

const std::string* first_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (utf8::equals_ascii_lower(k, name)) return &v;
    return nullptr;
}

bool is_visible_ascii(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

const ProviderInfo& detect_provider(std::string_view path, const Headers& headers) {
    if (const std::string* target = first_header(headers, "x-target-provider"); target && is_visible_ascii(*target)) {
        const std::string v = lower_ascii(*target);
        if (v == "google" || v == "gemini") return by_name("google");
        if (v == "openai") return by_name("openai");
        if (v == "anthropic") return by_name("anthropic");
    }
    if (path.starts_with("/v1/messages")) return by_name("anthropic");
    if (const std::string* key = first_header(headers, "x-api-key");
        key && !key->empty() && is_visible_ascii(*key) && key->starts_with(kAnthropicKeyPrefix))
        return by_name("anthropic");
    if (path.find("generateContent") != std::string_view::npos ||
        path.find("streamGenerateContent") != std::string_view::npos)
        return by_name("google");
    if (first_header(headers, "x-goog-api-key")) return by_name("google");
    return by_name("openai");
}

std::string upstream_base_url(const ProviderInfo& p) { return config::vendor::provider_origin(p.id); }

}  // namespace hv::gateway::providers
