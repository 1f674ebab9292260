#include "builtin_context.hpp"

#include "shell/embedded.hpp"

namespace hv::app::embedded {
extern const File builtin[];
}

namespace hv::app {

namespace {

class BuiltinContext final : public AppContext {
public:
    std::string app_id() const override { return "com.halvorin.security"; }
    WindowSettings main_window() const override {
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
    std::optional<Asset> asset(std::string_view path) const override {
        const embedded::File* f = embedded::find(embedded::builtin, path);
        if (!f || path == "tray-icon.png") return std::nullopt;
        return Asset{std::string(embedded::mime_for(path)), f->bytes};
    }
    bool permitted(std::string_view op) const override { return op == "listen" || op == "unlisten" || op == "open"; }
    std::span<const unsigned char> tray_icon_png() const override {
        return embedded::find(embedded::builtin, "tray-icon.png")->bytes;
    }
};

}  // namespace

std::unique_ptr<AppContext> make_builtin_context() { return std::make_unique<BuiltinContext>(); }

}  // namespace hv::app
