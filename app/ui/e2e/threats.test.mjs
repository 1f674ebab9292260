// The Overview and Threats pages and the threat alerts in Chromium, mounted on the real bridge and
// store (e2e/pages) with a fake desktop backend behind the bridge and a fake cloud analysis service.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, missing, pauseSoon, screen } from "./support/browser.mjs";
import { buildPages, fakeBackend, openPages, removePages } from "./support/pages.mjs";

const skip = missing();

const at = (s) => `2026-01-15T11:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}Z`;
const event = (id, type, target, { allowed = false, skill_name = "cat", s = 0 } = {}) => ({
  id, type, skill_name, target, allowed, timestamp: at(s), reason: null,
});

async function text(page, selector = "body") {
  return (await page.locator(selector).innerText()).replace(/\s+/g, " ");
}

// Whether the element's text holds `expected`, whitespace aside (cells and badges run together).
async function holds(page, selector, expected) {
  const squash = (s) => s.replace(/\s+/g, "");
  const t = await page.locator(selector).innerText();
  assert.ok(squash(t).includes(squash(expected)), `${JSON.stringify(expected)} not in ${JSON.stringify(t.slice(0, 2000))}`);
}

// Opens the mount with its clock paused: time moves only by runFor.
async function open(browser, options) {
  const opened = await openPages(browser, options);
  await pauseSoon(opened.page, 1000);
  return opened;
}

describe("Overview, Threats and the threat alerts", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
    await buildPages();
  });
  after(async () => {
    await browser?.close();
    await removePages();
  });

  it("Overview: counters, protection and recent events, then View All", async () => {
    const backend = fakeBackend({
      events: [
        ...Array.from({ length: 9 }, (_, i) => event(`e${i}`, "network_connect", `198.51.100.${i}:443`, { s: 30 - i })),
        event("n1", "file_open", "/proc/1234/fd/7", { s: 5 }),
        event("n2", "file_open", "/usr/proc/stat", { s: 4 }),
        event("n3", "file_open", "/var/log/x", { skill_name: "Systemd-Journal", s: 3 }),
      ],
      sessions: [{ state: "ACTIVE" }, { state: "PENDING" }, { state: "TERMINATED" }],
      enforcement: {
        default_action: "observe",
        categories: Object.fromEntries(Array.from({ length: 13 }, (_, i) => [`c${i}`, i < 2 ? "block" : i < 5 ? "alert" : "observe"])),
      },
    });
    const { page, context } = await open(browser, { bridge: backend });
    await page.getByText("2 blocked").waitFor();
    await holds(page, "main", "AGENTS MONITORED 2 SKILLS SCANNED 0 PROTECTION RULES 5 THREATS DETECTED 12");
    await holds(page, "main", "Protected Kernel-level enforcement is active for one or more categories 2 blocked 3 alerting 8 observing");
    assert.equal(await page.locator("main li").count(), 9);
    assert.doesNotMatch(await text(page), /Daemon not running/);
    assert.ok((await screen(page, "overview")) >= 0.02);
    // One session request at once, then one every 5 s; the configuration once.
    const sessions = () => backend.calls.filter((c) => c.name === "daemon_api" && c.args.path === "/api/v1/sessions").length;
    assert.equal(sessions(), 1);
    await page.clock.runFor(10_000);
    assert.equal(sessions(), 3);
    assert.equal(backend.calls.filter((c) => c.args?.path === "/api/v1/enforcement").length, 1);
    await page.getByText("View All").click();
    assert.deepEqual(await page.evaluate(() => window.__pages.navigated), ["sessions"]);
    await context.close();
  });

  it("Overview: an empty connected store, then the daemon down and the start hint within 3 s", async () => {
    const backend = fakeBackend();
    const { page, context } = await open(browser, { bridge: backend });
    await page.getByText("No recent events").waitFor();
    await holds(page, "main", "AGENTS MONITORED 0 SKILLS SCANNED 0 PROTECTION RULES 0 THREATS DETECTED 0");
    await holds(page, "main", "Monitoring Daemon is running and observing agent activity");

    backend.state.status = { connected: false };
    await page.evaluate(() => window.__pages.refresh());
    await page.getByRole("button", { name: "Start daemon" }).waitFor();
    assert.match(await text(page), /Unprotected/);
    backend.state.statusStall = true;
    await page.getByRole("button", { name: "Start daemon" }).click();
    await page.clock.runFor(2_900);
    assert.equal(await page.getByText("Run: sudo systemctl start halvorin-daemon").count(), 0);
    await page.clock.runFor(100);
    await page.getByText("Run: sudo systemctl start halvorin-daemon").waitFor();
    // Pressing again clears the hint at once; a failed check shows it again.
    backend.state.statusStall = false;
    await page.getByRole("button", { name: "Start daemon" }).click();
    await page.getByText("Run: sudo systemctl start halvorin-daemon").waitFor();
    // While disconnected the page asks for the status every 5 s; back up, the card and hint go.
    const statusCalls = () => backend.calls.filter((c) => c.name === "get_status").length;
    const before = statusCalls();
    backend.state.status = { connected: true };
    await page.clock.runFor(5_000);
    assert.equal(statusCalls(), before + 1);
    await page.getByText("No recent events").waitFor();
    assert.equal(await page.getByText("Run: sudo systemctl start halvorin-daemon").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Start daemon" }).count(), 0);
    await context.close();
  });

  it("Threats: show-low, whitelist, dismiss, and a fresh start after leaving", async () => {
    const backend = fakeBackend({
      events: [
        event("w1", "file_open", "/etc/app/conf.d/secret.yaml", { s: 9 }),
        event("w2", "file_open", "/srv/other/secret.yaml", { s: 8 }),
        event("i1", "file_open", "/home/u/app/index.js", { s: 7 }),
        event("a1", "file_open", "/home/u/.aws/credentials", { allowed: true, s: 6 }),
      ],
    });
    const { page, context } = await open(browser, { bridge: backend, page: "threats" });
    await page.getByText("2 active · 0 resolved").waitFor();
    assert.equal(await page.getByText("/home/u/app/index.js").count(), 0);
    await page.getByText("Show 1 low severity").click();
    await page.getByText("3 active · 0 resolved").waitFor();
    assert.ok((await screen(page, "threats")) >= 0.02);
    await page.getByText("Hide 1 low severity").click();

    await page.getByText("/etc/app/conf.d/secret.yaml").click();
    await page.getByText("Back to Threats").waitFor();
    await holds(page, "main", "Analysis Process cat attempted to access /etc/app/conf.d/secret.yaml. This file may contain secrets or credentials.");
    const share = await screen(page, "threat-detail");
    assert.ok(share >= 0.02, String(share));
    await page.getByRole("button", { name: "Whitelist Path" }).click();
    await page.getByText("1 active · 1 resolved").waitFor();
    const notices = backend.calls.filter((c) => c.name === "update_policy");
    assert.deepEqual(notices.map((c) => c.args), [{ policy: { action: "unblock_file", name: "secret.yaml" } }]);

    await page.getByText("/srv/other/secret.yaml").click();
    await holds(page, "main", "Whitelisted paths: secret.yaml");
    await page.getByRole("button", { name: "Whitelist Path" }).click();
    await page.getByText("0 active · 2 resolved").waitFor();
    await page.getByText("/home/u/app/index.js").count();
    await page.getByText("Show 1 low severity").click();
    await page.getByText("/home/u/app/index.js").click();
    assert.equal(await page.locator("main").getByText("secret.yaml", { exact: true }).count(), 1);
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByText("0 active · 3 resolved").waitFor();

    await page.evaluate(() => window.__pages.show("dashboard"));
    await page.getByText("Protection Status").waitFor();
    await page.evaluate(() => window.__pages.show("threats"));
    await page.getByText("2 active · 0 resolved").waitFor();
    await context.close();
  });

  it("alerts: none for the first list, then the new head, once; the shortcut and the fade", async () => {
    const start = Array.from({ length: 100 }, (_, i) => event(`old${i}`, "file_open", `/home/u/.ssh/id_rsa_${i}`, { s: 100 - i }));
    const backend = fakeBackend({ events: start });
    const { page, context } = await open(browser, { bridge: backend });
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("hv_shown_threat_ids") ?? "[]").length === 100);
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.count(), 0);

    backend.state.events = [event("new1", "file_open", "/home/u/.aws/credentials", { s: 200 }), ...start];
    await page.evaluate(() => window.__pages.refresh());
    await dialog.waitFor();
    await page.clock.runFor(400);
    await holds(page, '[role="dialog"]', "Threat Blocked CRITICAL Credential Access Attempt Blocked");
    await holds(page, '[role="dialog"] ol', "file_open /home/u/.aws/credentials BLOCKED");
    assert.equal(await page.locator('[role="dialog"] ol li').count(), 1);
    await holds(page, '[role="dialog"]', "Source cat Confidence 94%");
    const bar = await page.locator("[data-colour]").evaluate((el) => [el.dataset.colour, getComputedStyle(el).width, getComputedStyle(el.parentElement).width]);
    assert.equal(bar[0], "red");
    assert.ok(Math.abs(parseFloat(bar[1]) / parseFloat(bar[2]) - 0.94) < 0.01, bar.join(" "));
    assert.ok((await screen(page, "threat-dialog")) >= 0.02);

    // Closing fades for 300 ms; a reopen within it keeps the dialog.
    await page.getByRole("button", { name: "Close" }).click();
    await page.clock.runFor(299);
    assert.equal(await dialog.count(), 1);
    await page.clock.runFor(1);
    assert.equal(await dialog.count(), 0);
    await page.keyboard.press("Control+Shift+T");
    await dialog.waitFor();
    await page.getByRole("button", { name: "Block Once" }).click();
    await page.clock.runFor(150);
    await page.keyboard.press("Meta+Shift+T");
    await page.clock.runFor(300);
    assert.equal(await dialog.count(), 1);
    await page.getByRole("button", { name: "Allow (Risky)" }).click();
    await page.clock.runFor(300);

    // The same head again raises nothing; two new at once alert only the newer.
    await page.evaluate(() => window.__pages.refresh());
    await page.clock.runFor(400);
    assert.equal(await dialog.count(), 0);
    backend.state.events = [
      event("new3", "proxy_block", "api.example.com", { s: 300 }),
      event("new2", "network_connect", "203.0.113.5:443", { s: 299 }),
      ...backend.state.events,
    ];
    await page.evaluate(() => window.__pages.refresh());
    await dialog.waitFor();
    await holds(page, '[role="dialog"]', "API Key Exfiltration Blocked");
    await holds(page, '[role="dialog"] ol', "Content Inspection api.example.com BLOCKED");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("hv_shown_threat_ids")));
    assert.deepEqual(stored.slice(-2), ["new1", "new3"]);
    assert.equal(stored.length, 102);
    await context.close();
  });

  it("alerts: bad stored ids are an empty memory; a hostile target stays text", async () => {
    for (const [seeded, size] of [["{", 1 << 20], ["7", 64], [JSON.stringify([7, null, { id: "x" }]), 64]]) {
      const backend = fakeBackend({ events: [event("old", "file_open", "/x/secret", { s: 1 })] });
      const { page, context } = await open(browser, {
        bridge: backend,
        init: { content: `localStorage.setItem("hv_shown_threat_ids", ${JSON.stringify(seeded)});` },
      });
      await page.waitForFunction(() => localStorage.getItem("hv_shown_threat_ids") === '["old"]');
      const target = "<img src=x onerror=\"window.__pwned=1\">" + "A".repeat(size);
      backend.state.events = [event("evil", "file_open", `/home/u/.env/${target}`, { s: 2 }), ...backend.state.events];
      await page.evaluate(() => window.__pages.refresh());
      await page.getByRole("dialog").waitFor();
      assert.equal(await page.locator('[role="dialog"] img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned ?? 0), 0);
      await context.close();
    }
  });

  it("Investigate: posts {threat} without Authorization, shows the error texts, survives a close", async () => {
    const backend = fakeBackend({ events: [event("old", "file_open", "/x", { s: 1 })] });
    const cloud = [];
    let answer = { status: 429, body: JSON.stringify({ error: "quota exceeded" }) };
    const { page, context } = await open(browser, {
      bridge: backend,
      onOther: (route) => {
        const req = route.request();
        if (!req.url().startsWith("http://cloud.test/")) return route.abort();
        cloud.push({ url: req.url(), method: req.method(), headers: req.headers(), body: req.postData() });
        if (answer === "stall") return;
        return route.fulfill({ status: answer.status, contentType: "application/json", body: answer.body });
      },
    });
    await page.waitForFunction(() => localStorage.getItem("hv_shown_threat_ids") === '["old"]');
    backend.state.events = [event("c1", "file_open", "/home/u/.aws/credentials", { s: 2 }), ...backend.state.events];
    await page.evaluate(() => window.__pages.refresh());
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();

    await page.getByRole("button", { name: "Investigate" }).click();
    await dialog.getByText("quota exceeded").waitFor();
    assert.equal(cloud.length, 1);
    assert.equal(cloud[0].url, "http://cloud.test/api/investigate");
    assert.equal(cloud[0].method, "POST");
    assert.equal(cloud[0].headers["content-type"], "application/json");
    assert.equal(cloud[0].headers.authorization, undefined);
    const sent = JSON.parse(cloud[0].body);
    assert.deepEqual(Object.keys(sent), ["threat"]);
    assert.equal(sent.threat.id, "c1");
    assert.equal(sent.threat.confidence, 94);
    // The finished investigation shows the Threats page behind the still open dialog.
    await page.locator('main[data-page="threats"]').waitFor();
    assert.equal(await dialog.count(), 1);

    answer = { status: 500, body: "{}" };
    await page.getByRole("button", { name: "Investigate" }).click();
    await dialog.getByText("Investigation failed").waitFor();

    answer = { status: 200, body: "<html>not json</html>" };
    await page.getByRole("button", { name: "Investigate" }).click();
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]')?.textContent?.includes("Analyzing with Claude..."));
    assert.equal(await dialog.count(), 1);

    answer = "stall";
    await page.getByRole("button", { name: "Investigate" }).click();
    await dialog.getByText("Analyzing with Claude...").waitFor();
    await page.getByRole("button", { name: "Close" }).click();
    await page.clock.runFor(300);
    assert.equal(await dialog.count(), 0);
    await page.keyboard.press("Control+Shift+T");
    await dialog.waitFor();
    assert.equal(await page.getByRole("button", { name: "Analyzing..." }).count(), 1);
    await context.close();
  });
});
