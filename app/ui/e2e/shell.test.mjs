// The shell, the store's polling, the notifications and the health banner in Chromium, with the
// daemon's routes and the account host faked at the network.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { accountHost, externals, storedSession, withSession, TEST_USER } from "./support/account.mjs";
import { launch, missing, openApp, screen } from "./support/browser.mjs";

const skip = missing();
const HEALTH = "http://127.0.0.1:7700/api/v1/health/components";

// Waits (in real time) until `count()` has not changed for 400 ms.
async function settle(page, count) {
  let last = count();
  for (let quiet = 0; quiet < 4; ) {
    await page.waitForTimeout(100);
    const now = count();
    quiet = now === last ? quiet + 1 : 0;
    last = now;
  }
}

// What `read()` answers once the page has made the calls a test expects (`want`) and then no more
// for 400 ms: a busy machine may still be making the last of them when the page first looks quiet.
async function settleAt(page, read, want) {
  for (let i = 0; i < 200 && !isDeepStrictEqual(read(), want); i++) await page.waitForTimeout(100);
  await settle(page, () => JSON.stringify(read()));
  return read();
}

// The daemon's health route, answered by `answer()`: a document, {abort}, or {http, body}.
function healthRoute(answer) {
  const calls = [];
  const external = async (route, url) => {
    if (url.href !== HEALTH) return false;
    calls.push(url.href);
    const r = answer();
    if (r.abort) await route.abort(r.abort);
    else if (r.http) await route.fulfill({ status: r.http, contentType: "application/json", body: typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? {}) });
    else await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(r) });
    return true;
  };
  return { external, calls };
}

const comp = (id, label, status, detail) => ({ id, label, critical: id !== "engine" && id !== "tls", status, detail });
const HEALTHY = {
  status: "ok",
  components: [comp("daemon", "Security daemon", "ok", "API responding"), comp("ebpf", "Kernel enforcement (eBPF/LSM)", "ok", "LSM hooks attached")],
};

describe("shell in browser mode", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  it("polls the daemon behind the sign-in screen", async () => {
    const { page, context, api } = await openApp(browser);
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await settle(page, () => api.length);
    await page.clock.runFor(10_000);
    const count = (p) => api.filter((c) => c.path === p).length;
    const counts = () => ({
      status: count("/api/v1/status"),
      threats: count("/api/v1/threats"),
      policy: count("/api/v1/policy"),
      secrets: count("/api/v1/secrets"),
      events: count("/api/v1/events?limit=100"),
      llm: count("/api/v1/events?limit=200&kind=llm_request,llm_response,llm_tool_call"),
    });
    const want = { status: 4, threats: 2, policy: 1, secrets: 1, events: 4, llm: 2 };
    assert.deepEqual(await settleAt(page, counts, want), want, api.map((c) => c.path).join("\n"));
    assert.ok(api.every((c) => c.method === "GET" && !("authorization" in c.headers)));
    await context.close();
  });

  it("raises one sticky notification per failed status check", async () => {
    const { page, context } = await openApp(browser, {
      apiReply: (c) => (c.path === "/api/v1/status" ? { status: 401, body: "Unauthorized", contentType: "text/plain" } : null),
    });
    const toast = page.locator("[data-toast-id]");
    await toast.first().waitFor();
    assert.equal(await toast.count(), 1);
    assert.equal(await toast.first().getAttribute("data-toast-id"), "toast-1");
    assert.match(await toast.first().innerText(), /Daemon unreachable\s+Could not connect to halvorin-daemon/);
    await page.clock.runFor(60_000);
    await page.waitForFunction(() => document.querySelectorAll("[data-toast-id]").length === 5);
    const ids = await toast.evaluateAll((els) => els.map((e) => e.getAttribute("data-toast-id")));
    assert.equal(ids.length, 5);
    assert.ok(ids.includes("toast-1") === false && Number(ids[0].slice(6)) > 5, ids.join(","));
    await context.close();
  });

  it("starts signed in from a stored session and shows the shell, the badge and the account page", async () => {
    const events = [
      { id: "1", kind: "file_open", process: "node", target: "/home/u/.ssh/id_rsa", allowed: false, timestamp: "2026-01-15T11:59:00Z" },
      { id: "2", kind: "network_connect", process: "npm", target: "104.16.0.1:443", allowed: false, timestamp: "2026-01-15T11:58:00Z" },
      { id: "3", kind: "file_open", process: "cat", target: "/etc/hosts", allowed: false, timestamp: "2026-01-15T11:57:00Z" },
      { id: "4", kind: "process_exec", process: "bash", target: "/usr/bin/curl", allowed: false, timestamp: "2026-01-15T11:56:00Z" },
      { id: "5", kind: "process_exec", process: "bash", target: "/usr/bin/ls", allowed: true, timestamp: "2026-01-15T11:55:00Z" },
    ];
    const account = accountHost(({ op }) => (op === "logout" ? { status: 204, body: "" } : null));
    const health = healthRoute(() => HEALTHY);
    const { page, context } = await openApp(browser, {
      prepare: withSession(),
      external: externals(account.external, health.external),
      apiReply: (c) => (c.path.startsWith("/api/v1/events?limit=100") ? { body: events } : null),
    });
    await page.locator("nav[aria-label=Main]").waitFor();
    const entries = await page.locator("nav[aria-label=Main] li button").allInnerTexts();
    assert.deepEqual(entries.map((t) => t.replace(/\s+\d+$/, "")), ["Overview", "Sessions", "Threats", "Agent Skills", "File Access", "Enforcement"]);
    await page.locator("[data-testid=threat-badge]").waitFor();
    assert.equal(await page.locator("[data-testid=threat-badge]").innerText(), "2");
    assert.equal(await page.locator("main").getAttribute("data-page-id"), "dashboard");
    assert.ok((await screen(page, "shell")) > 0.05);

    await page.locator("button[data-page=profile]").click();
    await page.getByRole("heading", { name: "Profile" }).waitFor();
    assert.equal(await page.locator("[data-testid=profile-email]").innerText(), TEST_USER.email);
    assert.equal(await page.locator("[data-testid=profile-user-id]").innerText(), TEST_USER.id);
    assert.equal(await page.locator("[data-testid=avatar]").innerText(), "O");
    assert.ok((await screen(page, "profile")) > 0.05);

    // Sign out from the account page: the sign-in screen at once; signing in again returns to it.
    await page.locator("main").getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    assert.deepEqual(account.calls.map((c) => c.op), ["logout"]);
    assert.equal(account.calls[0].headers.authorization, "Bearer test-access-token");
    await context.close();
  });

  it("lives with odd daemon answers and keeps the last data", async () => {
    let bad = false;
    const good = [{ id: "k", kind: "file_open", process: "cat", target: "/root/.ssh/id_ed25519", allowed: false, timestamp: "t" }];
    const odd = [null, 7, { kind: 5, process: null, target: "x".repeat(1 << 20), allowed: false }, { target: null, allowed: false, kind: "process_exec" }];
    const { page, context } = await openApp(browser, {
      prepare: withSession(),
      apiReply: (c) => {
        if (c.path === "/api/v1/events?limit=100") return { body: bad ? odd : good };
        if (c.path === "/api/v1/threats") return bad ? { body: "<html>oops</html>", contentType: "text/html" } : { body: [] };
        if (c.path === "/api/v1/status") return bad ? { body: "not json", contentType: "text/plain" } : { body: { version: "0.1.0" } };
        return null;
      },
    });
    await page.locator("[data-testid=threat-badge]").waitFor();
    assert.equal(await page.locator("[data-testid=threat-badge]").innerText(), "1");
    bad = true;
    await page.clock.runFor(10_000);
    await page.locator("[data-toast-id]").first().waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=threat-badge]")?.textContent === "1");
    assert.ok(await page.locator("nav[aria-label=Main]").isVisible());
    await context.close();
  });

  it("returns to the page last shown after signing in again", async () => {
    const account = accountHost(({ op, body }) =>
      op === "token?grant_type=password"
        ? { body: { ...storedSession({ id: "u-2", email: body.email }), expires_in: 3600 } }
        : op === "logout"
          ? { abort: "failed" }
          : null,
    );
    const { page, context } = await openApp(browser, { prepare: withSession(), external: account.external });
    await page.locator("button[data-page=file-access]").click();
    await page.locator("nav[aria-label=Main]").getByRole("button", { name: "Sign out" }).click();
    await page.locator("#email").fill("back@example.com");
    await page.locator("#password").fill("secret1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator("main[data-page-id=file-access]").waitFor();
    await context.close();
  });

  it("gives up the session check after 3 seconds", async () => {
    const account = accountHost(() => ({ hang: true }));
    const { page, context } = await openApp(browser, {
      prepare: withSession(storedSession(TEST_USER, 1000)),
      external: account.external,
    });
    await page.locator("[data-testid=auth-pending]").waitFor();
    assert.deepEqual(account.calls.map((c) => c.op), ["token?grant_type=refresh_token"]);
    await page.clock.runFor(3_000);
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await context.close();
  });
});

describe("shell in desktop mode", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  it("an unreachable daemon reported by get_status raises no notification", async () => {
    const calls = [];
    const bridge = {
      invoke: async (name) => {
        calls.push(name);
        if (name === "get_status")
          return { connected: false, driver_connected: null, version: null, uptime: null, threats_blocked: null, skills_monitored: null, ebpf_active: null, kernel_monitoring: null, enforce_mode: null };
        if (name === "daemon_health") throw "error sending request: connection refused";
        return [];
      },
    };
    // The clock moves only by the test's 10 s, however long the page takes to start.
    const { page, context, api } = await openApp(browser, { bridge, prepare: withSession(), clock: "paused" });
    await page.locator("[data-testid=health-banner][data-tone=red]").waitFor();
    await page.clock.runFor(10_000);
    // At mount, again when the stored session signs the user in, then once by the timer; the
    // Overview page asks twice more in those 10 s (every 5 s while the daemon is disconnected).
    assert.equal(await settleAt(page, () => calls.filter((c) => c === "get_status").length, 5), 5);
    assert.equal(await page.locator("[data-toast-id]").count(), 0);
    assert.deepEqual(api, []);
    await context.close();
  });
});

describe("health banner", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  // The clock stands still until a test moves it: a check that is slow to be answered on a busy
  // machine is never overtaken by its own 4 s limit.
  async function open(answer) {
    const health = healthRoute(answer);
    const app = await openApp(browser, { prepare: withSession(), external: health.external, clock: "paused" });
    await app.page.locator("nav[aria-label=Main]").waitFor();
    await settle(app.page, () => health.calls.length);
    return { ...app, health };
  }
  const banner = (page) => page.locator("[data-testid=health-banner]");

  it("turns red within 10 s of the route failing, then checks every 5 s", async () => {
    let down = false;
    const { page, context, health } = await open(() => (down ? { abort: "failed" } : HEALTHY));
    assert.equal(health.calls.length, 1);
    assert.equal(await banner(page).count(), 0);
    down = true;
    await page.clock.runFor(10_000);
    await banner(page).waitFor();
    assert.equal(await banner(page).getAttribute("data-tone"), "red");
    assert.match(await banner(page).innerText(), /Security daemon not reachable — run sudo systemctl start halvorin-daemon auto-retrying\.\.\./);
    // Step by step: a check still on its way when the clock jumps past its 4 s limit is abandoned
    // before it reaches the network.
    await settle(page, () => health.calls.length);
    const before = health.calls.length;
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(5_000);
      await settle(page, () => health.calls.length);
    }
    assert.equal(health.calls.length - before, 3);
    assert.equal(await banner(page).getByRole("button", { name: "Dismiss" }).count(), 0);
    down = false;
    await banner(page).getByRole("button", { name: "Recheck" }).click();
    await banner(page).waitFor({ state: "detached" });
    await context.close();
  });

  it("leaves out the engine, and a non-2xx or non-JSON answer counts as unreachable", async () => {
    let reply = { status: "warning", components: [...HEALTHY.components, comp("engine", "On-device AI engine", "down", "not running")] };
    const { page, context } = await open(() => reply);
    assert.equal(await banner(page).count(), 0);
    reply = { http: 200, body: "<html>Service Unavailable</html>" };
    await page.clock.runFor(10_000);
    await page.locator("[data-testid=health-banner][data-tone=red]").waitFor();
    reply = HEALTHY;
    await banner(page).getByRole("button", { name: "Recheck" }).click();
    await banner(page).waitFor({ state: "detached" });
    reply = { http: 503, body: HEALTHY };
    await page.clock.runFor(10_000);
    await page.locator("[data-testid=health-banner][data-tone=red]").waitFor();
    assert.match(await banner(page).innerText(), /^Security daemon not reachable/);
    await context.close();
  });

  it("a dismissed amber strip stays hidden through critical until ok", async () => {
    const tls = comp("tls", "TLS inspection (DLP)", "down", "no uprobes — DLP/exfil detection OFF");
    const ebpfDown = comp("ebpf", "Kernel enforcement (eBPF/LSM)", "down", "");
    let reply = { status: "warning", components: [HEALTHY.components[0], tls] };
    const { page, context, health } = await open(() => reply);
    await banner(page).waitFor();
    assert.equal(await banner(page).getAttribute("data-tone"), "amber");
    assert.equal(
      await page.locator("[data-testid=health-summary]").innerText(),
      "— TLS inspection (DLP): no uprobes — DLP/exfil detection OFF",
    );
    await banner(page).getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await banner(page).count(), 0);
    // One check at a time, each answered before the clock moves on: the clock (held since the
    // page opened) moves in small steps only until the next check has gone out, so a slow answer
    // is never overtaken by the check's own 4 s limit.
    await settle(page, () => health.calls.length);
    const check = async () => {
      const n = health.calls.length;
      while (health.calls.length === n) {
        await page.clock.runFor(250);
        await page.waitForTimeout(50);
      }
      await settle(page, () => health.calls.length);
    };
    reply = { status: "critical", components: [ebpfDown, tls] };
    await check();
    await check();
    assert.equal(await banner(page).count(), 0);
    reply = HEALTHY;
    await check();
    reply = { status: "critical", components: [ebpfDown, tls] };
    await check();
    await page.locator("[data-testid=health-banner][data-tone=red]").waitFor();
    assert.equal(
      await page.locator("[data-testid=health-summary]").innerText(),
      "— Kernel enforcement (eBPF/LSM): down  •  TLS inspection (DLP): no uprobes — DLP/exfil detection OFF",
    );
    assert.match(await banner(page).innerText(), /^Protection degraded/);
    await context.close();
  });
});
