// Overview page first render: desktop mode with a fake backend whose get_events answers 10,000
// events and /api/v1/sessions 1,000 sessions, against the same page with an empty store. Each load
// is timed from navigation to the first frame after the Overview was committed with the event list
// the store fetched at start (a layout-effect mark, then the next animation frame), the empty list
// included; median of 20 loads each. Long tasks
// over 100 ms are counted. The 10,000 events also pass the threat-alert rule of the page mount.
import { launch, missing } from "../../app/ui/e2e/support/browser.mjs";
import { buildPages, openPages, removePages } from "../../app/ui/e2e/support/pages.mjs";

const LOADS = 20;
const EVENTS = 10_000;
const SESSIONS = 1_000;

const skip = missing();
if (skip) {
  console.log(`overview_render skipped: ${skip}`);
  process.exit(0);
}

// The fake desktop backend lives in the page (an init script), so that the figures are the front
// end's own and not the test browser's transport. It is a fixture, so its own work must not make a
// long task the front end would be blamed for: it builds its events from document start in chunks
// of CHUNK, each a task of its own, and get_events answers once they are all there, with a fresh
// copy (as a real bridge hands over a decoded message) made chunk by chunk the same way. Both stay
// inside the measured load. (Until this was split, the building ran in the navigation's commit task
// and one structuredClone of all 10,000 events ran in the task that then rendered them.)
const CHUNK = 500;

function backendScript(withData) {
  return {
    content: `(() => {
      const withData = ${withData};
      const kinds = ["file_open", "network_connect", "process_exec", "file_create", "llm_request"];
      const targets = ["/home/u/project/src/main.rs", "/home/u/.aws/credentials", "203.0.113.5:443", "/usr/bin/curl", "/proc/1234/fd/7"];
      const states = ["ACTIVE", "PENDING", "WAITING_APPROVAL", "EXPIRED", "TERMINATED"];
      const base = Date.UTC(2026, 0, 15, 12, 0, 0);
      // One task per call, in order: a message channel, which no timer clamping delays.
      const queue = [];
      const channel = new MessageChannel();
      channel.port1.onmessage = () => queue.shift()();
      const nextTask = () => new Promise((resolve) => { queue.push(resolve); channel.port2.postMessage(0); });
      async function inChunks(n, make) {
        const out = [];
        for (let from = 0; from < n; from += ${CHUNK}) {
          await nextTask();
          out.push(...make(from, Math.min(n, from + ${CHUNK})));
        }
        return out;
      }
      const event = (i) => ({
        id: "ev-" + i, type: kinds[i % 5], skill_name: i % 7 === 0 ? "systemd" : "claude", target: targets[i % 5],
        allowed: i % 3 !== 0, timestamp: new Date(base - i * 1000).toISOString(), reason: null,
      });
      const range = (from, to, f) => { const r = []; for (let i = from; i < to; i++) r.push(f(i)); return r; };
      const built = Promise.all([
        inChunks(withData ? ${EVENTS} : 0, (from, to) => range(from, to, event)),
        inChunks(withData ? ${SESSIONS} : 0, (from, to) => range(from, to, (i) => ({ id: "s-" + i, state: states[i % 5] }))),
      ]);
      const events = built.then(([e]) => e);
      const sessions = built.then(([, s]) => s);
      // Each answer is a fresh copy, as a real bridge hands over a decoded message.
      const answer = async (v) => {
        const list = await v;
        return inChunks(list.length, (from, to) => structuredClone(list.slice(from, to)));
      };
      const plain = (v) => Promise.resolve(structuredClone(v));
      window.__HALVORIN_INTERNALS__ = {
        invoke: (name, args) => {
          if (name === "get_events") return answer(events);
          if (name === "get_status") return plain({ connected: true });
          if (name === "get_skills") return plain([]);
          if (name === "daemon_api" && args.path === "/api/v1/sessions") return answer(sessions);
          if (name === "daemon_api" && args.path === "/api/v1/enforcement") return plain(null);
          return plain(null);
        },
        listen: async () => () => {},
      };
      window.__longTasks = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__longTasks.push(e.duration); })
        .observe({ type: "longtask", buffered: true });
    })();`,
  };
}

async function load(browser, withData) {
  const { page, context } = await openPages(browser, { clock: false, init: backendScript(withData) });
  const want = withData ? EVENTS : 0;
  await page.waitForFunction((n) => window.__pages.frames.some((f) => f.fetched && f.events === n), want, { timeout: 60_000 });
  const at = await page.evaluate((n) => window.__pages.frames.find((f) => f.fetched && f.events === n).at, want);
  // Let the sessions poll's answer land before reading the long tasks.
  await page.waitForTimeout(200);
  const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
  await context.close();
  return { at, longest };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await launch();
try {
  await buildPages();
  const runs = { empty: [], full: [] };
  await load(browser, true); // warm-up: the browser's caches
  for (let i = 0; i < LOADS; i++) {
    runs.empty.push(await load(browser, false));
    runs.full.push(await load(browser, true));
  }
  const empty = median(runs.empty.map((r) => r.at));
  const full = median(runs.full.map((r) => r.at));
  const longest = (rs) => Math.max(...rs.map((r) => r.longest)).toFixed(0);
  const over = (rs) => rs.filter((r) => r.longest > 100).length;
  console.log(`overview first frame, empty store:           median ${empty.toFixed(1)} ms over ${LOADS} loads`);
  console.log(`overview first frame, ${EVENTS} events/${SESSIONS} sessions: median ${full.toFixed(1)} ms over ${LOADS} loads`);
  console.log(`ratio ${(full / empty).toFixed(2)}x (goal <= 1.5x)`);
  console.log(`longest task: empty ${longest(runs.empty)} ms, full ${longest(runs.full)} ms; ` +
    `loads with a task over 100 ms: empty ${over(runs.empty)}/${LOADS}, full ${over(runs.full)}/${LOADS}`);
} finally {
  await browser.close();
  await removePages();
}
