// The desktop bridge: calls/s and p99 latency of 10,000 invoke("echo") from the page, in batches
// of 100, beside a bare script message handler with reply that answers on the main thread (the
// same payloads, same run), and the main loop's longest stall during each. Needs Xvfb and
// dbus-daemon (scripts/install-deps.sh desktop).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::app::test;

constexpr const char* kScenario = R"JS(
const N = 10000, BATCH = 100;
const bare = window.webkit.messageHandlers.bare;
async function measure(call) {
  const lat = [];
  const t0 = performance.now();
  for (let b = 0; b < N / BATCH; b++) {
    const ps = [];
    for (let i = 0; i < BATCH; i++) {
      const s = performance.now();
      ps.push(call(b * BATCH + i).then(() => lat.push(performance.now() - s)));
    }
    await Promise.all(ps);
  }
  const ms = performance.now() - t0;
  lat.sort((a, b) => a - b);
  return { rate: N / (ms / 1000), p99: lat[Math.floor(lat.length * 0.99)] };
}
const viaBridge = (i) => H.invoke("echo", { value: i });
const viaBare = (i) => bare.postMessage(["invoke", "echo", JSON.stringify({ value: i })]);
await measure(viaBridge);  // warm-up
await measure(viaBare);
await H.invoke("stall_max");
const bridge = await measure(viaBridge);
bridge.stall = await H.invoke("stall_max");
const baseline = await measure(viaBare);
baseline.stall = await H.invoke("stall_max");
await report({ bridge, baseline });
)JS";

void BM_AppBridgeEcho(benchmark::State& state) {
    for (auto _ : state) {
        fs::path dir = fs::temp_directory_path() / ("hv-bench-app-" + std::to_string(getpid()));
        fs::create_directories(dir / "fb");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        {
            std::ofstream(dir / "scenario.js") << kScenario;
            Xvfb x(dir / "fb");
            SessionBus bus;
            if (!x.ok() || !bus.ok()) {
                state.SkipWithError("Xvfb or dbus-daemon did not start");
                break;
            }
            std::map<std::string, std::string> env = {
                {"PATH", "/usr/bin:/bin"},        {"HOME", dir.string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"DISPLAY", x.display()},         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                {"GDK_BACKEND", "x11"},           {"NO_AT_BRIDGE", "1"},
                {"HALVORIN_TEST_SCRIPT", (dir / "scenario.js").string()},
            };
            if (geteuid() == 0) {
                env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
                env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
            }
            Proc app({std::string(HV_BIN_DIR) + "/halvorin-app-test"}, env, dir / "stderr");
            auto ready = app.next_line("REPORT ", std::chrono::seconds(60));
            auto line = app.next_line("REPORT ", std::chrono::seconds(300));
            hv::json::ReadResult<hv::json::Value> r = std::unexpected(hv::json::ReadError{"no report"});
            if (line) r = hv::json::parse(*line);
            if (!ready || !r || !r->is_object()) {
                state.SkipWithError("the page gave no figures");
                break;
            }
            const auto& b = (*r)["bridge"];
            const auto& base = (*r)["baseline"];
            state.SetIterationTime(10000.0 / b["rate"].get<double>());
            state.counters["bridge_calls_per_s"] = b["rate"].get<double>();
            state.counters["bridge_p99_ms"] = b["p99"].get<double>();
            state.counters["bridge_stall_max_ms"] = b["stall"].get<double>();
            state.counters["bare_calls_per_s"] = base["rate"].get<double>();
            state.counters["bare_p99_ms"] = base["p99"].get<double>();
            state.counters["bare_stall_max_ms"] = base["stall"].get<double>();
            state.counters["rate_vs_bare"] = b["rate"].get<double>() / base["rate"].get<double>();
        }
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_AppBridgeEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
