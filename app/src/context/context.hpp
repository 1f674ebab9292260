#pragma once
// The application context of halvorin-app: identity, the one window, the embedded front end, the
// window icon and the page's permissions, all constant data compiled into the program.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/asset_table.hpp"
#include "shell/context.hpp"

namespace hv::app {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    auto operator<=>(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH" with plain decimal numbers (no leading zeros, no pre-release part).
std::optional<SemVer> parse_semver(std::string_view text);

struct Identity {
    std::string product_name;  // also the package information's name
    SemVer version;
    std::string version_text;
    std::string package_name;
    std::string identifier;  // reverse-domain
};

class HvAppContext final : public AppContext {
public:
    // Throws on a fault in the constant data (version, development URL).
    HvAppContext();

    std::string app_id() const override { return identity_.identifier; }
    WindowSettings main_window() const override;
    // Bytes stay valid for the context's lifetime (each file is decoded once, on first request).
    std::optional<Asset> asset(std::string_view path) const override;
    // The shell's own window and page ask by short name ("listen", "unlisten", "open").
    bool permitted(std::string_view operation) const override;
    std::span<const unsigned char> tray_icon_png() const override;
    std::span<const unsigned char> window_icon_rgba() const override;
    // dev_url() in a development build (the CMake Debug type), else empty.
    std::string development_url() const override;

    const Identity& identity() const { return identity_; }
    // The development server, in a development build the window's source.
    std::string_view dev_url() const { return dev_url_; }
    // The front end's build output, relative to app/.
    static constexpr std::string_view kFrontendDist = "../ui/dist";
    // The packaging icons, relative to app/, in order.
    static std::span<const std::string_view> icon_paths();
    // The full check: operation, calling window's label, page origin.
    bool permission_check(std::string_view operation, std::string_view label, std::string_view origin) const;

private:
    Identity identity_;
    std::string dev_url_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, std::unique_ptr<const assets::FoundAsset>> decoded_;
};

// Built once at start-up.
std::unique_ptr<AppContext> make_app_context();

}  // namespace hv::app
