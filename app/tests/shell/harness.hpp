#pragma once
// What the shell tests start: a virtual X server with a frame-buffer file, a private session
// bus, the test build of the program, and a fake StatusNotifierWatcher on that bus.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::app::test {

using namespace std::chrono_literals;

// A started program: standard output collected line by line, standard error into a file.
// Killed and reaped when the object goes.
class Proc {
public:
    Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const std::filesystem::path& stderr_file);
    ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    pid_t pid() const { return pid_; }
    // The next line (after the ones already taken) that starts with `prefix`, the prefix removed.
    std::optional<std::string> next_line(const std::string& prefix, std::chrono::milliseconds limit = 20s);
    // The raw wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
    bool ended_ = false;
};

class Xvfb {
public:
    explicit Xvfb(const std::filesystem::path& dir);
    ~Xvfb();
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // The screen as an XWD image, kept current by the server.
    std::filesystem::path framebuffer() const { return dir_ / "Xvfb_screen0"; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string display_;
};

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The pixel at (x, y) of an XWD frame-buffer file as 0xRRGGBB.
std::optional<uint32_t> framebuffer_pixel(const std::filesystem::path& xwd, int x, int y);

struct WindowInfo {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    int min_width = 0, min_height = 0;
};

// An X client of the test's own.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    bool ok() const { return dpy_ != nullptr; }
    // The top-level window whose WM_NAME is `name`.
    std::optional<WindowInfo> find(const std::string& name);
    // Polls until the window named `name` is (or is not) viewable.
    std::optional<WindowInfo> wait_viewable(const std::string& name, bool viewable, std::chrono::milliseconds limit = 10s);
    unsigned long focus();
    // The window's _NET_WM_ICON: width, height, then ARGB pixels, as the window set it.
    std::vector<unsigned long> icon(unsigned long window);
    // Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
    bool close(unsigned long window);
    // A real click of the first button at a screen position (XTest).
    bool click(int x, int y);

private:
    void* dpy_ = nullptr;
};

// org.kde.StatusNotifierWatcher on the given bus, run by a thread of its own.
class FakeWatcher {
public:
    explicit FakeWatcher(const std::string& bus_address);
    ~FakeWatcher();
    bool ok() const { return ok_; }
    // The service names items registered, in order.
    std::vector<std::string> registrations();
    bool wait_registrations(size_t n, std::chrono::milliseconds limit = 10s);
    // Calls a method (x, y) of the item; true when it answered.
    bool call_item(const std::string& service, const std::string& method);
    // A property of the item, printed in GVariant text form.
    std::string item_property(const std::string& service, const std::string& name);

private:
    void* bus_ = nullptr;
    void* loop_ = nullptr;
    void* context_ = nullptr;
    unsigned object_ = 0;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> registered_;
    friend struct WatcherCalls;
};

}  // namespace hv::app::test
