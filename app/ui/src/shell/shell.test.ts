import { describe, expect, it, vi } from "vitest";
import { afterRefresh, bannerView, fetchDaemonHealth, readHealth, refreshInterval, type HealthDocument } from "./health";
import { resolvePage } from "./pages";
import { threatBadgeCount } from "./threatBadge";
import { isReopenShortcut } from "../pages/threats";

const denied = (skill_name: string, type: string, target: string) => ({ skill_name, type, target, allowed: false });

describe("threatBadgeCount", () => {
  it.each([
    ["node reading a private key", denied("node", "file_open", "/home/u/.ssh/id_rsa"), 1],
    ["npm connecting to an ordinary address", denied("npm", "network_connect", "93.184.216.34:443"), 0],
    ["file_open of an ordinary file", denied("cat", "file_open", "/etc/hosts"), 0],
    ["process_exec of a non-runtime", denied("bash", "process_exec", "/usr/bin/curl"), 1],
    ["allowed access to a key", { ...denied("cat", "file_open", "/root/.ssh/id_ed25519"), allowed: true }, 0],
    ["upper-case target and type", denied("Python3", "NETWORK_SEND", "/APP/.ENV"), 1],
    ["upper-case runtime", denied("NODE", "process_exec", "/bin/sh"), 0],
  ])("%s counts %s", (_what, event, n) => {
    expect(threatBadgeCount([event])).toBe(n);
  });

  it("survives members missing, null or mistyped", () => {
    const odd = [{}, { allowed: false }, { allowed: false, target: 5, type: null, skill_name: {} }, null, { allowed: "no" }];
    expect(threatBadgeCount(odd as never)).toBe(0);
    expect(threatBadgeCount([{ allowed: false, type: "process_exec", target: "x".repeat(1 << 20) }])).toBe(1);
  });
});

const comp = (id: string, status: string, detail = "", label = id.toUpperCase()) => ({ id, label, status, detail });
const doc = (status: string, ...components: HealthDocument["components"]): HealthDocument => ({ status, components });

describe("bannerView", () => {
  it("shows the unreachable strip first", () => {
    expect(bannerView({ doc: doc("critical", comp("ebpf", "down")), reachable: false, dismissed: true })).toEqual({ kind: "unreachable" });
  });

  it.each([
    ["no document", null, false],
    ["status ok", doc("ok", comp("tls", "down")), false],
    ["dismissed", doc("warning", comp("tls", "down")), true],
    ["only the engine unhealthy", doc("warning", comp("engine", "warning", "model not loaded")), false],
  ])("shows nothing for %s", (_w, d, dismissed) => {
    expect(bannerView({ doc: d, reachable: true, dismissed })).toEqual({ kind: "none" });
  });

  it("lists the unhealthy components but the engine, with their detail or status", () => {
    const d = doc(
      "critical",
      comp("daemon", "ok", "API responding", "Security daemon"),
      comp("ebpf", "down", "not attached — enforcement OFF", "Kernel enforcement (eBPF/LSM)"),
      comp("tls", "down", "", "TLS inspection (DLP)"),
      comp("engine", "down", "unreachable", "On-device AI engine"),
    );
    expect(bannerView({ doc: d, reachable: true, dismissed: false })).toEqual({
      kind: "degraded",
      tone: "red",
      title: "Protection degraded",
      summary: "— Kernel enforcement (eBPF/LSM): not attached — enforcement OFF  •  TLS inspection (DLP): down",
    });
    expect(bannerView({ doc: { ...d, status: "warning" }, reachable: true, dismissed: false })).toMatchObject({
      tone: "amber",
      title: "Some components need attention",
    });
  });
});

describe("banner refresh", () => {
  it("a dismissal holds through critical until a refresh reports ok", () => {
    let s = afterRefresh({ doc: null, reachable: true, dismissed: false }, doc("warning", comp("tls", "down")));
    s = { ...s, dismissed: true };
    s = afterRefresh(s, doc("critical", comp("ebpf", "down")));
    expect(bannerView(s)).toEqual({ kind: "none" });
    s = afterRefresh(s, null);
    expect(s).toMatchObject({ reachable: false, dismissed: true, doc: { status: "critical" } });
    s = afterRefresh(s, doc("ok"));
    s = afterRefresh(s, doc("critical", comp("ebpf", "down")));
    expect(bannerView(s)).toMatchObject({ kind: "degraded", tone: "red" });
  });

  it("checks every 10 s while reachable and every 5 s while not", () => {
    expect([refreshInterval(true), refreshInterval(false)]).toEqual([10_000, 5_000]);
  });
});

describe("health document", () => {
  it.each([null, "text", 5, [1]])("refuses %j", (v) => {
    expect(() => readHealth(v)).toThrow();
  });

  it("reads components that are no list as none, and mistyped members as text", () => {
    expect(readHealth({ status: "warning", components: { a: 1 } })).toEqual({ status: "warning", components: [] });
    expect(readHealth({ status: "warning", components: [null, { id: "tls", label: 3, status: "down" }] })).toEqual({
      status: "warning",
      components: [{ id: "tls", label: "3", status: "down", detail: "" }],
    });
  });

  it("desktop mode asks daemon_health", async () => {
    const invoke = vi.fn(async () => ({ status: "ok", components: [] }));
    expect(await fetchDaemonHealth({ desktop: true, invoke, fetch: vi.fn() })).toEqual({ status: "ok", components: [] });
    expect(invoke).toHaveBeenCalledWith("daemon_health");
  });

  it("browser mode fails outside 2xx and on a body that is not JSON", async () => {
    const reply = (body: string, status: number) => async () => new Response(body, { status });
    await expect(fetchDaemonHealth({ desktop: false, invoke: vi.fn(), fetch: reply('{"status":"ok"}', 503) })).rejects.toThrow("503");
    await expect(fetchDaemonHealth({ desktop: false, invoke: vi.fn(), fetch: reply("<html>", 200) })).rejects.toThrow();
    const f = vi.fn(reply('{"status":"ok","components":[]}', 200));
    await fetchDaemonHealth({ desktop: false, invoke: vi.fn(), fetch: f });
    expect((f.mock.calls[0] as unknown[])[0]).toBe("http://127.0.0.1:7700/api/v1/health/components");
  });

  it("browser mode gives up after 4 seconds", async () => {
    vi.useFakeTimers();
    try {
      const hang = (_u: string, init: RequestInit) =>
        new Promise<Response>((_r, reject) => init.signal!.addEventListener("abort", () => reject(new Error("aborted"))));
      const check = fetchDaemonHealth({ desktop: false, invoke: vi.fn(), fetch: hang });
      const outcome = check.then(() => "ok", (e) => String(e));
      await vi.advanceTimersByTimeAsync(3999);
      let settled = false;
      void outcome.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe("Error: aborted");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("pages", () => {
  it.each([
    ["dashboard", "dashboard", true],
    ["events", "threats", false],
    ["threats", "threats", false],
    ["graph", "graph", false],
    ["file-access", "file-access", false],
    ["profile", "profile", false],
    ["nowhere", "dashboard", false],
    ["__proto__", "dashboard", false],
  ])("%s shows %s (navigate %s)", (id, page, withNavigate) => {
    expect(resolvePage(id)).toEqual({ page, withNavigate });
  });

  it.each([
    [{ key: "T", ctrlKey: true, metaKey: false, shiftKey: true }, true],
    [{ key: "T", ctrlKey: false, metaKey: true, shiftKey: true }, true],
    [{ key: "t", ctrlKey: true, metaKey: false, shiftKey: false }, false],
    [{ key: "T", ctrlKey: false, metaKey: false, shiftKey: true }, false],
  ])("shortcut %j -> %s", (e, yes) => {
    expect(isReopenShortcut(e)).toBe(yes);
  });
});
