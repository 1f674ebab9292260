#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus (image as pixels, the
// tooltip, no menu), registered with the StatusNotifierWatcher whenever one is present. Without
// a watcher there is simply no icon.
#include <gio/gio.h>

#include <functional>
#include <span>
#include <string>

namespace hv::app {

class Tray {
public:
    // `argb` holds width*height pixels, ARGB32 in network byte order. `on_click` runs on the
    // main thread for every click (any button).
    Tray(GDBusConnection* bus, std::string id, int width, int height, std::string argb, std::function<void()> on_click);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

private:
    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation* inv, gpointer self);
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                 gpointer self);
    static void on_name_acquired(GDBusConnection*, const char*, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);
    void try_register();

    GDBusConnection* bus_;
    std::string id_;
    std::string bus_name_;
    int width_;
    int height_;
    std::string argb_;
    std::function<void()> on_click_;
    guint object_ = 0;
    guint own_ = 0;
    guint watch_ = 0;
    bool name_owned_ = false;
    bool watcher_present_ = false;
};

// "Halvorin Security"
inline constexpr const char* kTrayTooltip = "Halvorin Security";

}  // namespace hv::app
