// The Overview, the Threats page and the threat alert on the real daemon, through the backend's
// registry behind the page's bridge: sessions made and a denied read fed to the daemon by the test.
import assert from "node:assert/strict";
import { connect } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, missing, screen } from "./support/browser.mjs";
import { BridgeHost, bridgeHostMissing } from "./support/bridge_host.mjs";
import { Daemon, daemonMissing } from "./support/daemon.mjs";
import { buildPages, openPages, removePages } from "./support/pages.mjs";

const skip = missing() ?? bridgeHostMissing() ?? daemonMissing();

// One line to the daemon's kernel test feed; answers what the feed wrote back ("" when queued).
function feedKernel(daemon, line) {
  return new Promise((resolve, reject) => {
    const s = connect(join(daemon.dir, "root", "kernel-feed.sock"));
    let out = "";
    s.on("connect", () => s.end(line + "\n"));
    s.on("data", (b) => (out += b));
    s.on("end", () => resolve(out));
    s.on("error", reject);
  });
}

describe("Overview and threat alerts on the real daemon", { skip: skip ?? false }, () => {
  let browser, daemon, host;
  before(async () => {
    daemon = await Daemon.start();
    browser = await launch();
    await buildPages();
    host = new BridgeHost({ env: { HV_API_TOKEN: daemon.token, HALVORIN_DAEMON_API_PORT: String(daemon.port) } });
  });
  after(async () => {
    await host?.close();
    await browser?.close();
    await daemon?.stop();
    await removePages();
  });

  it("counts live sessions, raises the alert for a new denied credentials read and lists it", async () => {
    const ids = [];
    for (const actor of ["a", "b", "c"]) {
      const r = await daemon.postSession({ agent_type: "claude", actor });
      assert.equal(r.status, 201, JSON.stringify(r.body));
      ids.push(r.body.id);
    }
    assert.equal((await daemon.call("DELETE", `/api/v1/sessions/${ids[2]}`)).status, 200);
    assert.equal(await feedKernel(daemon, JSON.stringify({ process: "cat", pid: process.pid, event_type: 1, path: "/home/u/notes.txt", uid: 1000, blocked: 0 })), "");
    const seen = async (target) => {
      for (let i = 0; i < 200; i++) {
        const r = await daemon.call("GET", "/api/v1/events?limit=100");
        if (Array.isArray(r.body) && r.body.some((e) => e.target === target)) return r.body;
        await new Promise((res) => setTimeout(res, 50));
      }
      throw new Error(`${target} never reached the event timeline`);
    };
    await seen("/home/u/notes.txt");

    const { page, context } = await openPages(browser, { bridge: host });
    await page.getByText("AGENTS MONITORED").waitFor();
    await page.waitForFunction(() => /AGENTS MONITORED\s*2/.test(document.body.innerText));
    // The page fetches the events once at start, where the shell asks again every 10 s: on a busy
    // machine that first answer may come back empty, so ask again until the first list is marked.
    const marked = () => page.evaluate(() => JSON.parse(localStorage.getItem("hv_shown_threat_ids") ?? "[]").length > 0);
    for (let i = 0; !(await marked()); i++) {
      assert.ok(i < 60, "the first event list was never marked");
      await page.evaluate(() => window.__pages.refresh());
      await page.waitForTimeout(500);
    }
    assert.equal(await page.getByRole("dialog").count(), 0);

    assert.equal(await feedKernel(daemon, JSON.stringify({ process: "cat", pid: process.pid, event_type: 1, path: "/home/u/.aws/credentials", uid: 1000, blocked: 1 })), "");
    const events = await seen("/home/u/.aws/credentials");
    assert.equal(events[0].allowed, false, JSON.stringify(events[0]));
    // The shell's next poll.
    await page.evaluate(() => window.__pages.refresh());
    await page.getByRole("dialog").waitFor();
    await page.getByRole("dialog").getByText("Credential Access Attempt Blocked").waitFor();
    await page.clock.runFor(400);
    assert.ok((await screen(page, "threat-dialog-daemon")) >= 0.02);
    assert.match(await page.locator("main").innerText(), /THREATS DETECTED\s*1/);
    await page.getByRole("button", { name: "Close" }).click();
    await page.evaluate(() => window.__pages.show("threats"));
    await page.getByText("Cloud credentials access attempt").waitFor();
    assert.match(await page.locator("main").innerText(), /Cloud credentials access attempt\s*CRITICAL/);
    await context.close();
  });
});
