// The Sessions page and the session detail in Chromium, in desktop mode: first behind a fake
// daemon answering the bridge's daemon_api, then behind the real daemon through bridge_host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { UI_DIR, launch, missing, openApp, pauseSoon, screen } from "./support/browser.mjs";
import { BridgeHost, bridgeHostMissing } from "./support/bridge_host.mjs";
import { Daemon, daemonMissing } from "./support/daemon.mjs";
import { buildHarness } from "./support/harness.mjs";
import { FakeDaemon, session } from "./sessions/fake_daemon.mjs";

const skip = missing();
const LLM_PATH = "/api/v1/events?limit=200&kind=llm_request,llm_response,llm_tool_call";

async function until(check, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Lets the calls that the page started reach the fake and settle.
const settle = () => new Promise((r) => setTimeout(r, 300));

let harness;
let browser;

before(async () => {
  if (skip) return;
  harness = await buildHarness("sessions", join(UI_DIR, "e2e/sessions/index.html"));
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function open(daemon) {
  const app = await openApp(browser, { bridge: daemon, dist: harness.dist, path: harness.path });
  // Time stands still from here on; the test moves it.
  await pauseSoon(app.page, 500);
  return app;
}

function listFixture() {
  const d = new FakeDaemon();
  const claude = [
    session("c-1", { start_time: "2026-01-15T09:00:00Z" }),
    session("c-2", { agent_type: { custom: "Claude" }, start_time: "2026-01-15T09:10:00Z" }),
    session("c-3", { state: "WAITING_APPROVAL", end_time: null, start_time: "2026-01-15T11:59:00Z", event_count: 1234 }),
    session("c-4", { state: "TERMINATED", start_time: "2026-01-15T09:20:00Z" }),
    session("c-5", { start_time: "2026-01-15T09:30:00Z" }),
  ];
  const chatgpt = Array.from({ length: 9 }, (_, i) => session(`g-${i}`, { agent_type: "chatgpt" }));
  const devin = Array.from({ length: 4 }, (_, i) => session(`d-${i + 1}`, { agent_type: "devin", start_time: `2026-01-1${i + 1}T08:00:00Z` }));
  // The daemon's order: chatgpt first, so the live claude group must move before it.
  d.sessions = [...chatgpt, ...devin, ...claude];
  d.contained = ["c-3"];
  return d;
}

describe("sessions page, fake daemon", { skip: skip ?? false }, () => {
  it("groups by agent, counts, numbers and shows the waiting session as active", async () => {
    const d = listFixture();
    const { page, context } = await open(d);
    await page.getByText("Claude", { exact: true }).waitFor();
    const titles = await page.locator("[data-testid=group-title]").allTextContents();
    assert.deepEqual(titles, ["Claude", "Chatgpt", "Devin"]);
    const subtitles = await page.locator("[data-testid=group-subtitle]").allTextContents();
    assert.equal(subtitles[0], "5 sessions · 1,234 events");
    assert.match(subtitles[1], /^9 sessions · 0 events · last active 1\/15\/2026$/);
    assert.equal(await page.locator("[data-counter='Active Now'] .text-2xl").textContent(), "0");
    assert.equal(await page.locator("[data-counter='Total Sessions'] .text-2xl").textContent(), "18");
    assert.equal(await page.getByText("1 live").count(), 1);
    assert.equal(await page.getByText("CONTAINED").count(), 1);
    await screen(page, "sessions-list");

    await page.locator("[data-group=devin] > button").click();
    const numbers = await page.locator("[data-group=devin] tbody tr td:first-child span:first-child").allTextContents();
    assert.deepEqual(numbers, ["#4", "#3", "#2", "#1"]);
    const ids = await page.locator("[data-group=devin] tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.sessionId));
    assert.deepEqual(ids, ["d-4", "d-3", "d-2", "d-1"]);

    await page.locator("[data-group=claude] > button").click();
    const waiting = page.locator("tr[data-session-id=c-3]");
    assert.equal(await waiting.locator("td").nth(1).innerText(), "Active");
    assert.equal(await waiting.getByRole("button", { name: "Terminate" }).count(), 1);
    assert.equal(await page.locator("tr[data-session-id=c-1]").getByRole("button", { name: "Terminate" }).count(), 0);
    const share = await screen(page, "sessions-open-group");
    assert.ok(share >= 0.02, `only ${share} of the pixels differ from the background`);

    // Terminate does not open the row; the list reloads.
    const before = d.count("/api/v1/sessions");
    await waiting.getByRole("button", { name: "Terminate" }).click();
    await until(() => d.count("/api/v1/sessions") > before, "the reload after terminate");
    assert.equal(d.count((c) => c.method === "DELETE" && c.path === "/api/v1/sessions/c-3"), 1);
    assert.equal(await page.getByText("Back to Sessions").count(), 0);
    await context.close();
  });

  it("sends the dialog's body as typed and refuses a blank actor", async () => {
    const d = new FakeDaemon();
    const { page, context } = await open(d);
    await page.getByText("No sessions yet").waitFor();
    await page.getByRole("button", { name: "New Session" }).click();
    const options = await page.locator("select[name=agent_type] option").allTextContents();
    assert.deepEqual(options, ["🤖 Claude", "🟢 Chatgpt", "💎 Gemini", "🔵 Deepseek", "⚡ Cursor", "🪁 Copilot", "🛠️ Devin", "Custom"]);

    await page.locator("input[name=actor]").fill("   ");
    await page.getByRole("button", { name: "Create Session" }).click();
    await page.getByText("Actor is required").waitFor();
    await settle();
    assert.equal(d.count((c) => c.method === "POST"), 0);

    await page.locator("input[name=actor]").fill(" ops@example.com ");
    await page.locator("input[name=scope]").fill(" read_files, , query_db ");
    await page.locator("input[name=ttl]").fill("0");
    d.fail.set("POST /api/v1/sessions", 422);
    await page.getByRole("button", { name: "Create Session" }).click();
    await page.getByText("Error: daemon POST /api/v1/sessions -> 422 Unprocessable Entity").waitFor();
    d.fail.clear();
    await page.getByRole("button", { name: "Create Session" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    const posts = d.calls.filter((c) => c.method === "POST");
    assert.equal(posts.length, 2);
    assert.equal(
      JSON.stringify(posts[1].body),
      '{"actor":"ops@example.com","agent_type":"claude","declared_scope":["read_files","query_db"],"ttl_secs":0}',
    );
    await page.locator("[data-group=claude]").waitFor();
    await context.close();
  });

  it("polls the detail at its intervals and returns to the list after a 404 terminate", async () => {
    const d = listFixture();
    const id = "c-3/x?y";
    d.sessions.push(session(id, { state: "ACTIVE", end_time: null, start_time: "2026-01-15T11:00:00Z" }));
    d.policies.set(id, {
      profile_label: "Claude Code baseline",
      profile_description: "What a coding agent may do",
      rules: [
        { class: "file_read", action: { allow_scoped: { patterns: ["/home/**", "/tmp/**", "/srv/**"] } }, description: "reads" },
        { class: "credential_access", action: "block", description: "secrets" },
      ],
    });
    d.violations = [
      { session_id: id, event_id: "e-1", activity_class: "credential_access", action_taken: "blocked", rule_description: "newer", target: "/home/u/.ssh/id_rsa", timestamp: "2026-01-15T11:00:05Z" },
      { session_id: "other", event_id: "e-9", activity_class: "file_read", action_taken: "warned", rule_description: "x", target: "/x", timestamp: "2026-01-15T11:00:04Z" },
      { session_id: id, event_id: "e-1", activity_class: "credential_access", action_taken: "warned", rule_description: "older", target: "/home/u/.ssh/id_rsa", timestamp: "2026-01-15T11:00:03Z" },
    ];
    d.sessionEvents.set(id, [
      { id: "e-1", kind: "file_open", process: "claude", target: "/home/u/status.txt", timestamp: "2026-01-15T11:00:01Z" },
      { id: "e-2", kind: "file_open", process: "claude", target: "/proc/4242/cgroup", timestamp: "2026-01-15T11:00:02Z" },
      { id: "e-3", kind: "network_connect", process: "claude", target: "1.2.3.4:443", timestamp: "2026-01-15T11:00:03Z" },
    ]);
    d.llmEvents = [
      {
        id: "l-1",
        kind: "llm_request",
        process: "claude",
        target: "anthropic:claude-x",
        timestamp: "2026-01-15T11:00:04Z",
        llm_context: { response_text: '[user] fix the build\nmore\n{"model": "claude-sonnet"}' },
      },
    ];
    const { page, context } = await open(d);
    await page.locator("[data-group=claude] > button").click();
    const start = d.calls.length;
    await page.locator(`tr[data-session-id="${id}"] td`).nth(3).click();
    await page.getByText("Back to Sessions").waitFor();
    await page.getByText("AI PROMPT").waitFor();
    await page.clock.runFor(10_000);
    await settle();
    const since = d.calls.slice(start);
    const n = (p) => since.filter((c) => c.path === p).length;
    const enc = encodeURIComponent(id);
    assert.equal(n(`/api/v1/sessions/${enc}/policy`), 2);
    assert.equal(n("/api/v1/observer/violations?limit=100"), 3);
    assert.equal(n(`/api/v1/sessions/${enc}/events`), 4);
    assert.equal(n(LLM_PATH), 4);

    const rows = await page.locator("[data-testid=timeline] [data-kind]").evaluateAll((r) => r.map((x) => x.dataset.kind));
    assert.deepEqual(rows, ["llm_request", "file_open"]);
    assert.deepEqual(await page.locator("[data-testid=timeline-counters] span").allTextContents(), ["1 file", "2 total"]);
    // The oldest violation of the event wins.
    assert.equal(await page.locator("[data-event-id=e-1]").getByText("WARNED").count(), 1);
    await page.locator("[data-testid=policy-panel] > button").click();
    const scoped = page.locator("[data-rule=file_read]");
    assert.equal(await scoped.getByText("Scoped").count(), 1);
    assert.equal(await scoped.getByText("3 patterns").getAttribute("title"), "/home/**, /tmp/**, /srv/**");
    await page.getByText("AI PROMPT").click();
    assert.equal(await page.locator("[data-testid=user-message]").innerText(), "fix the build");
    assert.equal(await page.locator("[data-event-id=l-1] .font-mono").first().innerText(), "claude-sonnet");
    const share = await screen(page, "session-detail-open-row");
    assert.ok(share >= 0.02, `only ${share} of the pixels differ from the background`);

    await page.getByRole("button", { name: "Terminate" }).click();
    await page.getByText("Every AI agent session — real-time, across your org").waitFor();
    assert.equal(d.count((c) => c.method === "DELETE" && c.path === `/api/v1/sessions/${enc}`), 1);
    await context.close();
  });

  it("draws bad records and large captures without failing, rows bounded", async () => {
    const d = new FakeDaemon();
    const id = "bad-1";
    d.sessions = [
      session(id, { agent_type: 42, state: "ACTIVE", end_time: null }),
      session("bad-2", { agent_type: { custom: "My Bot" }, state: "HALTED", start_time: "x", event_count: null }),
      { id: "bad-3" },
    ];
    const bigJson = '{"messages":[' + '{"role":"user","content":"turn"},'.repeat(1000) + '{"role":"user","content":"' + "z".repeat(1 << 20);
    d.llmEvents = [
      { id: "l-big", kind: "llm_request", process: "p", target: "t", timestamp: "2026-01-16T11:00:00Z", llm_context: { response_text: bigJson } },
      { id: "l-users", kind: "llm_request", process: "p", target: "t", timestamp: "2026-01-15T11:00:01Z", llm_context: { response_text: "[user] \n".repeat(10_000) } },
      { id: "l-parts", kind: "llm_request", process: "p", target: "t", timestamp: "2026-01-16T11:00:02Z", llm_context: { response_text: JSON.stringify({ messages: [{ role: "user", content: [1, null, "s", { type: "text", text: "part ok" }] }] }) } },
    ];
    d.sessionEvents.set(
      id,
      Array.from({ length: 10_000 }, (_, i) => ({ id: `e-${i}`, kind: "file_write", process: "p", target: `/home/u/f${i}.c`, timestamp: new Date(Date.parse("2026-01-15T10:00:00Z") + i * 1000).toISOString() })),
    );
    const { page, context } = await open(d);
    // The list arrives after the page has opened: wait for its second group before reading them.
    await page.locator("[data-testid=group-title]").nth(1).waitFor();
    assert.deepEqual(await page.locator("[data-testid=group-title]").allTextContents(), ["Custom", "My Bot"]);
    await page.locator("[data-group=custom] > button").click();
    assert.equal(await page.locator("tr[data-session-id=bad-3] td").nth(4).innerText(), "—");
    await page.locator("[data-group='my bot'] > button").click();
    assert.equal(await page.locator("tr[data-session-id=bad-2] td").nth(1).innerText(), "HALTED");
    await page.locator(`tr[data-session-id=${id}] td`).nth(3).click();
    await page.getByText("10,003 total").or(page.getByText("10003 total")).waitFor();
    const rows = await page.locator("[data-testid=timeline] [data-kind]").count();
    assert.ok(rows > 0 && rows <= 60, `${rows} rows in the document`);
    assert.equal(await page.locator("[data-event-id=l-parts] [data-testid=row-summary]").innerText(), "part ok");
    assert.equal(await page.locator("[data-event-id=l-big] [data-testid=row-summary]").innerText(), "turn");
    await page.locator("[data-testid=timeline]").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator("[data-event-id=e-0]").waitFor();
    const after = await page.locator("[data-testid=timeline] [data-kind]").count();
    assert.ok(after <= 60, `${after} rows in the document at the bottom`);
    await context.close();
  });

  it("hides the list while the daemon cannot be reached", async () => {
    const d = listFixture();
    d.fail.set("GET /api/v1/sessions", 500);
    const { page, context } = await open(d);
    await page.getByText("Cannot reach daemon — is halvorin-daemon running?").waitFor();
    assert.equal(await page.locator("[data-group]").count(), 0);
    d.fail.clear();
    await page.clock.runFor(5_000);
    await page.locator("[data-group=claude]").waitFor();
    await context.close();
  });
});

const skipReal = skip ?? bridgeHostMissing() ?? daemonMissing();

describe("sessions page, real daemon", { skip: skipReal ?? false }, () => {
  let daemon, host;
  before(async () => {
    daemon = await Daemon.start();
    host = new BridgeHost({ env: { HV_API_TOKEN: daemon.token, HALVORIN_DAEMON_API_PORT: String(daemon.port) } });
  });
  after(async () => {
    await host?.close();
    await daemon?.stop();
  });

  it("creates a session in the dialog, shows its time line and terminates it", async () => {
    const app = await openApp(browser, { bridge: host, dist: harness.dist, path: harness.path });
    const { page, context } = app;
    await page.getByRole("button", { name: "New Session" }).click();
    await page.locator("input[name=actor]").fill("ui-test@example.com");
    await page.getByRole("button", { name: "Create Session" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.locator("[data-group=claude]").waitFor();
    const list = await daemon.call("GET", "/api/v1/sessions");
    const created = list.body.find((s) => s.actor === "ui-test@example.com");
    assert.ok(created, JSON.stringify(list.body));

    for (const [kind, target] of [
      ["file_open", "/home/u/status.txt"],
      ["file_open", "/proc/4242/cgroup"],
      ["network_connect", "93.184.216.34:443"],
    ]) {
      const r = await daemon.postSessionEvent(created.id, { process: "claude", target, allowed: true, kind });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const hook = await daemon.postHookEvent({
      hook_event_name: "UserPromptSubmit",
      session_id: created.id,
      agent_type: "claude",
      prompt: "fix the build",
    });
    assert.equal(hook.status, 200);

    await page.locator("[data-group=claude] > button").click();
    await page.locator(`tr[data-session-id="${created.id}"] td`).nth(3).click();
    await page.getByText("Back to Sessions").waitFor();
    await page.clock.runFor(3_000);
    await page.getByText("AI PROMPT").waitFor();
    await page.locator("[data-testid=timeline] [data-kind=file_open]").waitFor();
    const rows = await page
      .locator("[data-testid=timeline] [data-kind]")
      .evaluateAll((r) => r.map((x) => `${x.dataset.kind} ${x.querySelector("[data-testid=row-summary]").textContent}`));
    assert.deepEqual(rows.sort(), ["file_open /home/u/status.txt", "llm_request fix the build"]);
    await page.getByText("AI PROMPT").click();
    assert.equal(await page.locator("[data-testid=user-message]").innerText(), "fix the build");

    const policy = await daemon.call("GET", `/api/v1/sessions/${created.id}/policy`);
    if (policy.status === 200) {
      await page.locator("[data-testid=profile-label]").waitFor();
      assert.equal(await page.locator("[data-testid=profile-label]").innerText(), policy.body.profile_label);
    } else {
      await page.getByText("No baseline policy assigned").waitFor();
    }
    const share = await screen(page, "session-detail-real");
    assert.ok(share >= 0.02, `only ${share} of the pixels differ from the background`);

    await page.getByRole("button", { name: "Terminate" }).click();
    await page.getByText("Every AI agent session — real-time, across your org").waitFor();
    await until(async () => (await daemon.call("GET", `/api/v1/sessions/${created.id}`)).body.state === "TERMINATED", "the terminated state");
    await page.locator("[data-group=claude] > button").click();
    await page.locator(`tr[data-session-id="${created.id}"]`).getByText("Terminated").waitFor();
    await context.close();
  });
});
