// The page mount of e2e/pages, built once per test process into a temporary directory (removed by
// removePages) and opened like the app; window.__pages drives it (see e2e/pages/main.tsx).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { UI_DIR, openApp } from "./browser.mjs";

let built = null;

export function buildPages() {
  built ??= (async () => {
    const { build } = await import("vite");
    const outDir = mkdtempSync(join(tmpdir(), "hv-ui-pages-"));
    await build({ configFile: join(UI_DIR, "e2e/pages/vite.config.mjs"), build: { outDir } });
    return outDir;
  })();
  return built;
}

export async function removePages() {
  if (!built) return;
  const dir = await built.catch(() => null);
  if (dir) rmSync(dir, { recursive: true, force: true });
  built = null;
}

export async function openPages(browser, { page = "dashboard", ...options } = {}) {
  const dist = await buildPages();
  const opened = await openApp(browser, { ...options, dist, path: `/#${page}` });
  await opened.page.waitForFunction(() => window.__pages !== undefined);
  return opened;
}

// A fake desktop backend: `state` holds what its commands answer and `calls` what it was asked.
export function fakeBackend({ events = [], sessions = [], status = { connected: true }, enforcement = null } = {}) {
  const backend = {
    state: { events, sessions, status, enforcement, statusStall: false },
    calls: [],
    async invoke(name, args) {
      backend.calls.push({ name, args });
      const s = backend.state;
      switch (name) {
        case "get_events":
          return s.events;
        case "get_status":
          return s.status;
        case "update_policy":
          return true;
        case "daemon_api":
          if (args.path === "/api/v1/sessions") return s.sessions;
          if (args.path === "/api/v1/enforcement") return s.enforcement;
          if (args.path === "/api/v1/status") {
            if (s.statusStall) return new Promise(() => {});
            if (!s.status.connected) throw new Error("error sending request for url (http://127.0.0.1:7700/api/v1/status)");
            return s.status;
          }
          throw new Error(`daemon ${args.method} ${args.path} -> 404 Not Found`);
        default:
          return null;
      }
    },
  };
  return backend;
}
