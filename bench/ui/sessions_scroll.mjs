// Scrolls the Sessions page's open group of N sessions from top to bottom in 50 steps, one per
// animation frame, in Chromium (desktop mode, a fake daemon behind the bridge), and reports the
// p95 frame time and the most session rows that were in the document at once. The same run
// measures 100 sessions as the baseline: the goal is at most 100 rows in the document and a p95
// within 1.25 times the baseline's.
import { join } from "node:path";
import { launch, missing, openApp, UI_DIR } from "../../app/ui/e2e/support/browser.mjs";
import { buildHarness } from "../../app/ui/e2e/support/harness.mjs";

const STEPS = 50;
const ROUNDS = Number(process.env.HV_BENCH_ROUNDS ?? 3);

function sessions(n) {
  const base = Date.parse("2026-01-15T12:00:00Z");
  return Array.from({ length: n }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    agent_type: "claude",
    actor: "bench@example.com",
    state: i % 7 === 0 ? "ACTIVE" : "EXPIRED",
    privileged: i % 11 === 0,
    start_time: new Date(base - i * 60_000).toISOString(),
    end_time: i % 7 === 0 ? null : new Date(base - i * 60_000 + 30_000).toISOString(),
    event_count: i * 3,
  }));
}

function fakeBridge(list) {
  return {
    async invoke(name, args) {
      if (name !== "daemon_api") throw new Error(`Command ${name} not found`);
      if (args.path === "/api/v1/sessions") return list;
      if (args.path === "/api/v1/containment/status") return { available: true, sessions: [] };
      throw new Error(`daemon ${args.method} ${args.path} -> 404 Not Found`);
    },
  };
}

function p95(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.ceil(v.length * 0.95) - 1)];
}

async function measure(browser, harness, n) {
  const { page, context } = await openApp(browser, { bridge: fakeBridge(sessions(n)), dist: harness.dist, path: harness.path, clock: false });
  await page.locator("[data-group=claude] > button").click();
  await page.locator("[data-group=claude] tbody tr[data-session-id]").first().waitFor();
  const frames = [];
  let maxRows = 0;
  for (let r = 0; r < ROUNDS; r++) {
    const out = await page.evaluate(async (steps) => {
      const main = document.getElementById("main");
      const rows = () => document.querySelectorAll("tbody tr[data-session-id]").length;
      const frame = () => new Promise((res) => requestAnimationFrame(res));
      main.scrollTop = 0;
      await frame();
      await frame();
      const times = [];
      let most = rows();
      let last = await frame();
      for (let i = 1; i <= steps; i++) {
        main.scrollTop = ((main.scrollHeight - main.clientHeight) * i) / steps;
        const t = await frame();
        times.push(t - last);
        last = t;
        most = Math.max(most, rows());
      }
      // The last step must have reached the oldest session.
      const bottom = document.querySelector("tbody tr[data-session-id]:last-of-type td span")?.textContent;
      return { times, most, bottom };
    }, STEPS);
    if (out.bottom !== "#1") throw new Error(`scrolling ${n} sessions did not reach #1 (last row ${out.bottom})`);
    frames.push(...out.times);
    maxRows = Math.max(maxRows, out.most);
  }
  await context.close();
  return { sessions: n, p95_ms: Number(p95(frames).toFixed(2)), max_rows_in_dom: maxRows };
}

const why = missing();
if (why) {
  console.log(`sessions_scroll: skipped (${why})`);
  process.exit(0);
}
const harness = await buildHarness("sessions-bench", join(UI_DIR, "e2e/sessions/index.html"));
const browser = await launch();
try {
  const baseline = await measure(browser, harness, 100);
  const large = await measure(browser, harness, 10_000);
  const ratio = large.p95_ms / baseline.p95_ms;
  console.log(JSON.stringify({ baseline, large, p95_ratio: Number(ratio.toFixed(3)) }));
  const ok = large.max_rows_in_dom <= 100 && ratio <= 1.25;
  console.log(`sessions_scroll: ${ok ? "goal met" : "goal missed"} (rows ${large.max_rows_in_dom} <= 100, p95 ratio ${ratio.toFixed(3)} <= 1.25)`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser.close();
}
