// Frame times of the provenance graph page in Chromium: 200 events with 50 blocked links while the
// layout runs and after it has cooled (particles still moving), and, in the same run, the page with
// no events as the baseline. Frame time = the interval between animation frames (p95 over a window);
// "work" = the time spent in the page's animation-frame callbacks per frame.
// Usage: node bench/ui/graph.mjs   (needs app/ui/node_modules and /usr/bin/chromium)
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";

const here = new URL(".", import.meta.url).pathname;
const UI = join(here, "../../app/ui");
const CHROMIUM = process.env.HV_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(join(UI, "node_modules/vite")) || !existsSync(CHROMIUM)) {
  console.log("bench ui/graph: skipped (app/ui/node_modules or chromium missing)");
  process.exit(0);
}
const { build } = await import(join(UI, "node_modules/vite/dist/node/index.js"));
const { chromium } = await import(join(UI, "node_modules/playwright-core/index.mjs"));

const out = mkdtempSync(join(tmpdir(), "hv-bench-graph-"));
const nm = join(UI, "node_modules");
await build({
  root: join(here, "graph"),
  logLevel: "error",
  configFile: false,
  esbuild: { jsx: "automatic" },
  resolve: {
    alias: [
      { find: /^react-dom(\/.*)?$/, replacement: join(nm, "react-dom") + "$1" },
      { find: /^react(\/.*)?$/, replacement: join(nm, "react") + "$1" },
    ],
  },
  build: { outDir: out, emptyOutDir: true },
});

const ORIGIN = "http://bench.test";
const busy = [];
for (let i = 0; i < 200; i++)
  busy.push({ kind: "file_open", process: `proc${i % 20}`, target: `/data/file-${i}`, allowed: i >= 50, timestamp: "2026-01-01T00:00:00Z" });

function p95(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
}

async function run(browser, events) {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await ctx.route("**/*", async (route) => {
    const u = new URL(route.request().url());
    if (u.origin !== ORIGIN) return route.abort();
    if (u.pathname === "/api/v1/events") return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(events) });
    if (u.pathname === "/api/v1/attack-chains") return route.fulfill({ status: 200, contentType: "application/json", body: "[]" });
    const f = join(out, u.pathname === "/" ? "index.html" : u.pathname.slice(1));
    const type = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" }[extname(f)] ?? "application/octet-stream";
    return route.fulfill({ status: 200, contentType: type, body: existsSync(f) ? readFileSync(f) : "" });
  });
  // Every animation-frame callback timed; a probe loop records the frame intervals.
  await ctx.addInitScript(() => {
    const raf = window.requestAnimationFrame.bind(window);
    const w = window;
    w.__frames = [];
    w.__work = 0;
    w.requestAnimationFrame = (cb) =>
      raf((t) => {
        const s = performance.now();
        cb(t);
        w.__work += performance.now() - s;
      });
    let last = 0;
    const probe = (t) => {
      if (last) w.__frames.push({ dt: t - last, work: w.__work });
      w.__work = 0;
      last = t;
      raf(probe);
    };
    raf(probe);
  });
  const page = await ctx.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(ORIGIN + "/");
  const shown = events.length ? "canvas" : "text=No events yet";
  await page.waitForSelector(shown, { timeout: 20000 });
  const start = await page.evaluate(() => window.__frames.length);
  await page.waitForFunction((n) => window.__frames.length >= n + 300, start, { timeout: 60000 });
  const frames = await page.evaluate(() => window.__frames);
  await ctx.close();
  const layout = frames.slice(start, start + 50);
  const cooled = frames.slice(start + 100, start + 300);
  return { layout, cooled };
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const empty = await run(browser, []);
  const graph = await run(browser, busy);
  const f = (xs, k) => p95(xs.map((x) => x[k])).toFixed(2);
  const base = p95(empty.cooled.map((x) => x.dt));
  const cooled = p95(graph.cooled.map((x) => x.dt));
  console.log("bench ui/graph (200 events, 50 blocked links), p95 in ms:");
  console.log(`  no events (baseline): frame ${f(empty.cooled, "dt")}  work ${f(empty.cooled, "work")}`);
  console.log(`  layout running:       frame ${f(graph.layout, "dt")}  work ${f(graph.layout, "work")}`);
  console.log(`  after cool-down:      frame ${f(graph.cooled, "dt")}  work ${f(graph.cooled, "work")}`);
  console.log(`  cooled / baseline frame time: ${(cooled / base).toFixed(2)} (goal <= 1.5)`);
} finally {
  await browser.close();
  rmSync(out, { recursive: true, force: true });
}
