import { describe, expect, it } from "vitest";
import {
  editorReducer,
  initialState,
  newRuleId,
  protectedPaths,
  saveRules,
  shownDescription,
  statusText,
  takeOverRules,
  type EditorEvent,
  type EditorState,
  type FetchLike,
} from "./rules";

const run = (s: EditorState, ...events: EditorEvent[]) => events.reduce((a, e) => editorReducer(a, e), s);
const ready = () => run(initialState(), { type: "load-failed" });

describe("newRuleId", () => {
  it("is rule-{ms}-{n} with one counter growing by one", () => {
    const a = newRuleId(() => 1700000000000);
    const b = newRuleId(() => 1700000000000);
    const n = Number(a.split("-")[2]);
    expect(a).toMatch(/^rule-1700000000000-\d+$/);
    expect(b).toBe(`rule-1700000000000-${n + 1}`);
    expect(a).not.toBe(b);
  });
});

describe("templates", () => {
  it("Protect Credentials adds four block rules; off removes exactly these", () => {
    const custom = run(ready(), { type: "add-rule" });
    const s = run(custom, { type: "template", id: "credentials", on: true });
    const added = s.rules.slice(1);
    expect(added.map((r) => [r.pattern, r.action, r.source, r.description])).toEqual([
      ["~/.ssh/*", "block", "template", "[credentials] SSH keys"],
      ["~/.aws/*", "block", "template", "[credentials] AWS credentials"],
      ["~/.kube/*", "block", "template", "[credentials] Kubernetes config"],
      [".git-credentials", "block", "template", "[credentials] Git credentials"],
    ]);
    expect(new Set(s.rules.map((r) => r.id)).size).toBe(5);
    expect(statusText(run(ready(), { type: "template", id: "credentials", on: true }).rules)).toBe("4 paths protected, 0 custom rules active");
    const off = run(s, { type: "template", id: "credentials", on: false });
    expect(off.rules).toEqual(custom.rules);
    expect(off.activeTemplates.has("credentials")).toBe(false);
  });

  it.each([
    ["environment", [".env*", "*.env", ".env.local", ".env.production"], ["Env files", "Env files (suffix)", "Local env", "Production env"]],
    ["keys", ["*.pem", "*.key", "*.p12", "*.pfx"], ["PEM certificates", "Private keys", "PKCS12 keystores", "PFX certificates"]],
  ])("%s adds its four rules", (id, patterns, descs) => {
    const s = run(ready(), { type: "template", id, on: true });
    expect(s.rules.map((r) => r.pattern)).toEqual(patterns);
    expect(s.rules.map((r) => r.description)).toEqual(descs.map((d) => `[${id}] ${d}`));
  });

  it("Block Directory follows the directory field; empty gives /*; off removes it", () => {
    let s = run(ready(), { type: "template", id: "blockdir", on: true });
    expect(s.rules.map((r) => [r.pattern, r.description])).toEqual([["~/projects/*", "[dir-block] Block: all files in directory"]]);
    s = run(s, { type: "directory", value: "/srv/app" });
    expect(s.rules[0].pattern).toBe("/srv/app/*");
    expect(run(s, { type: "directory", value: "" }).rules[0].pattern).toBe("/*");
    expect(run(s, { type: "template", id: "blockdir", on: false }).rules).toEqual([]);
  });
});

describe("loading", () => {
  it("switches cards on from loaded template rules; the last dir-block sets the directory", () => {
    const s = takeOverRules(initialState(), {
      rules: [
        { id: "1", pattern: "/data/y/*", action: "block", source: "template", description: "[dir-block] Block: all files in directory" },
        { id: "2", pattern: "/data/x/*", action: "block", source: "template", description: "[dir-block] Block: all files in directory" },
        { id: "3", pattern: "~/.ssh/*", action: "block", source: "template", description: "[credentials] SSH keys" },
        { id: "4", pattern: "x", action: "block", source: "template", description: "[no_card] x" },
        { id: "5", pattern: "y", action: "block", source: "template", description: "[]" },
        { id: "6", pattern: "z", action: "block", source: "template", description: "[a b] z" },
        { id: "7", pattern: "w", action: "block", source: "custom", description: "[keys] w" },
        { id: "8", pattern: "/*", action: "block", source: "template", description: "[dir-block] root" },
      ],
    });
    expect(s.loading).toBe(false);
    expect([...s.activeTemplates].sort()).toEqual(["blockdir", "credentials", "no_card"]);
    expect(s.directory).toBe("/data/x");
    expect(s.rules.length).toBe(8);
  });

  it.each([[null], [{}], [{ rules: [] }], [{ rules: "x" }], [[1, 2]]])("leaves the empty editor for %j", (body) => {
    const s = takeOverRules(initialState(), body);
    expect(s).toEqual({ ...initialState(), loading: false });
  });

  it("keeps rules of other sources, counts their blocks, sends them back", async () => {
    const other = { id: "o", pattern: "/etc/shadow", action: "block", source: "policy-engine", extra: 1 };
    let s = takeOverRules(initialState(), { rules: [other] });
    s = run(s, { type: "add-rule" });
    expect(statusText(s.rules)).toBe("2 paths protected, 1 custom rule active");
    let sent: unknown;
    await saveRules(s.rules, async (_u, init) => {
      sent = JSON.parse(init!.body!);
      return { ok: true, json: async () => ({}) };
    });
    expect((sent as { rules: unknown[] }).rules[0]).toEqual(other);
    expect((sent as { rules: unknown[] }).rules[1]).toMatchObject({ pattern: "", action: "block", source: "custom" });
    expect((sent as { rules: Record<string, unknown>[] }).rules[1]).not.toHaveProperty("description");
  });

  it("copes with 10,000 rules and bad elements", () => {
    const rules = Array.from({ length: 10000 }, (_, i) => ({ id: `r${i}`, pattern: `/p/${i}`, action: i % 2 ? "allow" : "block", source: "template", description: `[k${i % 7}] d` }));
    const s = takeOverRules(initialState(), { rules: [...rules, null, 5, { source: 3 }] });
    expect(protectedPaths(s.rules)).toBe(5000);
    expect(run(s, { type: "directory", value: "/x" }).rules.length).toBe(10003);
  });
});

describe("custom rules", () => {
  it("add, edit, flip, delete", () => {
    let s = run(ready(), { type: "add-rule" }, { type: "add-rule" });
    const [a, b] = s.rules.map((r) => r.id);
    s = run(s, { type: "pattern", id: a, value: "~/.config/*" }, { type: "flip", id: b });
    expect(s.rules.map((r) => [r.pattern, r.action])).toEqual([["~/.config/*", "block"], ["", "allow"]]);
    expect(statusText(s.rules)).toBe("1 path protected, 2 custom rules active");
    s = run(s, { type: "flip", id: b }, { type: "remove", id: a });
    expect(s.rules.map((r) => [r.id, r.action])).toEqual([[b, "block"]]);
  });

  it("strips the leading tag from listed descriptions", () => {
    expect(shownDescription("[dir-block] Block: all files in directory")).toBe("Block: all files in directory");
    expect(shownDescription("[credentials]   SSH keys")).toBe("SSH keys");
    expect(shownDescription("plain")).toBe("plain");
  });
});

describe("saving", () => {
  const reply = (ok: boolean, body: unknown): FetchLike => async () => ({ ok, json: async () => body });
  it.each([
    ["ok, one rule", reply(true, {}), 1, { variant: "success", title: "Rules enforced", description: "1 rules saved and pushed to kernel" }],
    ["ok, empty list", reply(true, {}), 0, { variant: "success", title: "Rules enforced", description: "0 rules saved and pushed to kernel" }],
    ["daemon error", reply(false, { error: "invalid rules: refusing '/'" }), 1, { variant: "error", title: "Save failed", description: "invalid rules: refusing '/'" }],
    ["no error member", reply(false, { status: "x" }), 1, { variant: "error", title: "Save failed", description: "Unknown error" }],
    ["request fails", (async () => { throw new TypeError("Failed to fetch"); }) as FetchLike, 1, { variant: "error", title: "Save failed", description: "Failed to fetch" }],
    ["failure without message", (async () => { throw {}; }) as FetchLike, 1, { variant: "error", title: "Save failed", description: "Connection error" }],
    ["body unreadable", (async () => ({ ok: false, json: async () => { throw new SyntaxError(""); } })) as FetchLike, 1, { variant: "error", title: "Save failed", description: "Connection error" }],
  ])("%s", async (_n, fetch, n, toast) => {
    const rules = Array.from({ length: n }, (_, i) => ({ id: `r${i}`, pattern: "", action: "block", source: "custom" }));
    expect(await saveRules(rules, fetch)).toEqual(toast);
  });

  it("posts the whole list with the JSON content type to the loopback address", async () => {
    const calls: unknown[] = [];
    await saveRules([], async (url, init) => {
      calls.push([url, init]);
      return { ok: true, json: async () => ({}) };
    });
    expect(calls).toEqual([["http://127.0.0.1:7700/api/v1/file-access-rules", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"rules":[]}' }]]);
  });
});
