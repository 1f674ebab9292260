// Events/s of the desktop event stream beside a bare reader that only splits and parses the same
// lines, in one run: through the stream reader into a sink storing each event (no window), and,
// under Xvfb, from a socket peer through the test build of the program into the page, where the
// front end's store (bundled by bench/ui/app_stream/page.ts) takes each event with addEvent;
// there also the longest stall of the GTK main loop and of the page. And one 1,000-event reply
// read and converted. The window case needs Xvfb, dbus-daemon and app/ui/node_modules.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "daemon/access.hpp"
#include "daemon/events.hpp"
#include "daemon/stream.hpp"
#include "socket_peer.hpp"

#ifdef HV_APP_STREAM_PAGE
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#endif

namespace {

namespace fs = std::filesystem;
constexpr int kLines = 100000;

std::string event_line(int i) {
    return R"({"type":"event","payload":{"id":"ev-)" + std::to_string(i) +
           R"(","kind":"llm_request","pid":4242,"uid":1000,"process":"claude","target":"api.anthropic.com:443","allowed":true,"reason":null,"timestamp":"2026-01-02T03:04:05.123Z","llm_context":{"provider":"anthropic","model":"claude","response_text":null,"tool_call":null,"usage":{"input_tokens":12,"output_tokens":null},"response_ts":null}}})";
}

const std::string& all_lines() {
    static const std::string text = [] {
        std::string s;
        for (int i = 0; i < kLines; ++i) s += event_line(i) + "\n";
        return s;
    }();
    return text;
}

struct Env {
    fs::path dir;
    Env() {
        char tmpl[] = "/tmp/hv-bench-stream-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("HALVORIN_TEST_ROOT", (dir / "root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~Env() { fs::remove_all(dir); }
    fs::path socket() const { return dir / "halvorin/daemon.sock"; }
};
Env& env() {
    static Env e;
    return e;
}

class StoringSink final : public hv::app::EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        if (event != "security-event") return;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(payload));
        if (events_.size() >= kLines) done_.notify_all();
    }
    bool wait_all() {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(60), [this] { return events_.size() >= kLines; });
    }
    bool in_order() {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < kLines; ++i)
            if (events_[i].rfind("{\"id\":\"ev-" + std::to_string(i) + "\"", 0) != 0) return false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::string> events_;
};

// The peer sends every line, then holds the connection until the reader has them.
void serve(int fd) {
    hv::app::test::SocketPeer::read_line(fd);
    hv::app::test::SocketPeer::write_all(fd, all_lines());
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 60000);  // the reader closes when it is done
}

void BM_StreamToSink(benchmark::State& state) {
    all_lines();
    hv::app::test::SocketPeer peer(env().socket(), serve);
    bool ordered = true;
    for (auto _ : state) {
        StoringSink sink;
        auto t0 = std::chrono::steady_clock::now();
        {
            hv::app::daemon::EventStream stream(sink);
            stream.start();
            if (!sink.wait_all()) {
                state.SkipWithError("not every event arrived");
                return;
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        ordered = ordered && sink.in_order();
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["in_order"] = ordered ? 1 : 0;
}

// Reads `lines` lines from the socket at `path` after the subscription, parsing each; seconds
// taken (connect included), or a negative value when the read fell short.
double bare_read(const std::string& path, int lines) {
    auto t0 = std::chrono::steady_clock::now();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    hv::app::test::SocketPeer::write_all(fd, "{\"type\":\"subscribe\"}\n");
    std::string buf;
    int count = 0;
    char chunk[8192];
    while (count < lines) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = buf.find('\n', start)) != std::string::npos) {
            auto v = hv::json::parse(std::string_view(buf).substr(start, nl - start));
            benchmark::DoNotOptimize(v);
            ++count;
            start = nl + 1;
        }
        buf.erase(0, start);
    }
    ::close(fd);
    if (count != lines) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BareReader(benchmark::State& state) {
    all_lines();
    hv::app::test::SocketPeer peer(env().socket(), serve);
    for (auto _ : state) {
        double secs = bare_read(hv::app::daemon::socket_path(), kLines);
        if (secs < 0) {
            state.SkipWithError("short read");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Reply1000(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
        std::string line = event_line(i);
        // The element is the payload of the stream line.
        auto at = line.find("\"payload\":") + 10;
        if (i) body += ",";
        body.append(line, at, line.size() - at - 1);
    }
    body += "]";
    for (auto _ : state) {
        hv::json::Value out = hv::json::Value::array();
        for (auto& e : hv::app::daemon::read_event_list(body))
            out.push_back(hv::app::daemon::event_value(hv::app::daemon::to_ui_event(std::move(e))));
        benchmark::DoNotOptimize(out);
        if (out.size() != 1000) state.SkipWithError("not every event was read");
    }
}

#ifdef HV_APP_STREAM_PAGE
// The page's side: the front end's store takes every "security-event" through the bridge's
// listenBackendEvent and addEvent. Measured there: the time from start_event_stream to the
// 100,000th event, the order, the longest delivered batch (one page task: from its first event
// to the microtask after it) and how late a 5 ms page timer ran at worst; the GTK main loop's
// longest stall comes from the program's own 5 ms timer (stall_max). Both stalls are also taken
// with the page idle for 2 s before the stream starts, as their baseline on this machine.
constexpr const char* kPageScenario = R"JS(
const N = 100000;
const S = globalThis.HvStreamPage;
let addMs = 0;
const tasks = [];
let got = 0, ordered = true, tEnd = 0, taskMax = 0, taskStart = -1, batches = 0, connected = false;
let done;
const all = new Promise((resolve) => { done = resolve; });
let gapMax = 0, due = performance.now() + 5, ticking = true;
(function tick() {
  const now = performance.now();
  gapMax = Math.max(gapMax, now - due);
  due = now + 5;
  if (ticking) setTimeout(tick, 5);
})();
await S.listen("daemon-connected", ({ payload }) => { if (payload === true) connected = true; });
await S.listen("security-event", ({ payload }) => {
  if (taskStart < 0) {
    taskStart = performance.now();
    batches++;
    queueMicrotask(() => { const d = performance.now() - taskStart; tasks.push(d); taskMax = Math.max(taskMax, d); taskStart = -1; });
  }
  const id = payload && payload.id;
  if (typeof id === "string" && id.startsWith("ev-")) {
    if (id !== "ev-" + got) ordered = false;
    got++;
    if (got === N) { tEnd = performance.now(); done(true); }
  }
  if (!USE_STORE) return;
  const ta = performance.now();
  S.store.getState().addEvent(payload);
  addMs += performance.now() - ta;
});
// addEvent alone, 10,000 times on one event (this also warms the page up).
const sample = {id:"x",type:"llm_request",skill_name:"claude",target:"api.anthropic.com:443",allowed:true,timestamp:"2026-01-02T03:04:05.123Z",reason:null};
let tl = performance.now();
for (let i = 0; i < 10000 && USE_STORE; i++) S.store.getState().addEvent(sample);
const localUs = (performance.now() - tl) / 10;
S.store.setState({ events: [] });
// The baseline of both stalls: the same page and program idle for 2 s.
await H.invoke("stall_max");
gapMax = 0;
await new Promise((r) => setTimeout(r, 2000));
const idleStall = await H.invoke("stall_max");
const idleGap = gapMax;
gapMax = 0;
const t0 = performance.now();
await S.invoke("start_event_stream");
const complete = await Promise.race([all, new Promise((r) => setTimeout(() => r(false), 120000))]);
const stall = await H.invoke("stall_max");
ticking = false;
const events = S.store.getState().events;
await report({
  complete, got, ordered, connected, batches, stall, taskMax, gapMax,
  rate: complete ? N / ((tEnd - t0) / 1000) : 0,
  tasksOver50: tasks.filter((d) => d > 50).length, taskP99: tasks.sort((a, b) => a - b)[Math.floor(tasks.length * 0.99)],
  localUs: USE_STORE ? localUs : 0, addMs, idleStall, idleGap, stored: events.length, newest: events.length ? events[0].id : null,
});
)JS";

// VmHWM (kB) of a process and of each child (the web process), from /proc.
std::pair<long, long> peak_kb(pid_t pid) {
    auto hwm = [](pid_t p) -> long {
        std::ifstream in("/proc/" + std::to_string(p) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return 0;
    };
    long children = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t c;
        while (in >> c) children = std::max(children, hwm(c));
    }
    return {hwm(pid), children};
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The peer of the page's stream: the subscription's acknowledgement and every line, then the
// connection is held (as the daemon holds a subscriber) until `release`.
void serve_held(int fd, const std::atomic<bool>& release) {
    hv::app::test::SocketPeer::read_line(fd);
    hv::app::test::SocketPeer::write_all(fd, "{\"type\":\"subscribed\"}\n" + all_lines());
    char sink[256];
    while (!release) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

// One start of the program on the page scenario (`store`: the store takes the events, else the
// page's listener only counts them); the page's report with the peaks and the machine's noise
// added, or the reason there is none.
hv::json::ReadResult<hv::json::Value> run_page(const fs::path& dir, const hv::app::test::Xvfb& x,
                                               const hv::app::test::SessionBus& bus, const std::string& bundle,
                                               bool store) {
    using namespace hv::app::test;
    auto failure = [](std::string why) { return std::unexpected(hv::json::ReadError{std::move(why)}); };
    std::ofstream(dir / "scenario.js") << bundle << "\nconst USE_STORE = " << (store ? "true" : "false") << ";\n"
                                       << kPageScenario;
    std::map<std::string, std::string> penv = {
        {"PATH", "/usr/bin:/bin"},        {"HOME", dir.string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"HALVORIN_TEST_ROOT", (dir / "root").string()},
        {"DISPLAY", x.display()},         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"GDK_BACKEND", "x11"},           {"NO_AT_BRIDGE", "1"},
        {"HALVORIN_TEST_SCRIPT", (dir / "scenario.js").string()},
    };
    if (geteuid() == 0) {
        penv["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
        penv["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    }
    Proc app({std::string(HV_BIN_DIR) + "/halvorin-app-test"}, penv, dir / "stderr");
    auto ready = app.next_line("REPORT ", std::chrono::seconds(60));
    if (!ready) return failure("the program did not start: " + read_file(dir / "stderr"));
    // The machine's own noise over the same window: how late a 5 ms timer of this process runs.
    std::atomic<bool> timing{true};
    std::atomic<long> late_max_us{0};
    std::thread timer([&] {
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (timing) {
            std::this_thread::sleep_until(due);
            auto now = std::chrono::steady_clock::now();
            long late = std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
            if (late > late_max_us) late_max_us = late;
            due = now + std::chrono::milliseconds(5);
        }
    });
    auto line = app.next_line("REPORT ", std::chrono::seconds(200));
    timing = false;
    timer.join();
    auto [app_kb, web_kb] = peak_kb(app.pid());
    if (!line) return failure("the page gave no figures: " + read_file(dir / "stderr"));
    auto r = hv::json::parse(*line);
    if (!r || !r->is_object()) return failure("the page gave no figures: " + *line);
    if (!(*r)["complete"].is_boolean() || !(*r)["complete"].get<bool>())
        return failure("the page got " + *line + " (100000 events expected)");
    (*r)["app_kb"] = app_kb;
    (*r)["web_kb"] = web_kb;
    (*r)["late_ms"] = late_max_us / 1000.0;
    return r;
}

void BM_StreamToPage(benchmark::State& state) {
    using namespace hv::app::test;
    const std::string bundle = read_file(HV_APP_STREAM_PAGE);
    if (bundle.empty()) {
        state.SkipWithError("the page bundle is missing (app/ui/node_modules at configure time)");
        return;
    }
    all_lines();
    for (auto _ : state) {
        fs::path dir = fs::temp_directory_path() / ("hv-bench-stream-page-" + std::to_string(getpid()));
        fs::create_directories(dir / "fb");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        std::atomic<bool> release{false};
        {
            SocketPeer bare_peer(dir / "bare.sock", [&](int fd) { serve_held(fd, release); });
            SocketPeer page_peer(dir / "run/halvorin/daemon.sock", [&](int fd) { serve_held(fd, release); });
            Xvfb x(dir / "fb");
            SessionBus bus;
            if (!x.ok() || !bus.ok() || !bare_peer.listening() || !page_peer.listening()) {
                state.SkipWithError("Xvfb, dbus-daemon or the socket peers did not start");
                break;
            }
            // The bare reader of the same lines (acknowledgement included), the page with the
            // front end's store, then the page whose listener only counts, in the same run.
            double bare = bare_read((dir / "bare.sock").string(), kLines + 1);
            auto r = run_page(dir, x, bus, bundle, true);
            auto counting = r ? run_page(dir, x, bus, bundle, false) : r;
            release = true;
            if (bare < 0 || !r || !counting) {
                const std::string why = bare < 0 ? std::string("the bare reader fell short")
                                                 : (r ? counting : r).error().to_string();
                state.SkipWithError(why.c_str());
                break;
            }
            const auto& v = *r;
            const double rate = v["rate"].get<double>();
            state.SetIterationTime(kLines / rate);
            state.counters["page_events_per_s"] = rate;
            state.counters["bare_events_per_s"] = (kLines + 1) / bare;
            state.counters["counting_page_events_per_s"] = (*counting)["rate"].get<double>();
            state.counters["rate_vs_bare"] = rate * bare / (kLines + 1);
            state.counters["in_order"] = v["ordered"].get<bool>() && (*counting)["ordered"].get<bool>() ? 1 : 0;
            state.counters["connected"] = v["connected"].get<bool>() ? 1 : 0;
            state.counters["stored_ok"] = v["stored"].get<double>() == 500 && v["newest"] == hv::json::Value("ev-99999");
            state.counters["main_loop_stall_max_ms"] = v["stall"].get<double>();
            state.counters["counting_main_loop_stall_max_ms"] = (*counting)["stall"].get<double>();
            state.counters["idle_main_loop_stall_max_ms"] = v["idleStall"].get<double>();
            state.counters["bench_timer_late_max_ms"] = v["late_ms"].get<double>();
            state.counters["page_task_max_ms"] = v["taskMax"].get<double>();
            state.counters["page_task_p99_ms"] = v["taskP99"].get<double>();
            state.counters["page_tasks_over_50ms"] = v["tasksOver50"].get<double>();
            state.counters["page_timer_late_max_ms"] = v["gapMax"].get<double>();
            state.counters["idle_page_timer_late_max_ms"] = v["idleGap"].get<double>();
            state.counters["page_batches"] = v["batches"].get<double>();
            state.counters["add_event_us"] = v["localUs"].get<double>();
            state.counters["page_add_event_share"] = v["addMs"].get<double>() / (kLines / rate * 1000);
            state.counters["app_peak_mb"] = v["app_kb"].get<double>() / 1024.0;
            state.counters["web_peak_mb"] = v["web_kb"].get<double>() / 1024.0;
            state.counters["counting_web_peak_mb"] = (*counting)["web_kb"].get<double>() / 1024.0;
        }
        fs::remove_all(dir);
    }
}
#endif

}  // namespace

BENCHMARK(BM_StreamToSink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reply1000)->Unit(benchmark::kMillisecond);
#ifdef HV_APP_STREAM_PAGE
BENCHMARK(BM_StreamToPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif
