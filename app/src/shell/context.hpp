#pragma once
// What the shell needs of the application context: the window's settings, the bundle's files,
// the page's permissions and the tray image. No GTK type appears here.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::app {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    std::string entry;  // the bundle file the window opens, e.g. "index.html"
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct Asset {
    std::string mime;
    std::span<const unsigned char> bytes;
};

class AppContext {
public:
    virtual ~AppContext() = default;
    // The application identifier; the single-instance name on the session bus derives from it.
    virtual std::string app_id() const = 0;
    virtual WindowSettings main_window() const = 0;
    // A file of the bundle by its path below the root ("index.html", "assets/app.js").
    virtual std::optional<Asset> asset(std::string_view path) const = 0;
    // Whether the page may use a built-in operation: "listen", "unlisten" or "open".
    virtual bool permitted(std::string_view operation) const = 0;
    // The tray icon: a 32x32 PNG.
    virtual std::span<const unsigned char> tray_icon_png() const = 0;
    // The window's icon: 32x32 RGBA, rows top to bottom (4,096 bytes); empty for none.
    virtual std::span<const unsigned char> window_icon_rgba() const { return {}; }
    // In a development build, the server the window loads the front end from
    // ("http://host:port/"); empty for the embedded bundle.
    virtual std::string development_url() const { return {}; }
};

}  // namespace hv::app
