// The shell with a test bundle (a page in a known colour that runs the scenario it is given) and
// the test-only commands. Environment: HALVORIN_TEST_APP_ID (the application id),
// HALVORIN_TEST_DEV_URL (a development server the window loads instead of the bundle),
// HALVORIN_TEST_SCRIPT (a file holding the page's scenario, the body of an async function of
// H = __HALVORIN_INTERNALS__ and report(value)). report(value) prints "REPORT <json>" on stdout;
// stall_max answers the main loop's longest stall (ms) since its last call; the page's
// handler "bare" answers every message with itself on the main thread.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "daemon/commands.hpp"
#include "shell/app.hpp"
#include "shell/embedded.hpp"
#include "test_commands.hpp"

namespace hv::app::embedded {
extern const File test_bundle[];
}

namespace {

using namespace hv::app;

class TestContext final : public AppContext {
public:
    std::string app_id() const override {
        const char* id = std::getenv("HALVORIN_TEST_APP_ID");
        return id && *id ? id : "com.halvorin.security.test";
    }
    WindowSettings main_window() const override {
        WindowSettings w;
        w.title = "Halvorin Security";
        w.entry = "index.html";
        w.width = 1200;
        w.height = 800;
        w.min_width = 900;
        w.min_height = 600;
        return w;
    }
    std::optional<Asset> asset(std::string_view path) const override {
        const embedded::File* f = embedded::find(embedded::test_bundle, path);
        if (!f) return std::nullopt;
        return Asset{std::string(embedded::mime_for(path)), f->bytes};
    }
    bool permitted(std::string_view op) const override {
        const char* deny = std::getenv("HALVORIN_TEST_DENY");
        if (deny && op == deny) return false;
        return op == "listen" || op == "unlisten" || op == "open";
    }
    std::span<const unsigned char> tray_icon_png() const override {
        return embedded::find(embedded::test_bundle, "tray-icon.png")->bytes;
    }
    std::string development_url() const override {
        const char* url = std::getenv("HALVORIN_TEST_DEV_URL");
        return url ? url : "";
    }
};

std::mutex g_stdout;

// The main loop's longest stall since the last stall_max: how late a 5 ms timer ran, in us.
std::atomic<gint64> g_stall_max{0};
gint64 g_tick_due = 0;
constexpr gint64 kTickMicros = 5000;

gboolean on_tick(gpointer) {
    gint64 now = g_get_monotonic_time();
    gint64 late = now - g_tick_due;
    if (late > g_stall_max.load()) g_stall_max.store(late);
    g_tick_due = now + kTickMicros;
    return G_SOURCE_CONTINUE;
}

// "bare": a script message handler with reply that answers on the main thread with the message
// itself; the baseline the bridge is measured against.
gboolean on_bare(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, msg);
    return TRUE;
}

void extend_content(WebKitUserContentManager* ucm) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_bare), nullptr);
    g_tick_due = g_get_monotonic_time() + kTickMicros;
    g_timeout_add(kTickMicros / 1000, on_tick, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    return run(
        argc, argv, [] { return std::unique_ptr<AppContext>(new TestContext); },
        [](Registry& r) {
            test::add_test_commands(r);
            new daemon::DaemonCommands(r, r.events());  // for the life of the program
            r.add_command("report", {{"value", ArgKind::Any}},
                          [](const std::vector<hv::json::Value>& a, CommandEnv&) -> Outcome {
                              std::string line = "REPORT " + hv::json::dump(a[0]) + "\n";
                              std::lock_guard lock(g_stdout);
                              std::fwrite(line.data(), 1, line.size(), stdout);
                              std::fflush(stdout);
                              return hv::json::Value(nullptr);
                          });
            r.add_command("test_script", {}, [](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
                const char* path = std::getenv("HALVORIN_TEST_SCRIPT");
                if (!path || !*path) return hv::json::Value("");
                std::ifstream in(path);
                std::stringstream ss;
                ss << in.rdbuf();
                return hv::json::Value(ss.str());
            });
            r.add_command("stall_max", {}, [](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
                return hv::json::Value(g_stall_max.exchange(0) / 1000.0);
            });
            r.add_command("hide_main", {}, [](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
                hide_main_window();
                return hv::json::Value(nullptr);
            });
        },
        extend_content);
}
