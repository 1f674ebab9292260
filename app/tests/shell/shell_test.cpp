// The desktop shell as the user sees it: the test build under a virtual X server, on a private
// session bus, its page driven by the scenario each test hands it.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <memory>
#include <sstream>

#include "common/json.hpp"
#include "harness.hpp"
#include "socket_peer.hpp"
#include "support/stub_server.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::app::test;
using hv::json::Value;

constexpr const char* kTitle = "Halvorin Security";
constexpr uint32_t kPageColour = 0x1e90ff;  // rgb(30, 144, 255), the test bundle's background

bool on_path(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

class Shell : public ::testing::Test {
protected:
    // Where no daemon listens, for the tests of an application without one.
    const hv::test::ReservedPort no_daemon_;

    void SetUp() override {
        for (const char* prog : {"Xvfb", "dbus-daemon"})
            if (!on_path(prog)) GTEST_SKIP() << prog << " is not installed (scripts/install-deps.sh desktop)";
        dir_ = hv::test::make_temp_dir("hv-shell");
        fs::create_directories(dir_ / "fb");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        // A recording opener in place of the desktop's own.
        hv::test::write_file(dir_ / "bin" / "xdg-open",
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "opened").string() + "'\n");
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        xvfb_ = std::make_unique<Xvfb>(dir_ / "fb");
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        bus_ = std::make_unique<SessionBus>();
        ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
        x_ = std::make_unique<XClient>(xvfb_->display());
        ASSERT_TRUE(x_->ok());
    }

    void TearDown() override {
        if (HasFailure() && !dir_.empty())
            for (const auto& e : fs::directory_iterator(dir_))
                if (e.path().filename().string().rfind("stderr-", 0) == 0)
                    std::cerr << e.path().filename() << ":\n" << hv::test::read_file(e.path()).substr(0, 4000) << "\n";
        x_.reset();
        bus_.reset();
        xvfb_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::map<std::string, std::string> env(bool with_display = true) {
        std::map<std::string, std::string> e = {
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"HALVORIN_TEST_SCRIPT", (dir_ / "scenario.js").string()},
        };
        if (with_display) e["DISPLAY"] = xvfb_->display();
        if (geteuid() == 0) {
            e["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
            e["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        }
        return e;
    }

    fs::path app_binary() const { return fs::path(HV_BIN_DIR) / "halvorin-app-test"; }

    std::unique_ptr<Proc> start(const std::string& scenario, std::map<std::string, std::string> extra = {}) {
        hv::test::write_file(dir_ / "scenario.js", scenario);
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return std::make_unique<Proc>(std::vector<std::string>{app_binary().string()}, e,
                                      dir_ / ("stderr-" + std::to_string(++started_)));
    }

    // The next report of the page.
    static Value report(Proc& app, std::chrono::milliseconds limit = 30s) {
        auto line = app.next_line("REPORT ", limit);
        if (!line) return Value("<no report>");
        auto v = hv::json::parse(*line);
        return v ? *v : Value("<bad report>");
    }

    std::string opened() {
        std::ifstream in(dir_ / "opened");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<XClient> x_;
    int started_ = 0;
};

TEST_F(Shell, WindowShowsTheBundleAtItsSize) {
    auto app = start("");
    Value ready = report(*app);
    ASSERT_EQ(ready["ready"], true) << ready.dump();
    EXPECT_EQ(ready["url"], "halvorin://localhost/index.html");
    auto w = x_->wait_viewable(kTitle, true);
    ASSERT_TRUE(w) << "no mapped window named " << kTitle;
    EXPECT_EQ(w->width, 1200);
    EXPECT_EQ(w->height, 800);
    EXPECT_EQ(w->min_width, 900);
    EXPECT_EQ(w->min_height, 600);
    // The page paints some frames after its load; read the screen until its colour shows.
    std::optional<uint32_t> px;
    for (int i = 0; i < 250; ++i) {
        px = framebuffer_pixel(xvfb_->framebuffer(), w->x + w->width / 2, w->y + w->height / 2);
        if (px == kPageColour) break;
        usleep(20000);
    }
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(*px, kPageColour) << std::hex << *px;
}

TEST_F(Shell, CommandsFromThePage) {
    auto app = start(R"JS(
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e }));
await report([
  await settle(H.invoke("Get_Status")),
  await settle(H.invoke("apply_action", { kind: "x" })),
  await settle(H.invoke("revoke_device", { id: 5 })),
  await settle(H.invoke("get_events", { limit: null, kind: null })),
  await settle(H.invoke("echo", { value: { a: [1, "x", null], b: 2.5 } })),
  await settle(H.invoke("fail", { message: "boom" })),
  await settle(H.invoke("echo")),
]);
)JS",
                     {{"HALVORIN_DAEMON_API_PORT", std::to_string(no_daemon_.port())}});
    ASSERT_EQ(report(*app)["ready"], true);
    Value r = report(*app);
    ASSERT_TRUE(r.is_array()) << r.dump();
    ASSERT_EQ(r.size(), 7u) << r.dump();
    EXPECT_EQ(r[0].dump(), R"({"err":"Command Get_Status not found","type":"string"})");
    EXPECT_EQ(r[1]["err"],
              "invalid args `target` for command `apply_action`: command apply_action missing required key target");
    EXPECT_EQ(r[2]["err"], "invalid args `id` for command `revoke_device`: invalid type: integer `5`, expected a string");
    // Past validation, the body runs: no daemon answers on that port, so the list is empty.
    EXPECT_EQ(r[3].dump(), R"({"ok":[]})");
    EXPECT_EQ(r[4].dump(), R"({"ok":{"a":[1,"x",null],"b":2.5}})");
    EXPECT_EQ(r[5].dump(), R"({"err":"boom","type":"string"})");
    EXPECT_EQ(r[6]["err"], "invalid args `value` for command `echo`: command echo missing required key value");
}

TEST_F(Shell, SlowCommandDoesNotHoldTheWindow) {
    auto app = start(R"JS(
const order = [];
const f0 = window.frameCount;
const slow = H.invoke("sleep", { ms: 2000 }).then(() => order.push("sleep"));
await H.invoke("echo", { value: 1 }).then(() => order.push("echo"));
const atEcho = window.frameCount - f0;
await slow;
await report({ order, atEcho, frames: window.frameCount - f0 });
)JS");
    ASSERT_EQ(report(*app)["ready"], true);
    Value r = report(*app);
    EXPECT_EQ(r["order"].dump(), R"(["echo","sleep"])") << r.dump();
    // Animation frames went on while the sleep held its worker: far more than a stalled page gets.
    EXPECT_GT(r["frames"].get<int>(), r["atEcho"].get<int>() + 20) << r.dump();
}

TEST_F(Shell, BadInputIsRejectedAndThePageStaysResponsive) {
    auto app = start(R"JS(
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const big = "a".repeat(10 * 1024 * 1024);
const echoed = await H.invoke("echo", { value: big });
const name = "n".repeat(1024 * 1024);
const longName = await settle(H.invoke(name));
const calls = [];
for (let i = 0; i < 10000; i++) calls.push(H.invoke("echo", { value: i }));
const all = await Promise.all(calls);
const handler = window.webkit.messageHandlers.halvorin;
const raw = [];
for (const m of [5, "x", null, {}, ["invoke"], ["invoke", "echo", 5], ["nope", "echo", "{}"]])
  raw.push(JSON.parse(await handler.postMessage(m)));
const types = [];
for (const a of [5, "x", null, true, [1], { id: 1.5 }, { id: [] }, { id: {} }, { id: false }])
  types.push((await settle(H.invoke("revoke_device", a))).err);
const f0 = window.frameCount;
await new Promise((r) => setTimeout(r, 300));
await report({ echoed: echoed.length, longName: longName.err.length, all: all.every((v, i) => v === i),
               raw, types, frames: window.frameCount - f0 });
)JS");
    ASSERT_EQ(report(*app)["ready"], true);
    Value r = report(*app, 120s);
    ASSERT_TRUE(r.is_object()) << r.dump() << " exit status " << app->wait_exit(1s).value_or(-1);
    EXPECT_EQ(r["echoed"], 10 * 1024 * 1024);
    EXPECT_EQ(r["longName"], 1024 * 1024 + std::string("Command  not found").size());
    EXPECT_EQ(r["all"], true);
    for (const auto& m : r["raw"]) EXPECT_EQ(m.dump(), R"({"err":"invalid command message"})");
    const std::string missing =
        "invalid args `id` for command `revoke_device`: command revoke_device missing required key id";
    const std::string wrong = "invalid args `id` for command `revoke_device`: invalid type: ";
    EXPECT_EQ(r["types"].dump(),
              Value::array({missing, missing, missing, missing, missing,
                            wrong + "floating point `1.5`, expected a string", wrong + "sequence, expected a string",
                            wrong + "map, expected a string", wrong + "boolean `false`, expected a string"})
                  .dump());
    EXPECT_GT(r["frames"].get<int>(), 3) << r.dump();
}

TEST_F(Shell, EventsReachListenersInOrderUntilUnlistened) {
    auto app = start(R"JS(
const got = [];
const stop = await H.listen("tick", (e) => got.push(e));
for (let i = 0; i < 50; i++) await H.invoke("emit", { event: "tick", payload: { n: i } });
await H.invoke("emit", { event: "other", payload: 1 });
const before = got.length;
await stop();
await H.invoke("emit", { event: "tick", payload: { n: 99 } });
await H.invoke("sleep", { ms: 50 });
await report({ before, after: got.length, inOrder: got.every((e, i) => e.payload.n === i && e.event === "tick") });
)JS");
    ASSERT_EQ(report(*app)["ready"], true);
    // An event emitted before a body's answer reaches the page before that answer.
    EXPECT_EQ(report(*app).dump(), R"({"before":50,"after":50,"inOrder":true})");
}

TEST_F(Shell, BuiltInsPassThePermissionCheck) {
    auto app = start(R"JS(
await report(await H.listen("tick", () => {}).then(() => "listening", (e) => e));
)JS",
                     {{"HALVORIN_TEST_DENY", "listen"}});
    ASSERT_EQ(report(*app)["ready"], true);
    EXPECT_EQ(report(*app), "operation listen is not permitted");
}

TEST_F(Shell, LinksGoToTheOpenerAndOtherSchemesNowhere) {
    auto app = start(R"JS(
const link = (href, target, left) => {
  const a = document.createElement("a");
  a.href = href;
  if (target) a.target = target;
  a.style = "position:fixed;top:0;width:200px;height:200px;display:block;left:" + left + "px";
  document.body.appendChild(a);
  return a;
};
const web = link("https://example.org", "_blank", 0);
link("file:///etc/passwd", "_blank", 300);
const clicked = new Promise((r) => web.addEventListener("click", r));
link("file:///etc/passwd", "", 600).click();
link("javascript:void(0)", "_blank", 900).click();
link("mailto:someone@example.org", "", 900).click();
const frame = document.createElement("iframe");
frame.src = "file:///etc/hostname";
document.body.appendChild(frame);
await report("placed");
await clicked;
await H.invoke("sleep", { ms: 300 });
let inFrame;
try { inFrame = frame.contentWindow ? frame.contentWindow.location.href : null; } catch (e) { inFrame = "loaded elsewhere"; }
await report({ url: location.href, inFrame });
)JS");
    ASSERT_EQ(report(*app)["ready"], true);
    ASSERT_EQ(report(*app), "placed");
    auto w = x_->wait_viewable(kTitle, true);
    ASSERT_TRUE(w);
    ASSERT_TRUE(x_->click(w->x + 400, w->y + 100));  // the file link, target _blank
    ASSERT_TRUE(x_->click(w->x + 100, w->y + 100));  // the https link, target _blank
    Value after = report(*app);
    EXPECT_EQ(after["url"], "halvorin://localhost/index.html");
    // Frames do not leave the scheme either: the file never loads in one.
    EXPECT_NE(after["inFrame"], "file:///etc/hostname") << after.dump();
    EXPECT_NE(after["inFrame"], "loaded elsewhere") << after.dump();
    std::string got;
    for (int i = 0; i < 250; ++i) {
        got = opened();
        if (got.find("example.org/\n") != std::string::npos && got.find("mailto:") != std::string::npos) break;
        usleep(20000);
    }
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(got.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"https://example.org/", "mailto:someone@example.org"})) << got;
}

TEST_F(Shell, SecondStartHandsOverAndTheTrayShowsTheWindow) {
    FakeWatcher watcher(bus_->address());
    ASSERT_TRUE(watcher.ok());
    auto app = start("await H.invoke('hide_main'); await report('hidden');");
    ASSERT_EQ(report(*app)["ready"], true);
    ASSERT_EQ(report(*app), "hidden");
    ASSERT_TRUE(x_->wait_viewable(kTitle, false)) << "the window did not hide";

    ASSERT_TRUE(watcher.wait_registrations(1));
    std::string item = watcher.registrations()[0];
    EXPECT_EQ(watcher.item_property(item, "ToolTip"), "('', [], 'Halvorin Security', '')");
    std::string pixmap = watcher.item_property(item, "IconPixmap");
    EXPECT_EQ(pixmap.rfind("[(32, 32, [0x", 0), 0u) << pixmap.substr(0, 80);
    size_t bytes = 0;
    for (size_t at = 0; (at = pixmap.find("0x", at)) != std::string::npos; at += 2) ++bytes;
    EXPECT_EQ(bytes, 32u * 32u * 4u);
    EXPECT_EQ(watcher.item_property(item, "ItemIsMenu"), "false");

    // A click on the tray icon shows the window again.
    ASSERT_TRUE(watcher.call_item(item, "Activate"));
    auto w = x_->wait_viewable(kTitle, true);
    ASSERT_TRUE(w) << "Activate did not map the window";

    // A second start hands over at once and exits 0; the window is shown and focused.
    auto second = std::make_unique<Proc>(std::vector<std::string>{app_binary().string()}, env(), dir_ / "stderr-second");
    auto st = second->wait_exit(10s);
    ASSERT_TRUE(st.has_value()) << "the second start did not exit within 10 s";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    w = x_->wait_viewable(kTitle, true);
    ASSERT_TRUE(w);
    unsigned long focus = 0;
    for (int i = 0; i < 100 && focus != w->id; ++i) {
        focus = x_->focus();
        usleep(20000);
    }
    EXPECT_EQ(focus, w->id);
    usleep(200000);
    EXPECT_EQ(watcher.registrations().size(), 1u);
    EXPECT_EQ(app->wait_exit(0ms), std::nullopt) << "the first instance ended";
}

TEST_F(Shell, TrayRegistersWithAWatcherThatAppearsLater) {
    auto app = start("");
    ASSERT_EQ(report(*app)["ready"], true);
    FakeWatcher watcher(bus_->address());
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.wait_registrations(1));
    EXPECT_EQ(watcher.registrations()[0].rfind("org.kde.StatusNotifierItem-", 0), 0u);
}

TEST_F(Shell, ClosingTheWindowQuits) {
    auto app = start("");
    ASSERT_EQ(report(*app)["ready"], true);
    auto w = x_->wait_viewable(kTitle, true);
    ASSERT_TRUE(w);
    // A window manager's close: WM_DELETE_WINDOW.
    ASSERT_TRUE(x_->close(w->id));
    auto st = app->wait_exit(10s);
    ASSERT_TRUE(st.has_value()) << "the program did not end with its window";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

TEST_F(Shell, NoDisplayFailsWithOneLine) {
    hv::test::write_file(dir_ / "scenario.js", "");
    Proc app({app_binary().string()}, env(false), dir_ / "stderr-nodisplay");
    auto st = app.wait_exit(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 101);
    std::string err = hv::test::read_file(dir_ / "stderr-nodisplay");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("display"), std::string::npos) << err;
}

// A session bus that cannot be reached (its socket closed): no silent second, non-unique
// instance, but one line naming the bus and status 101 before any window.
TEST_F(Shell, NoSessionBusFailsWithOneLine) {
    const fs::path closed = dir_ / "closed-bus";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", closed.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + closed.string();
    Proc app({(fs::path(HV_BIN_DIR) / "halvorin-app").string()}, e, dir_ / "stderr-nobus");
    auto st = app.wait_exit(30s);
    ASSERT_TRUE(st.has_value()) << "the program runs without its session bus";
    EXPECT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 101);
    std::string err = hv::test::read_file(dir_ / "stderr-nobus");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("session bus"), std::string::npos) << err;
    EXPECT_FALSE(x_->find(kTitle)) << "a window was made";
}

TEST_F(Shell, TheProgramItselfStartsAndShowsItsWindow) {
    Proc app({(fs::path(HV_BIN_DIR) / "halvorin-app").string()}, env(), dir_ / "stderr-app");
    auto w = x_->wait_viewable(kTitle, true, 30s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1200);
    EXPECT_EQ(w->height, 800);
    // The window carries the context's 32x32 icon: the mark on a transparent ground.
    auto icon = x_->icon(w->id);
    ASSERT_EQ(icon.size(), 2u + 32 * 32) << "no 32x32 window icon";
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    auto alpha = [&](int x, int y) { return (icon[2 + y * 32 + x] >> 24) & 0xff; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0u) << x << "," << y;
    int opaque = 0;
    for (int i = 0; i < 1024; ++i) opaque += ((icon[2 + i] >> 24) & 0xff) == 255;
    EXPECT_GT(opaque, 200);
}

// A development build loads the front end from the development server: the page there gets the
// window's bridge (its reports come back through it), and links within the server stay in the window.
TEST_F(Shell, ADevelopmentServerPageGetsTheBridge) {
    hv::test::StubServer server;
    const std::string page = hv::test::read_file(fs::path(HV_SOURCE_DIR) / "app/tests/shell/bundle/index.html");
    server.handle([&](const hv::test::StubRequest&) {
        return hv::test::StubReply{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page};
    });
    auto app = start(R"JS(
const echoed = await H.invoke("echo", { value: [1, "two"] });
await report({ echoed });
location.href = location.origin + "/next.html";
)JS",
                     {{"HALVORIN_TEST_DEV_URL", server.url("/")}});
    Value ready = report(*app);
    ASSERT_EQ(ready["ready"], true) << ready.dump();
    EXPECT_EQ(ready["url"], server.url("/"));
    EXPECT_EQ(hv::json::dump(report(*app)), R"({"echoed":[1,"two"]})");
    Value next = report(*app);
    EXPECT_EQ(next["url"], server.url("/next.html")) << next.dump();
    EXPECT_EQ(opened(), "");
}

// The window reads the daemon: the status view of a daemon that is not there, and the live
// stream of a socket peer reaching the page's listeners in order.
TEST_F(Shell, PageReadsStatusAndTheLiveStream) {
    const std::string event =
        R"({"id":"w1","kind":"process_exec","pid":5,"uid":0,"process":"agent","target":"/bin/sh","allowed":false,"reason":"r","timestamp":"t"})";
    SocketPeer peer(dir_ / "run" / "halvorin" / "daemon.sock", [&](int fd) {
        SocketPeer::read_line(fd);
        SocketPeer::write_all(fd, "{\"type\":\"subscribed\"}\n{\"type\":\"event\",\"payload\":" + event + "}\n");
        SocketPeer::read_line(fd, 30000);  // held until the program goes
    });
    ASSERT_TRUE(peer.listening());
    auto app = start(R"JS(
const got = [];
await H.listen("daemon-connected", (e) => got.push([e.event, e.payload]));
await H.listen("security-event", (e) => got.push([e.event, e.payload]));
const status = await H.invoke("get_status");
await H.invoke("start_event_stream");
for (let i = 0; i < 500 && got.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
report({ status, got });
)JS",
                     {{"HALVORIN_DAEMON_API_PORT", std::to_string(no_daemon_.port())},
                      {"HALVORIN_TEST_ROOT", (dir_ / "root").string()}});
    report(*app);  // ready
    Value r = report(*app);
    EXPECT_EQ(hv::json::dump(r["status"]),
              R"({"connected":false,"driver_connected":null,"version":null,"uptime":null,"threats_blocked":null,"skills_monitored":null,"ebpf_active":null,"kernel_monitoring":null,"enforce_mode":null})");
    EXPECT_EQ(hv::json::dump(r["got"]),
              R"([["daemon-connected",true],["security-event",{"type":"subscribed"}],["security-event",{"id":"w1","type":"process_exec","skill_name":"agent","target":"/bin/sh","allowed":false,"timestamp":"t","reason":"r"}]])");
}

// A flood of stream lines into a page that is slow on every batch: the events wait for the page
// (nothing piles up between the two processes) and all of them arrive, once each and in order,
// answers of calls made meanwhile included.
TEST_F(Shell, StreamFloodReachesASlowPageWholeAndInOrder) {
    constexpr int kEvents = 5000;
    std::string lines = "{\"type\":\"subscribed\"}\n";
    for (int i = 0; i < kEvents; ++i)
        lines += R"({"type":"event","payload":{"id":"f)" + std::to_string(i) +
                 R"(","kind":"process_exec","pid":5,"uid":0,"process":"agent","target":"/etc/hosts","allowed":true,"reason":null,"timestamp":"t"}})"
                 "\n";
    SocketPeer peer(dir_ / "run" / "halvorin" / "daemon.sock", [&](int fd) {
        SocketPeer::read_line(fd);
        SocketPeer::write_all(fd, lines);
        SocketPeer::read_line(fd, 30000);  // held until the program goes
    });
    ASSERT_TRUE(peer.listening());
    auto app = start(R"JS(
const N = 5000;
let got = 0, bad = null, batches = 0, inBatch = false;
await H.listen("security-event", (e) => {
  if (!inBatch) {
    inBatch = true;
    batches++;
    queueMicrotask(() => { inBatch = false; });
    const until = performance.now() + 5;  // a slow page: 5 ms of work per batch
    while (performance.now() < until) {}
  }
  const id = e.payload.id;
  if (id === undefined) return;  // the acknowledgement
  if (id !== "f" + got && bad === null) bad = id + " after " + got;
  got++;
});
await H.invoke("start_event_stream");
let echoes = 0;
for (let i = 0; i < 3000 && got < N; i++) {
  if ((await H.invoke("echo", { value: i })) === i) echoes++;
  await new Promise((r) => setTimeout(r, 5));
}
await new Promise((r) => setTimeout(r, 200));
report({ got, bad, echoed: echoes > 0, batched: batches < N });
)JS",
                     {{"HALVORIN_TEST_ROOT", (dir_ / "root").string()}});
    report(*app);  // ready
    Value r = report(*app, std::chrono::seconds(60));
    EXPECT_EQ(hv::json::dump(r), R"({"got":5000,"bad":null,"echoed":true,"batched":true})");
}

}  // namespace
