#include "shell/tray.hpp"

#include <unistd.h>

namespace hv::app {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GDBusNodeInfo* item_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    return info;
}

}  // namespace

Tray::Tray(GDBusConnection* bus, std::string id, int width, int height, std::string argb,
           std::function<void()> on_click)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      id_(std::move(id)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      width_(width),
      height_(height),
      argb_(std::move(argb)),
      on_click_(std::move(on_click)) {
    static const GDBusInterfaceVTable vtable = {&Tray::on_method, &Tray::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, item_info()->interfaces[0], &vtable, this, nullptr,
                                                nullptr);
    own_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                        &Tray::on_name_acquired, nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Tray::on_watcher_appeared, &Tray::on_watcher_vanished, this, nullptr);
}

Tray::~Tray() {
    if (watch_) g_bus_unwatch_name(watch_);
    if (own_) g_bus_unown_name(own_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
}

void Tray::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                     GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    g_dbus_method_invocation_return_value(inv, nullptr);
    std::string_view m(method);
    // Every button's click shows the window; scrolling does nothing.
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") t->on_click_();
}

GVariant* Tray::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer self) {
    auto* t = static_cast<Tray*>(self);
    std::string_view n(name);
    auto pixmaps = [t] {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, t->argb_.data(), t->argb_.size(), sizeof(guchar));
        g_variant_builder_add(&b, "(ii@ay)", t->width_, t->height_, bytes);
        return g_variant_builder_end(&b);
    };
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(t->id_.c_str());
    if (n == "Title") return g_variant_new_string("");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps();
    if (n == "ToolTip") {
        GVariantBuilder empty;
        g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
        return g_variant_new("(sa(iiay)ss)", "", &empty, kTrayTooltip, "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    return nullptr;
}

void Tray::on_name_acquired(GDBusConnection*, const char*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->name_owned_ = true;
    t->try_register();
}

void Tray::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->watcher_present_ = true;
    t->try_register();
}

void Tray::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    static_cast<Tray*>(self)->watcher_present_ = false;
}

void Tray::try_register() {
    if (!name_owned_ || !watcher_present_) return;
    // A watcher that refuses or fails leaves the program without an icon, nothing more.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
}

}  // namespace hv::app
