// The shell in desktop mode against the real daemon, through the backend's registry (bridge_host).
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { transformWithEsbuild } from "vite";
import { withSession } from "./support/account.mjs";
import { launch, missing, openApp, screen, UI_DIR } from "./support/browser.mjs";
import { BridgeHost, bridgeHostMissing } from "./support/bridge_host.mjs";
import { Daemon, daemonMissing } from "./support/daemon.mjs";

const skip = missing() ?? bridgeHostMissing() ?? daemonMissing();

// The front end's own bridge module (src/bridge/core.ts), compiled for node.
async function bridgeCore() {
  const path = join(UI_DIR, "src/bridge/core.ts");
  const { code } = await transformWithEsbuild(readFileSync(path, "utf8"), path, { loader: "ts", format: "esm" });
  const dir = mkdtempSync(join(tmpdir(), "hv-ui-core-"));
  const file = join(dir, "core.mjs");
  writeFileSync(file, code);
  try {
    return await import(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Sends lines to one of the daemon's test feeds; answers its error lines ("" when all were queued).
function feed(socketPath, lines) {
  return new Promise((resolve, reject) => {
    let out = "";
    const c = createConnection(socketPath, () => c.end(lines));
    c.on("data", (b) => (out += b));
    c.on("end", () => resolve(out));
    c.on("error", reject);
  });
}

describe("shell on the real daemon", { skip: skip ?? false }, () => {
  let browser, daemon, host;
  before(async () => {
    daemon = await Daemon.start();
    browser = await launch();
    host = new BridgeHost({ env: { HV_API_TOKEN: daemon.token, HALVORIN_DAEMON_API_PORT: String(daemon.port) } });
  });
  after(async () => {
    await host?.close();
    await browser?.close();
    await daemon?.stop();
  });

  it("daemonFetch keeps an address with a user part on loopback: the backend refuses its path", async () => {
    const { desktopDaemonFetch } = await bridgeCore();
    const daemonFetch = desktopDaemonFetch((cmd, args) => host.invoke(cmd, args));
    const r = await daemonFetch("http://127.0.0.1:7700@evil.example/x");
    assert.deepEqual({ ok: r.ok, status: r.status }, { ok: false, status: 502 });
    assert.deepEqual(await r.json(), { error: "invalid daemon path: @evil.example/x" });
    const good = await daemonFetch("http://127.0.0.1:7700/api/v1/enforcement");
    assert.equal(good.ok, true);
    assert.equal((await good.json()).default_action, "observe");
  });

  it("counts a denied private-key read in the badge", async () => {
    const { page, context } = await openApp(browser, { bridge: host, prepare: withSession() });
    await page.locator("nav[aria-label=Main]").waitFor();
    const event = {
      id: "ui-ssh-read-1",
      kind: "file_open",
      pid: 4242,
      uid: 1000,
      process: "claude",
      target: "/home/operator/.ssh/id_rsa",
      allowed: false,
      reason: "blocked by file access rule",
      timestamp: new Date().toISOString(),
    };
    assert.equal(await feed(join(daemon.dir, "root", "proxy-feed.sock"), JSON.stringify(event) + "\n"), "");
    await page.clock.runFor(10_000);
    const badge = page.locator("[data-testid=threat-badge]");
    await badge.waitFor({ timeout: 15_000 });
    assert.equal(await badge.innerText(), "1");
    assert.ok((await screen(page, "shell-real-daemon")) > 0.05);
    await context.close();
  });

  it("shows the strip the daemon's own component health calls for", async (t) => {
    const { status, body } = await daemon.call("GET", "/api/v1/health/components");
    if (status === 501) return t.skip("the daemon has no component health route yet");
    assert.equal(status, 200);
    const { page, context } = await openApp(browser, { bridge: host, prepare: withSession() });
    await page.locator("nav[aria-label=Main]").waitFor();
    // Built here from the document by the banner's rules.
    const listed = body.components.filter((c) => c.status !== "ok" && c.id !== "engine");
    const banner = page.locator("[data-testid=health-banner]");
    if (body.status === "ok" || listed.length === 0) {
      await page.waitForTimeout(500);
      assert.equal(await banner.count(), 0);
    } else {
      await banner.waitFor();
      assert.equal(await banner.getAttribute("data-tone"), body.status === "critical" ? "red" : "amber");
      assert.equal(
        await page.locator("[data-testid=health-summary]").innerText(),
        "— " + listed.map((c) => `${c.label}: ${c.detail || c.status}`).join("  •  "),
      );
    }
    await context.close();
  });
});
