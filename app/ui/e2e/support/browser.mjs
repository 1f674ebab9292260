// Chromium (Debian's /usr/bin/chromium) driven by playwright-core, with the built front end served
// from app/ui/dist on a virtual origin. Nothing is downloaded; the browser reaches no network.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";

export const UI_DIR = new URL("../../", import.meta.url).pathname;
export const DIST = join(UI_DIR, "dist");
export const SCREENS = process.env.HV_UI_SCREENS ?? join(UI_DIR, "../../build/ui-screens");
export const ORIGIN = "http://halvorin.test";
export const CHROMIUM = process.env.HV_CHROMIUM ?? "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

// Why the browser suite cannot run here, or null.
export function missing() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} not installed (scripts/install-deps.sh desktop)`;
  if (!existsSync(join(DIST, "index.html"))) return "app/ui/dist missing: run make (or npm run build in app/ui)";
  return null;
}

// The dist file for a request path, falling back like the desktop shell: path, +".html",
// +"/index.html", the page document.
function distFile(pathname, dist = DIST) {
  const p = normalize(decodeURIComponent(pathname)).replace(/^\/+/, "");
  for (const c of [p, `${p}.html`, `${p}/index.html`]) {
    const f = join(dist, c);
    if (c && !c.startsWith("..") && existsSync(f) && !f.endsWith("/")) {
      try {
        return { body: readFileSync(f), type: TYPES[extname(f)] ?? "application/octet-stream" };
      } catch {
        /* a directory */
      }
    }
  }
  return { body: readFileSync(join(dist, "index.html")), type: "text/html" };
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page of the app on the virtual origin. `requests` records every URL the page asked for;
// `api` records the browser-mode /api/v1/** calls (method, URL, headers, body).
// Options besides the colour scheme, bridge and path:
// - `apiReply(call)`: the answer to a browser-mode /api/v1/** call ({method, url, path, body}):
//   {status, body, contentType?}, {abort: reason} or nothing for the default 200 {}.
// - `onApi(route)`: answers /api/v1/** itself instead (it may leave a route unanswered to stall it).
// - `external(route, url)`: handles a request off the page's origin (the account host, the
//   daemon's health route) and answers true; anything it leaves is aborted.
// - `onOther(route)`: handles every request to other origins instead (it may stall them).
// - `prepare(context)`: runs before the page opens (init scripts such as a stored session);
//   `init`, a script run before the page's own.
// - `dist`, the directory served (app/ui/dist by default); `viewport`; `clock: false` keeps the
//   page's real timers (for benchmarks); `clock: "paused"` holds the fake clock from the start, so
//   that its timers fire only when the test moves it (however slowly the machine answers).
export async function openApp(
  browser,
  {
    colorScheme = "light",
    bridge = null,
    path = "/",
    apiReply = null,
    external = null,
    prepare = null,
    viewport = null,
    dist = DIST,
    onApi = null,
    onOther = null,
    init = null,
    clock = true,
  } = {},
) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1200, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
    colorScheme,
  });
  const requests = [];
  const api = [];
  await context.route("**/*", async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    requests.push(req.url());
    if (url.origin !== ORIGIN) {
      if (onOther) return onOther(route);
      if (external && (await external(route, url))) return;
      return route.abort();
    }
    if (url.pathname.startsWith("/api/v1/")) {
      const call = { method: req.method(), url: req.url(), path: url.pathname + url.search, headers: req.headers(), body: req.postData() };
      api.push(call);
      if (onApi) return onApi(route);
      const r = apiReply ? await apiReply(call) : null;
      if (r?.abort) return route.abort(r.abort);
      if (r)
        return route.fulfill({
          status: r.status ?? 200,
          contentType: r.contentType ?? "application/json",
          body: typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? {}),
        });
      return route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
    }
    const f = distFile(url.pathname, dist);
    return route.fulfill({ status: 200, contentType: f.type, body: f.body });
  });
  if (bridge) await installBridge(context, bridge);
  if (prepare) await prepare(context);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  if (clock) {
    const start = new Date("2026-01-15T12:00:00Z");
    await page.clock.install({ time: start });
    // The installed clock runs from `start` until it is paused; 10 s later is surely still ahead.
    if (clock === "paused") await page.clock.pauseAt(new Date(start.getTime() + 10_000));
  }
  await page.goto(ORIGIN + path);
  return { context, page, requests, api };
}

// The shell's bridge object, answered by `bridge.invoke(name, args)` in node; events that
// `bridge.onEvent` is given reach the page's listen handlers.
async function installBridge(context, bridge) {
  await context.exposeBinding("__hvBridgeCall", async (_source, name, argsText) => {
    try {
      return JSON.stringify({ ok: await bridge.invoke(name, JSON.parse(argsText)) });
    } catch (e) {
      return JSON.stringify({ err: String(e?.message ?? e) });
    }
  });
  await context.addInitScript(() => {
    const listeners = new Map();
    const call = (name, args) =>
      window.__hvBridgeCall(name, JSON.stringify(args ?? {})).then((t) => {
        const r = JSON.parse(t);
        if ("err" in r) throw r.err;
        return r.ok;
      });
    window.__HALVORIN_INTERNALS__ = {
      invoke: call,
      listen: async (event, fn) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(fn);
        return async () => listeners.get(event)?.delete(fn);
      },
      __deliver: (batch) => {
        for (const [event, payload] of batch) for (const fn of listeners.get(event) ?? []) fn({ event, payload });
      },
    };
  });
}

// Decodes an RGBA or RGB 8-bit PNG (as Chromium's screenshots are) into pixels.
// Pauses the page's clock `ahead` ms from its present time: from then on time moves only when the
// test moves it. A busy machine may let the page's clock pass the target before the pause comes,
// which the clock refuses: the target is taken again from the new present.
export async function pauseSoon(page, ahead) {
  for (let tries = 0; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (tries > 5) throw e;
    }
  }
}

export function decodePng(buf) {
  let pos = 8;
  let width = 0, height = 0, channels = 4;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString("latin1", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || (data[9] !== 6 && data[9] !== 2) || data[12] !== 0) throw new Error("unsupported PNG");
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let p;
      if (f === 0) p = 0;
      else if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  return { width, height, channels, pixels: out };
}

// Saves a screenshot of the page under build/ui-screens/ and answers the share of pixels that
// are not the page background #fafafa.
export async function screen(page, name) {
  const png = await page.screenshot();
  mkdirSync(SCREENS, { recursive: true });
  writeFileSync(join(SCREENS, `${name}.png`), png);
  const { width, height, channels, pixels } = decodePng(png);
  let other = 0;
  for (let i = 0; i < width * height; i++) {
    const o = i * channels;
    if (pixels[o] !== 0xfa || pixels[o + 1] !== 0xfa || pixels[o + 2] !== 0xfa) other++;
  }
  return other / (width * height);
}
