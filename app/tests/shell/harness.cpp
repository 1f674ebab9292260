#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gio/gio.h>
// Xlib last: its macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace hv::app::test {

namespace {

// Starts argv with the given environment; stdout_fd and stderr_fd become 1 and 2 (-1: /dev/null).
pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>* env, int stdout_fd,
                 int stderr_fd, int keep_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    std::vector<char*> envp;
    if (env) {
        for (const auto& [k, v] : *env) envs.push_back(k + "=" + v);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void kill_and_reap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// The first line a child writes to `fd`, waiting up to `limit`.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (s.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        s.append(buf, static_cast<size_t>(n));
    }
    return s.substr(0, s.find('\n'));
}

}  // namespace

// --- Proc

Proc::Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const std::filesystem::path& stderr_file) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn_with(argv, &env, p[1], err);
    close(p[1]);
    if (err >= 0) close(err);
    out_ = p[0];
    reader_ = std::thread([this] {
        std::string buf;
        char chunk[65536];
        while (true) {
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            std::lock_guard lock(mutex_);
            while ((nl = buf.find('\n')) != std::string::npos) {
                lines_.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    });
}

Proc::~Proc() {
    kill_and_reap(pid_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
}

std::optional<std::string> Proc::next_line(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (taken_ < lines_.size()) {
            const std::string& l = lines_[taken_++];
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        }
        if (ended_) return std::nullopt;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && taken_ >= lines_.size()) return std::nullopt;
    }
}

std::optional<int> Proc::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return st;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        usleep(5000);
    }
    return std::nullopt;
}

// --- Xvfb and the session bus

Xvfb::Xvfb(const std::filesystem::path& dir) : dir_(dir) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = spawn_with({"Xvfb", "-displayfd", "3", "-fbdir", dir.string(), "-screen", "0", "1600x1000x24", "-nolisten",
                       "tcp", "-noreset"},
                      nullptr, -1, -1, p[1]);
    close(p[1]);
    if (pid_ > 0) {
        std::string n = read_first_line(p[0], 10s);
        if (!n.empty()) display_ = ":" + n;
    }
    close(p[0]);
}

Xvfb::~Xvfb() { kill_and_reap(pid_); }

SessionBus::SessionBus() {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = spawn_with({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, nullptr, -1, -1,
                      p[1]);
    close(p[1]);
    if (pid_ > 0) address_ = read_first_line(p[0], 10s);
    close(p[0]);
}

SessionBus::~SessionBus() { kill_and_reap(pid_); }

// --- frame buffer

std::optional<uint32_t> framebuffer_pixel(const std::filesystem::path& xwd, int x, int y) {
    std::ifstream in(xwd, std::ios::binary);
    unsigned char h[100];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    auto field = [&](int i) {
        const unsigned char* p = h + i * 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7), bpp = field(11),
             bytes_per_line = field(12), ncolors = field(19);
    if (bpp != 32 || x < 0 || y < 0 || uint32_t(x) >= width || uint32_t(y) >= height) return std::nullopt;
    std::streamoff off = std::streamoff(header_size) + std::streamoff(ncolors) * 12 +
                         std::streamoff(y) * bytes_per_line + std::streamoff(x) * 4;
    unsigned char px[4];
    in.seekg(off);
    if (!in.read(reinterpret_cast<char*>(px), 4)) return std::nullopt;
    uint32_t v = byte_order == 0 ? (uint32_t(px[3]) << 24) | (uint32_t(px[2]) << 16) | (uint32_t(px[1]) << 8) | px[0]
                                 : (uint32_t(px[0]) << 24) | (uint32_t(px[1]) << 16) | (uint32_t(px[2]) << 8) | px[3];
    return v & 0xffffff;
}

// --- X client

XClient::XClient(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }

XClient::~XClient() {
    if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

std::optional<WindowInfo> XClient::find(const std::string& name) {
    auto* d = static_cast<Display*>(dpy_);
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return std::nullopt;
    std::optional<WindowInfo> found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XTextProperty tp{};
        if (!XGetWMName(d, kids[i], &tp) || !tp.value) continue;
        std::string wm_name(reinterpret_cast<char*>(tp.value), tp.nitems);
        XFree(tp.value);
        if (wm_name != name) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, kids[i], &a)) continue;
        WindowInfo w;
        w.id = kids[i];
        w.x = a.x;
        w.y = a.y;
        w.width = a.width;
        w.height = a.height;
        w.viewable = a.map_state == IsViewable;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, kids[i], &hints, &supplied) && (hints.flags & PMinSize)) {
            w.min_width = hints.min_width;
            w.min_height = hints.min_height;
        }
        found = w;
    }
    if (kids) XFree(kids);
    return found;
}

std::optional<WindowInfo> XClient::wait_viewable(const std::string& name, bool viewable,
                                                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto w = find(name);
        if (w && w->viewable == viewable) return w;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        usleep(20000);
    }
}

std::vector<unsigned long> XClient::icon(unsigned long window) {
    auto* d = static_cast<Display*>(dpy_);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        data && format == 32) {
        // 32-bit items come as longs.
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

unsigned long XClient::focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(static_cast<Display*>(dpy_), &w, &revert);
    return w;
}

bool XClient::close(unsigned long window) {
    auto* d = static_cast<Display*>(dpy_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status ok = XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
    return ok != 0;
}

bool XClient::click(int x, int y) {
    auto* d = static_cast<Display*>(dpy_);
    bool ok = XTestFakeMotionEvent(d, -1, x, y, 0) && XTestFakeButtonEvent(d, 1, True, 0) &&
              XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    return ok;
}

// --- fake watcher

struct WatcherCalls {
    static void method(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* params,
                       GDBusMethodInvocation* inv, gpointer self) {
        auto* w = static_cast<FakeWatcher*>(self);
        if (std::strcmp(name, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(w->mutex_);
            w->registered_.emplace_back(service);
            w->cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                              gpointer) {
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }
};

namespace {
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";
}  // namespace

FakeWatcher::FakeWatcher(const std::string& bus_address) {
    auto* ctx = g_main_context_new();
    context_ = ctx;
    loop_ = g_main_loop_new(ctx, FALSE);
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    auto* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus) {
        bus_ = bus;
        static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vt = {&WatcherCalls::method, &WatcherCalls::property, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, this,
                                                    nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (r) {
            guint32 code = 0;
            g_variant_get(r, "(u)", &code);
            ok_ = code == 1;
            g_variant_unref(r);
        }
    }
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(ctx);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(static_cast<GMainContext*>(context_));
        g_main_loop_run(static_cast<GMainLoop*>(loop_));
        g_main_context_pop_thread_default(static_cast<GMainContext*>(context_));
    });
}

FakeWatcher::~FakeWatcher() {
    // Quit from inside the loop, so that a quit before the loop started is not lost.
    g_main_context_invoke(
        static_cast<GMainContext*>(context_),
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (bus_) {
        if (object_) g_dbus_connection_unregister_object(static_cast<GDBusConnection*>(bus_), object_);
        g_dbus_connection_close_sync(static_cast<GDBusConnection*>(bus_), nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(static_cast<GMainLoop*>(loop_));
    g_main_context_unref(static_cast<GMainContext*>(context_));
}

std::vector<std::string> FakeWatcher::registrations() {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool FakeWatcher::wait_registrations(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return registered_.size() >= n; });
}

bool FakeWatcher::call_item(const std::string& service, const std::string& method) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(bus_), service.c_str(),
                                              "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
                                              g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    if (err) g_error_free(err);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

std::string FakeWatcher::item_property(const std::string& service, const std::string& name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        static_cast<GDBusConnection*>(bus_), service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
        std::string m = std::string("error: ") + err->message;
        g_error_free(err);
        return m;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    gchar* text = g_variant_print(v, FALSE);
    std::string s = text;
    g_free(text);
    g_variant_unref(v);
    g_variant_unref(r);
    return s;
}

}  // namespace hv::app::test
