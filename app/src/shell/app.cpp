#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <variant>

#include "shell/bridge_script.hpp"
#include "shell/origin.hpp"
#include "shell/tray.hpp"

namespace hv::app {

namespace {

constexpr int kExitFailure = 101;
constexpr int kIconSide = 32;
// Work handed to the main thread is done in slices, so that a flood of answers never holds the
// window's frames back.
constexpr gint64 kSliceMicros = 8000;
// Events go to the page in batches, a new batch only once the page has run the one before: a
// lagging page leaves the events in the queue (where backlog() shows them) instead of piling up
// scripts between the two processes. A batch is sized from the last one's round trip so that the
// page's task stays about one frame long.
constexpr int kMaxBatchesInFlight = 1;
constexpr gint64 kBatchTargetMicros = 16000;
constexpr size_t kMinBatchEvents = 8;
constexpr size_t kMaxBatchEvents = 1024;

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "halvorin-app: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(kExitFailure);
}

// The answer envelope the bridge script reads: {"ok": value} or {"err": text}.
std::string envelope(const Outcome& out) {
    std::string s;
    if (out) {
        s = "{\"ok\":" + json::dump(*out) + "}";
    } else {
        s = "{\"err\":\"";
        json::escape_into(s, out.error());
        s += "\"}";
    }
    return s;
}

std::string envelope_error(const std::string& text) { return envelope(std::unexpected(text)); }

class Shell;
Shell* g_shell = nullptr;

// Answers and events on their way from the workers to the main thread, in one order.
struct Pending {
    WebKitScriptMessageReply* reply = nullptr;  // an answer when set, else an event
    JSCContext* js = nullptr;                   // the context of the call's message (held)
    std::string text;                           // the envelope, or ["event",payload]
};

class Shell final : public EventSink {
public:
    Shell(std::unique_ptr<AppContext> ctx, ContentHook hook)
        : ctx_(std::move(ctx)), hook_(std::move(hook)), registry_(*this) {}

    AppContext& context() { return *ctx_; }
    Registry& registry() { return registry_; }

    void emit(std::string_view event, std::string payload_json) override {
        std::string item = "[\"";
        json::escape_into(item, event);
        item += "\",";
        item += payload_json;
        item += "]";
        post(Pending{nullptr, nullptr, std::move(item)});
    }

    size_t backlog() const override {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    void answer(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
        post(Pending{reply, js, std::move(text)});
    }

    // -- main thread

    GtkWindow* main_window() { return main_; }

    void create_window(GtkApplication* app) {
        WindowSettings ws = ctx_->main_window();
        label_ = ws.label;
        dev_url_ = ctx_->development_url();
        WebKitWebContext* web = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), &Shell::serve, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                              std::string(kAppScheme).c_str());

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string allow = app_url("*");
        std::string allow_dev = page_pattern(dev_url_);
        const char* allow_list[] = {allow.c_str(), allow_dev.empty() ? nullptr : allow_dev.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                          nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
        g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                         G_CALLBACK(&Shell::on_message), this);
        if (hook_) hook_(ucm);

        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", web, nullptr));
        g_object_unref(ucm);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);

        GtkWidget* win = gtk_application_window_new(app);
        main_ = GTK_WINDOW(win);
        gtk_window_set_title(main_, ws.title.c_str());
        gtk_window_set_default_size(main_, ws.width, ws.height);
        GdkGeometry hints{};
        hints.min_width = ws.min_width;
        hints.min_height = ws.min_height;
        gtk_window_set_geometry_hints(main_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (auto rgba = ctx_->window_icon_rgba(); rgba.size() == kIconSide * kIconSide * 4) {
            // The pixels are the context's constant data: no copy, nothing to free.
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                                       kIconSide * 4, nullptr, nullptr);
            gtk_window_set_icon(main_, icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
        g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* s = static_cast<Shell*>(self);
                             s->main_ = nullptr;
                             s->view_ = nullptr;
                         }),
                         this);
        webkit_web_view_load_uri(view_, dev_url_.empty() ? app_url(ws.entry).c_str() : dev_url_.c_str());
    }

    void setup_tray(GApplication* app) {
        auto png = ctx_->tray_icon_png();
        GError* err = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
        if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err)) {
            err = nullptr;
        } else if (!err) {
            err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no image");
        }
        GdkPixbuf* pix = loader && !err ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!pix) {
            std::string why = err ? err->message : "no image";
            fail_start("failed to load tray icon: " + why);
        }
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pix) ? GDK_PIXBUF(g_object_ref(pix))
                                                        : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
        int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
        int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        std::string argb;
        argb.reserve(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const guchar* p = px + y * stride + x * 4;
                argb.push_back(static_cast<char>(p[3]));
                argb.push_back(static_cast<char>(p[0]));
                argb.push_back(static_cast<char>(p[1]));
                argb.push_back(static_cast<char>(p[2]));
            }
        g_object_unref(rgba);
        g_object_unref(loader);
        GDBusConnection* bus = g_application_get_dbus_connection(app);
        if (!bus) return;  // no session bus: no tray to show in
        tray_ = std::make_unique<Tray>(bus, ctx_->app_id(), w, h, std::move(argb), [this] { on_tray_click(); });
    }

    // Shows and focuses the window; unlike a second start it does not restore a minimised one.
    void on_tray_click() {
        if (!main_) return;
        gtk_widget_show_all(GTK_WIDGET(main_));
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(main_))) gdk_window_focus(w, GDK_CURRENT_TIME);
    }

    void on_second_instance() {
        if (!main_) return;
        gtk_widget_show_all(GTK_WIDGET(main_));
        gtk_window_deiconify(main_);
        gtk_window_present(main_);
    }

    void hide_main() {
        if (main_) gtk_widget_hide(GTK_WIDGET(main_));
    }

private:
    void post(Pending p) {
        bool schedule;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(p));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Shell::flush, this, nullptr);
    }

    static gboolean flush(gpointer self) {
        auto* s = static_cast<Shell*>(self);
        const gint64 until = g_get_monotonic_time() + kSliceMicros;
        std::string events;
        size_t batched = 0;
        while (true) {
            Pending p;
            bool took = false;
            {
                std::lock_guard lock(s->mutex_);
                if (!s->queue_.empty() && g_get_monotonic_time() <= until) {
                    const bool event = s->queue_.front().reply == nullptr;
                    if (!event || (s->in_flight_ < kMaxBatchesInFlight && batched < s->batch_limit_)) {
                        p = std::move(s->queue_.front());
                        s->queue_.pop_front();
                        took = true;
                    }
                }
                if (!took && events.empty()) {
                    if (s->queue_.empty()) {
                        s->scheduled_ = false;
                        return G_SOURCE_REMOVE;
                    }
                    if (s->queue_.front().reply == nullptr && s->in_flight_ >= kMaxBatchesInFlight) {
                        // The page still runs the last batch: its completion schedules the next
                        // flush (scheduled_ stays set, so producers add none meanwhile).
                        s->waiting_page_ = true;
                        return G_SOURCE_REMOVE;
                    }
                    return G_SOURCE_CONTINUE;  // the slice is over
                }
            }
            if (!took) {
                s->deliver(events, batched);
                events.clear();
                batched = 0;
                continue;
            }
            if (p.reply) {
                // Events emitted before this answer reach the page first.
                if (!events.empty()) s->deliver(events, batched);
                events.clear();
                batched = 0;
                s->reply_now(p.reply, p.js, p.text);
                webkit_script_message_reply_unref(p.reply);
                g_object_unref(p.js);
            } else {
                events += events.empty() ? "[" : ",";
                events += p.text;
                ++batched;
            }
        }
    }

    void deliver(const std::string& events, size_t count) {
        if (events.empty() || !view_) return;
        std::string script =
            "window.__HALVORIN_INTERNALS__.__deliver(" + events + "]);";
        {
            std::lock_guard lock(mutex_);
            ++in_flight_;
        }
        batch_events_ = count;
        batch_started_ = g_get_monotonic_time();
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &Shell::delivered, this);
    }

    // The page has run a batch (or failed to: the events are gone either way).
    static void delivered(GObject* view, GAsyncResult* result, gpointer self) {
        auto* s = static_cast<Shell*>(self);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (s->batch_events_ > 0) {
            // The page's cost per event, smoothed so that one slow or fast batch does not swing
            // the next one's size; a batch at most doubles from one to the next.
            const gint64 took = std::max<gint64>(g_get_monotonic_time() - s->batch_started_, 1);
            const double per_event = static_cast<double>(took) / static_cast<double>(s->batch_events_);
            s->event_micros_ = s->event_micros_ > 0 ? 0.75 * s->event_micros_ + 0.25 * per_event : per_event;
            const auto fits = static_cast<size_t>(kBatchTargetMicros / s->event_micros_);
            s->batch_limit_ = std::clamp(std::min(fits, 2 * s->batch_limit_), kMinBatchEvents, kMaxBatchEvents);
        }
        bool resume;
        {
            std::lock_guard lock(s->mutex_);
            --s->in_flight_;
            resume = s->waiting_page_;
            s->waiting_page_ = false;
        }
        if (resume) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Shell::flush, s, nullptr);
    }

    // The window's own pages: the bundle, or in a development build the development server's.
    bool own_page(std::string_view url) const { return is_app_url(url) || is_below(url, dev_url_); }

    // The answer's value must belong to the context of the message it answers.
    static void reply_now(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    static std::string string_at(JSCValue* array, guint i, bool& ok) {
        JSCValue* v = jsc_value_object_get_property_at_index(array, i);
        std::string out;
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
        } else {
            ok = false;
        }
        if (v) g_object_unref(v);
        return out;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* s = static_cast<Shell*>(self);
        bool ok = jsc_value_is_array(msg);
        std::string kind, name, args;
        if (ok) {
            kind = string_at(msg, 0, ok);
            name = string_at(msg, 1, ok);
            args = string_at(msg, 2, ok);
        }
        JSCContext* js = jsc_value_get_context(msg);
        const char* page = s->view_ ? webkit_web_view_get_uri(s->view_) : nullptr;
        if (!page || !s->own_page(page)) {
            // Pages of any other origin get no command at all.
            reply_now(reply, js, envelope_error(command_not_found(name)));
            return TRUE;
        }
        if (!ok) {
            reply_now(reply, js, envelope_error("invalid command message"));
            return TRUE;
        }
        if (kind == "invoke") {
            webkit_script_message_reply_ref(reply);
            g_object_ref(js);
            bool known = s->registry_.dispatch_command(name, std::move(args), [s, reply, js](Outcome out) {
                s->answer(reply, js, envelope(out));
            });
            if (!known) {
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
                reply_now(reply, js, envelope_error(command_not_found(name)));
            }
            return TRUE;
        }
        if (kind == "listen" || kind == "unlisten") {
            if (s->ctx_->permitted(kind)) reply_now(reply, js, envelope(json::Value(nullptr)));
            else reply_now(reply, js, envelope_error("operation " + kind + " is not permitted"));
            return TRUE;
        }
        reply_now(reply, js, envelope_error("invalid command message"));
        return TRUE;
    }

    static void serve(WebKitURISchemeRequest* req, gpointer self) {
        auto* s = static_cast<Shell*>(self);
        std::string path = bundle_path(webkit_uri_scheme_request_get_uri(req));
        auto asset = path.empty() ? std::nullopt : s->ctx_->asset(path);
        if (!asset) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
            webkit_uri_scheme_request_finish_error(req, err);
            g_error_free(err);
            return;
        }
        GInputStream* in = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
        webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
        g_object_unref(in);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* s = static_cast<Shell*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;  // responses of our own scheme: the default
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        std::string_view url = uri ? uri : "";
        switch (is_below(url, s->dev_url_) ? Navigation::Stay : classify_navigation(url)) {
            case Navigation::Stay:
                if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                    webkit_policy_decision_use(d);
                    return TRUE;
                }
                break;  // no second window
            case Navigation::Open:
                if (s->ctx_->permitted("open")) open_externally(std::string(url));
                break;
            case Navigation::Refuse:
                break;
        }
        webkit_policy_decision_ignore(d);
        return TRUE;
    }

    // The desktop's default opener, not waited for.
    static void open_externally(const std::string& url) {
        const char* argv[] = {"xdg-open", url.c_str(), nullptr};
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                      nullptr);
    }

    std::unique_ptr<AppContext> ctx_;
    ContentHook hook_;
    Registry registry_;
    std::string label_;
    std::string dev_url_;  // empty: the window shows the embedded bundle
    GtkWindow* main_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Tray> tray_;

    mutable std::mutex mutex_;
    std::deque<Pending> queue_;
    bool scheduled_ = false;     // a flush is queued, or one follows the page's current batch
    bool waiting_page_ = false;  // the next flush waits for the batch in flight
    int in_flight_ = 0;          // batches handed to the page and not yet run
    // Main thread only: the size of the next batch, and the one in flight.
    size_t batch_limit_ = kMinBatchEvents;
    size_t batch_events_ = 0;
    gint64 batch_started_ = 0;
    double event_micros_ = 0;
};

struct StartState {
    const std::function<std::unique_ptr<AppContext>()>* make;
    std::unique_ptr<AppContext> ctx;
    std::string error;
};

void* build_context(void* arg) {
    auto* st = static_cast<StartState*>(arg);
    try {
        st->ctx = (*st->make)();
        if (!st->ctx) st->error = "no application context";
    } catch (const std::exception& e) {
        st->error = e.what();
    } catch (...) {
        st->error = "unknown failure";
    }
    return nullptr;
}

bool g_started = false;

void on_startup(GApplication* app, gpointer) {
    g_shell->create_window(GTK_APPLICATION(app));
    g_shell->setup_tray(app);
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
    // The arguments and working directory of a later start are not used.
    if (!g_started) {
        g_started = true;
        if (GtkWindow* w = g_shell->main_window()) {
            gtk_widget_show_all(GTK_WIDGET(w));
            gtk_window_present(w);
        }
    } else {
        g_shell->on_second_instance();
    }
    return 0;
}

}  // namespace

void hide_main_window() {
    g_idle_add(
        +[](gpointer) -> gboolean {
            if (g_shell) g_shell->hide_main();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

int run(int argc, char** argv, const std::function<std::unique_ptr<AppContext>()>& make_context,
        const std::function<void(Registry&)>& setup, ContentHook content_hook) {
    StartState st{&make_context, nullptr, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &build_context, &st);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail_start(std::string("cannot start the context thread: ") + std::strerror(rc));
    pthread_join(t, nullptr);
    if (!st.ctx) fail_start("building the application context failed: " + st.error);

    if (!gtk_init_check(&argc, &argv)) fail_start("running the application failed: cannot open the display");

    std::string id = st.ctx->app_id();
    if (!g_application_id_is_valid(id.c_str())) fail_start("running the application failed: invalid id " + id);
    // Without its session bus GLib would quietly run a second, non-unique instance. The
    // connection is the process's shared one, which the application then uses (kept for good).
    GError* bus_err = nullptr;
    if (!g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err)) {
        std::string why = bus_err ? bus_err->message : "no address";
        std::replace(why.begin(), why.end(), '\n', ' ');
        fail_start("running the application failed: cannot connect to the session bus: " + why);
    }
    // Deliberately leaked: commands in flight when the loop ends are dropped with the process.
    g_shell = new Shell(std::move(st.ctx), std::move(content_hook));
    setup(g_shell->registry());

    GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &err))
        fail_start(std::string("running the application failed: ") + (err ? err->message : "cannot register"));
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace hv::app
