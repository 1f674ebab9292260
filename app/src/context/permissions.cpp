#include "context/permissions.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace hv::app::permissions {

namespace {

using Op = std::string_view;

// Default sets first, then the operations that need an explicit grant.
constexpr Op kApp[] = {
    "app:version", "app:name", "app:shell_version", "app:identifier", "app:bundle_type",
    "app:register_listener", "app:remove_listener",
    // not granted by default
    "app:show", "app:hide", "app:default_window_icon", "app:set_app_theme", "app:set_dock_visibility",
    "app:fetch_data_store_identifiers", "app:remove_data_store",
};
constexpr Op kEvent[] = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
constexpr Op kImage[] = {"image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size"};
constexpr Op kMenu[] = {
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at",
    "menu:items", "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu",
    "menu:set_as_window_menu", "menu:text", "menu:set_text", "menu:is_enabled", "menu:set_enabled",
    "menu:set_accelerator", "menu:set_as_windows_menu_for_nsapp", "menu:set_as_help_menu_for_nsapp",
    "menu:is_checked", "menu:set_checked", "menu:set_icon",
};
constexpr Op kPath[] = {"path:resolve_directory", "path:resolve", "path:normalize", "path:join",
                        "path:dirname", "path:extname", "path:basename", "path:is_absolute"};
constexpr Op kResources[] = {"resources:close"};
constexpr Op kTray[] = {
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
    "tray:set_show_menu_on_left_click",
};
constexpr Op kWebview[] = {
    "webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
    "webview:internal_toggle_devtools",
    // not granted by default
    "webview:create_webview", "webview:create_webview_window", "webview:webview_close",
    "webview:set_webview_size", "webview:set_webview_position", "webview:set_webview_focus",
    "webview:set_webview_zoom", "webview:set_webview_background_color", "webview:webview_hide",
    "webview:webview_show", "webview:print", "webview:reparent", "webview:clear_all_browsing_data",
    "webview:set_webview_auto_resize",
};
constexpr Op kWindow[] = {
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized",
    "window:is_maximized", "window:is_focused", "window:is_decorated", "window:is_resizable",
    "window:is_maximizable", "window:is_minimizable", "window:is_closable", "window:is_visible",
    "window:is_enabled", "window:is_always_on_top", "window:title", "window:current_monitor",
    "window:primary_monitor", "window:monitor_from_point", "window:available_monitors",
    "window:cursor_position", "window:theme", "window:internal_toggle_maximize",
    // not granted by default: everything that changes the window
    "window:create", "window:center", "window:request_user_attention", "window:set_enabled",
    "window:set_resizable", "window:set_maximizable", "window:set_minimizable", "window:set_closable",
    "window:set_title", "window:maximize", "window:unmaximize", "window:minimize", "window:unminimize",
    "window:show", "window:hide", "window:close", "window:destroy", "window:set_decorations",
    "window:set_shadow", "window:set_effects", "window:set_always_on_top", "window:set_always_on_bottom",
    "window:set_visible_on_all_workspaces", "window:set_content_protected", "window:set_size",
    "window:set_min_size", "window:set_max_size", "window:set_size_constraints", "window:set_position",
    "window:set_fullscreen", "window:set_simple_fullscreen", "window:set_focus", "window:set_focusable",
    "window:set_skip_taskbar", "window:set_cursor_grab", "window:set_cursor_visible",
    "window:set_cursor_icon", "window:set_cursor_position", "window:set_ignore_cursor_events",
    "window:start_dragging", "window:start_resize_dragging", "window:set_progress_bar",
    "window:set_badge_count", "window:set_overlay_icon", "window:set_badge_label", "window:set_icon",
    "window:set_title_bar_style", "window:set_theme", "window:toggle_maximize",
    "window:set_background_color",
};
constexpr Op kOpener[] = {"opener:open", "opener:execute", "opener:spawn", "opener:stdin_write", "opener:kill"};

constexpr Family kFamilies[] = {
    {"app", kApp, 7},       {"event", kEvent, 4},     {"image", kImage, 5},
    {"menu", kMenu, 22},    {"path", kPath, 8},       {"resources", kResources, 1},
    {"tray", kTray, 11},    {"webview", kWebview, 4}, {"window", kWindow, 26},
    {"opener", kOpener, 1},
};
// The capability of window "main" grants the umbrella default set of the nine shell families; the
// plug-in's default set is not part of it.
constexpr std::size_t kShellFamilies = 9;

const std::vector<std::string_view>& resolved() {
    static const std::vector<std::string_view> table = [] {
        std::vector<std::string_view> ops;
        for (std::size_t f = 0; f < kShellFamilies; ++f)
            for (std::size_t i = 0; i < kFamilies[f].default_count; ++i) ops.push_back(kFamilies[f].operations[i]);
        std::sort(ops.begin(), ops.end());
        ops.erase(std::unique(ops.begin(), ops.end()), ops.end());
        return ops;
    }();
    return table;
}

}  // namespace

std::span<const Family> families() { return kFamilies; }

std::span<const std::string_view> granted_operations() { return resolved(); }

bool check(std::string_view operation, std::string_view window_label, std::string_view origin) {
    if (window_label != kWindowPattern) return false;
    if (origin != kAppOrigin && origin != kDevOrigin) return false;
    return std::binary_search(resolved().begin(), resolved().end(), operation);
}

std::string_view shell_operation(std::string_view short_name) {
    if (short_name == "listen") return "event:listen";
    if (short_name == "unlisten") return "event:unlisten";
    if (short_name == "open") return "opener:open";
    return short_name;
}

}  // namespace hv::app::permissions
