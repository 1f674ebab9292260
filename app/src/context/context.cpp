#include "context/context.hpp"

#include <charconv>
#include <stdexcept>

#include "context/permissions.hpp"

namespace hv::app {

namespace {

constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kIconPaths[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};

std::optional<unsigned> semver_number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// An http(s) URL with a host and port, ending in "/".
bool plain_dev_url(std::string_view u) {
    constexpr std::string_view scheme = "http://";
    if (!u.starts_with(scheme) || !u.ends_with('/')) return false;
    std::string_view hostport = u.substr(scheme.size(), u.size() - scheme.size() - 1);
    auto colon = hostport.rfind(':');
    return colon != std::string_view::npos && colon > 0 && semver_number(hostport.substr(colon + 1)).has_value();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto a = semver_number(text.substr(0, d1));
    auto b = semver_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto c = semver_number(text.substr(d2 + 1));
    if (!a || !b || !c) return std::nullopt;
    return SemVer{*a, *b, *c};
}

HvAppContext::HvAppContext() {
    auto v = parse_semver(kVersion);
    if (!v) throw std::runtime_error("application version is not a semantic version");
    if (!plain_dev_url(kDevUrl)) throw std::runtime_error("development URL is malformed");
    identity_ = {"Halvorin Security", *v, std::string(kVersion), "halvorin-app", "com.halvorin.security"};
    dev_url_ = kDevUrl;
}

WindowSettings HvAppContext::main_window() const {
    WindowSettings w;
    w.label = "main";
    w.title = "Halvorin Security";
    w.entry = "index.html";
    w.width = 1200;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 600;
    return w;
}

std::optional<Asset> HvAppContext::asset(std::string_view path) const {
    std::string key = path.empty() ? "/index.html" : path.front() == '/' ? std::string(path) : "/" + std::string(path);
    std::lock_guard lock(mu_);
    auto it = decoded_.find(key);
    if (it == decoded_.end()) {
        auto found = assets::lookup_asset(assets::bundled_assets(), path);
        if (!found) return std::nullopt;
        // Requests outside the table all answer the page document: keep one copy of each entry
        // and remember only the request paths that name an entry, so memory stays bounded.
        std::string entry(found->path);
        auto e = decoded_.find(entry);
        if (e == decoded_.end()) e = decoded_.emplace(entry, std::make_unique<assets::FoundAsset>(std::move(*found))).first;
        it = e;
    }
    const assets::FoundAsset& f = *it->second;
    return Asset{std::string(f.mime), std::span<const unsigned char>(f.bytes)};
}

bool HvAppContext::permitted(std::string_view operation) const {
    // The shell serves only the embedded pages to the one window it creates.
    return permission_check(permissions::shell_operation(operation), "main", permissions::kAppOrigin);
}

bool HvAppContext::permission_check(std::string_view operation, std::string_view label,
                                    std::string_view origin) const {
    return permissions::check(operation, label, origin);
}

std::span<const unsigned char> HvAppContext::tray_icon_png() const { return assets::tray_icon_png(); }

std::span<const unsigned char> HvAppContext::window_icon_rgba() const { return assets::window_icon_rgba(); }

std::string HvAppContext::development_url() const {
#ifdef HV_DEVELOPMENT_BUILD
    return dev_url_;
#else
    return {};
#endif
}

std::span<const std::string_view> HvAppContext::icon_paths() { return kIconPaths; }

std::unique_ptr<AppContext> make_app_context() { return std::make_unique<HvAppContext>(); }

}  // namespace hv::app
