// The Skills, Enforcement, File Access and provenance graph pages in Chromium (browser mode, routes
// answered by the test), each built into a page of its own by e2e/webpages/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { CHROMIUM, SCREENS, UI_DIR, decodePng, launch } from "./support/browser.mjs";

const ORIGIN = "http://halvorin.test";
const skip = !existsSync(CHROMIUM) ? `${CHROMIUM} not installed` : null;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml" };

const finding = (severity, rule, category, confidence) => ({
  rule_id: rule,
  pattern_name: `Pattern ${rule}`,
  category,
  severity,
  confidence,
  message: "Instruction override in skill text",
  file: "/home/ann/.claude/skills/helper/SKILL.md",
  start_line: 4,
  matched_text: "Ignore all previous instructions",
  explanation: "The agent would follow it.",
  remediation: "Remove the instruction.",
});
const SCAN = {
  roots_found: 2,
  files_scanned: 7,
  overall_risk: "high",
  results: [
    {
      agent: "claude",
      kind: "skills",
      path: "/home/ann/.claude/skills",
      owner: "ann",
      files_scanned: 4,
      pattern_findings: [finding("Critical", "PE3", "prompt_injection", 1), finding("High", "E1", "data_exfiltration", 0.5)],
      injection_reports: [{ path: "/home/ann/.claude/skills/helper/SKILL.md", findings: [{ signals: ["override"] }] }],
    },
    { agent: "cursor", kind: "rules", path: "/home/ann/.cursor/rules", owner: "ann", files_scanned: 3 },
  ],
};

const HOSTILE = "<img src=x onerror=window.__pwned=1>";
const EVENTS = [
  ...Array.from({ length: 12 }, (_, i) => ({ kind: "file_open", process: `proc${i % 3}`, target: `/srv/data/f${i % 5}`, allowed: true })),
  { kind: "network_connect", process: "curl", target: "10.0.0.5:443", allowed: false },
  { kind: "file_open", process: "cat", target: "/etc/shadow", allowed: false },
  { kind: "file_open", process: "cat", target: HOSTILE, allowed: false },
];
const CHAINS = [{ id: "c1", pattern_name: "Credential exfiltration", severity: "critical", mitre_id: "T1041", matched_events: [{ process: "cat", target: "/etc/shadow" }] }];

describe("webpages in Chromium", { skip: skip ?? false }, () => {
  let browser, out;
  before(async () => {
    const { build } = await import(join(UI_DIR, "node_modules/vite/dist/node/index.js"));
    const { default: tailwindcss } = await import(join(UI_DIR, "node_modules/@tailwindcss/vite/dist/index.mjs"));
    out = mkdtempSync(join(tmpdir(), "hv-webpages-"));
    await build({ root: join(UI_DIR, "e2e/webpages"), configFile: false, logLevel: "error", plugins: [tailwindcss()], build: { outDir: out, emptyOutDir: true, minify: false } });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    if (out) rmSync(out, { recursive: true, force: true });
  });

  // A page with `routes(method, path, body)` answering /api/v1/** as {status, body} (absent: 502).
  async function open(name, routes) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, locale: "en-US" });
    const posted = [];
    await context.route("**/*", async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      if (url.pathname.startsWith("/api/v1/") && (url.origin === ORIGIN || url.origin === "http://127.0.0.1:7700")) {
        if (req.method() === "POST") posted.push({ path: url.pathname, body: req.postData() });
        const r = routes(req.method(), url.pathname + url.search, req.postData()) ?? { status: 502, body: { error: "bad gateway" } };
        return route.fulfill({ status: r.status, contentType: "application/json", body: JSON.stringify(r.body) });
      }
      if (url.origin !== ORIGIN) return route.abort();
      const f = join(out, url.pathname === "/" ? "index.html" : url.pathname.slice(1));
      return route.fulfill({ status: 200, contentType: TYPES[extname(f)] ?? "application/octet-stream", body: existsSync(f) ? readFileSync(f) : "" });
    });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${ORIGIN}/#${name}`);
    return { page, context, posted, errors };
  }

  async function shot(page, name) {
    const png = await page.screenshot({ fullPage: true });
    mkdirSync(SCREENS, { recursive: true });
    writeFileSync(join(SCREENS, `${name}.png`), png);
    return png;
  }

  it("Skills: scan, scored report, a failing second scan keeps the first result", async () => {
    let calls = 0;
    const { page, context, errors } = await open("skills", (m, p) => {
      if (m !== "POST" || p !== "/api/v1/skill-scan/auto") return undefined;
      calls += 1;
      return calls === 1 ? { status: 200, body: SCAN } : { status: 500, body: { error: "x" } };
    });
    await page.getByText("Scan agent skills to detect security vulnerabilities before they run").waitFor();
    await page.getByRole("button", { name: "Scan All Agent Skills" }).click();
    await page.getByText("2 findings across 2 categories").waitFor();
    const body = () => page.locator("body").innerText();
    assert.match(await body(), /19\/100/);
    assert.match(await body(), /No issues found — 3 files scanned/);
    assert.match(await body(), /claude, cursor/);
    await page.getByRole("button", { name: "Scan All Agent Skills" }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), "API error 500");
    assert.match(await body(), /2 findings across 2 categories/);
    await shot(page, "webpages-skills");
    await context.close();
    assert.deepEqual(errors, []);
  });

  it("Enforcement: daemon unreachable shows Observe everywhere; a change enables Save, which fails", async () => {
    const { page, context, errors } = await open("enforcement", () => undefined);
    await page.getByText("Enforcement Policy").waitFor();
    assert.equal(await page.locator('[data-action="observe"]').count(), 13);
    const save = page.getByRole("button", { name: "Save Policy" });
    assert.equal(await save.isDisabled(), true);
    await page.locator('[data-category="credential_access"]').getByRole("button", { name: "Alert" }).click();
    assert.equal(await save.isDisabled(), false);
    await save.click();
    await page.getByText("Update failed").waitFor();
    assert.match(await page.locator("body").innerText(), /Could not save enforcement policy\./);
    await shot(page, "webpages-enforcement");
    await context.close();
    assert.deepEqual(errors, []);
  });

  it("File Access: Protect Credentials, then Save posts the whole list", async () => {
    const { page, context, posted, errors } = await open("file-access", (m, p) =>
      p === "/api/v1/file-access-rules" ? (m === "GET" ? { status: 200, body: { rules: [] } } : { status: 200, body: { status: "ok" } }) : undefined,
    );
    await page.getByText("File Access Control").waitFor();
    await page.getByRole("switch", { name: "Protect Credentials" }).click();
    await page.getByText("4 paths protected, 0 custom rules active").waitFor();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("4 rules saved and pushed to kernel").waitFor();
    const sent = JSON.parse(posted.at(-1).body);
    assert.deepEqual(sent.rules.map((r) => r.description), ["[credentials] SSH keys", "[credentials] AWS credentials", "[credentials] Kubernetes config", "[credentials] Git credentials"]);
    await shot(page, "webpages-file-access");
    await context.close();
    assert.deepEqual(errors, []);
  });

  it("Graph: counters, red blocked nodes painted on the canvas, hostile labels as text", async () => {
    const { page, context, errors } = await open("graph", (m, p) => {
      if (p === "/api/v1/events?limit=200") return { status: 200, body: EVENTS };
      if (p === "/api/v1/attack-chains") return { status: 200, body: CHAINS };
      return undefined;
    });
    await page.locator("canvas").waitFor();
    const counter = async (name) => page.locator(`[data-counter="${name}"] .font-bold`).innerText();
    assert.deepEqual([await counter("Allowed"), await counter("Blocked"), await counter("Total"), await counter("Chains")], ["12", "3", "15", "1"]);
    await page.getByText("Credential exfiltration").waitFor();
    await page.waitForTimeout(1500); // the layout cools
    const box = await page.locator("canvas").boundingBox();
    const png = await shot(page, "webpages-graph");
    const { width, channels, pixels } = decodePng(png);
    let red = 0;
    for (let y = Math.floor(box.y); y < box.y + box.height; y++)
      for (let x = Math.floor(box.x); x < box.x + box.width; x++) {
        const o = (y * width + x) * channels;
        if (pixels[o] > 200 && pixels[o + 1] < 110 && pixels[o + 2] < 110) red++;
      }
    assert.ok(red > 50, `red pixels on the canvas: ${red}`);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img").count(), 0);
    await context.close();
    assert.deepEqual(errors, []);
  });

  // The centre of the pixels of one colour on the canvas above the legend, in page coordinates (null when
  // there are none).
  async function centreOf(page, [r, g, b]) {
    const box = await page.locator("canvas").boundingBox();
    const { width, height, channels, pixels } = decodePng(await page.locator("canvas").screenshot());
    let n = 0, sx = 0, sy = 0;
    for (let y = 0; y < height * 0.9; y++)
      for (let x = 0; x < width; x++) {
        const o = (y * width + x) * channels;
        if (Math.abs(pixels[o] - r) < 4 && Math.abs(pixels[o + 1] - g) < 4 && Math.abs(pixels[o + 2] - b) < 4) (n++, (sx += x), (sy += y));
      }
    return n ? { x: box.x + (sx / n) * (box.width / width), y: box.y + (sy / n) * (box.height / height) } : null;
  }

  it("Graph: hover texts as plain text; a same-content refresh keeps the dragged layout", async () => {
    let reads = 0;
    // One process and one file, allowed: no particles, so the canvas stands still once the layout has
    // cooled; one event each, so no count badge shares the file's core colour.
    const events = [{ kind: "file_open", process: "cat", target: HOSTILE, allowed: true }];
    const { page, context, errors } = await open("graph", (m, p) => {
      if (p === "/api/v1/events?limit=200") return (reads++, { status: 200, body: events });
      if (p === "/api/v1/attack-chains") return { status: 200, body: [] };
      return undefined;
    });
    await page.locator("canvas").waitFor();
    await page.waitForTimeout(1500);
    const process = await centreOf(page, [0x63, 0x66, 0xf1]);
    const file = await centreOf(page, [0x22, 0xc5, 0x5e]);
    assert.ok(process && file, "process and file cores drawn");

    const tooltip = page.locator(".float-tooltip-kap");
    await page.mouse.move(file.x - 20, file.y);
    await page.mouse.move(file.x, file.y, { steps: 5 });
    await tooltip.getByText("file · 1 events").waitFor();
    assert.equal(await tooltip.innerText(), `${HOSTILE}\nfile · 1 events`);
    await page.mouse.move(process.x, process.y, { steps: 5 });
    await tooltip.getByText("process · 1 events").waitFor();
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Drag the process node away, let the layout cool, then wait for a refresh with the same content.
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(process.x + 15 * i, process.y + 8 * i);
    await page.mouse.up();
    await page.mouse.move(5, 5);
    await page.waitForTimeout(1500);
    const dragged = await centreOf(page, [0x63, 0x66, 0xf1]);
    assert.ok(Math.hypot(dragged.x - process.x, dragged.y - process.y) > 20, "the drag moved the node");
    const before = reads;
    for (let i = 0; i < 50 && reads === before; i++) await page.waitForTimeout(200);
    assert.ok(reads > before, "auto-refresh read the events again");
    await page.waitForTimeout(1500);
    const after = await centreOf(page, [0x63, 0x66, 0xf1]);
    assert.ok(Math.hypot(after.x - dragged.x, after.y - dragged.y) < 0.5, `kept: ${JSON.stringify({ dragged, after })}`);
    await context.close();
    assert.deepEqual(errors, []);
  });

  it("Graph: No events yet without events", async () => {
    const { page, context } = await open("graph", () => undefined);
    await page.getByText("No events yet").waitFor();
    assert.equal(await page.locator("canvas").count(), 0);
    await context.close();
  });
});
