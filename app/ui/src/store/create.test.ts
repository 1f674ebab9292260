import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import type { DaemonResponse } from "../bridge/core";
import { uiStoreState, type StoreDeps } from "./create";
import type { UiStore } from "./types";

type Handler = (args?: Record<string, unknown>) => unknown;

function setup(opts: { desktop?: boolean; commands?: Record<string, Handler>; fetch?: StoreDeps["daemonFetch"]; auth?: Partial<StoreDeps["auth"]> } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const toasts: unknown[] = [];
  const listeners = new Map<string, (e: { payload: unknown }) => void>();
  const commands = opts.commands ?? {};
  const deps: StoreDeps = {
    desktop: opts.desktop ?? true,
    invoke: async (command, args) => {
      calls.push([command, args]);
      const h = commands[command];
      if (!h) throw new Error(`no ${command}`);
      return h(args);
    },
    daemonFetch: opts.fetch ?? (async () => ok(null)),
    listen: async (name, handler) => {
      listeners.set(name, handler);
      return () => {};
    },
    toast: (t) => toasts.push(t),
    auth: {
      getSession: async () => null,
      onChange: () => () => {},
      signOut: async () => {},
      ...opts.auth,
    },
  };
  const store = createStore<UiStore>()(uiStoreState(deps));
  return { store, s: () => store.getState(), calls, toasts, listeners };
}

function ok(body: unknown, status = 200): DaemonResponse {
  return { ok: status >= 200 && status < 300, status, json: async () => body, text: async () => JSON.stringify(body) };
}

const unreachable = { variant: "error", title: "Daemon unreachable", description: "Could not connect to halvorin-daemon" };

describe("initial state", () => {
  it("has the eleven fields at their starting values", () => {
    const { s } = setup();
    const { status, threats, skills, secrets, events, llmEvents, loading, daemonConnected, user, authChecked, enforcement } = s();
    expect({ status, threats, skills, secrets, events, llmEvents, loading, daemonConnected, user, authChecked, enforcement }).toEqual({
      status: { connected: false }, threats: [], skills: [], secrets: [], events: [], llmEvents: [],
      loading: false, daemonConnected: false, user: null, authChecked: false, enforcement: null,
    });
  });
});

describe("fetchStatus", () => {
  it.each([
    [true, { connected: false, version: null }, false],
    [true, { version: "0.1.0" }, true],
    [true, { connected: true }, true],
    [false, { connected: false, version: "0.1.0" }, true],
    [false, { version: "0.1.0" }, true],
  ])("desktop=%s %j -> connected %s, no notification", async (desktop, reply, connected) => {
    const t = setup({ desktop, commands: { get_status: () => reply } });
    await t.s().fetchStatus();
    expect(t.s().daemonConnected).toBe(connected);
    expect(t.s().status).toEqual({ ...reply, connected });
    expect(t.toasts).toEqual([]);
  });

  it("a failed call drops the flag, keeps the status and raises one notification per failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    const t = setup({ desktop: false, commands: { get_status: () => { if (fail) throw new Error("API error 401"); return { version: "0.1.0" }; } } });
    await t.s().fetchStatus();
    fail = true;
    await t.s().fetchStatus();
    await t.s().fetchStatus();
    expect(t.s().daemonConnected).toBe(false);
    expect(t.s().status).toEqual({ version: "0.1.0", connected: true });
    expect(t.toasts).toEqual([unreachable, unreachable]);
  });
});

describe("list fetches", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ id: String(i) }));

  it.each([
    ["fetchThreats", "get_threats", "threats", 200],
    ["fetchSkills", "get_skills", "skills", 500],
    ["fetchSecrets", "get_secrets", "secrets", 200],
  ] as const)("%s keeps the first %s", async (action, command, field, cap) => {
    const t = setup({ commands: { [command]: () => many(cap + 50) } });
    await t.s()[action]();
    expect((t.s()[field] as unknown[]).length).toBe(cap);
    expect((t.s()[field] as Array<{ id: string }>)[0].id).toBe("0");
  });

  it("fetchSkills stores an empty list for a result that is not a list", async () => {
    const t = setup({ commands: { get_skills: () => ({ claude: {} }) } });
    t.store.setState({ skills: [{ id: "old" } as never] });
    await t.s().fetchSkills();
    expect(t.s().skills).toEqual([]);
  });

  it("a failure keeps the last list", async () => {
    let fail = false;
    const t = setup({ commands: { get_threats: () => { if (fail) throw new Error("x"); return [{ id: "a" }]; }, get_events: () => (fail ? "bad" : [{ id: "e" }]) } });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await t.s().fetchThreats();
    await t.s().fetchEvents();
    fail = true;
    await t.s().fetchThreats();
    await t.s().fetchEvents();
    expect(t.s().threats).toEqual([{ id: "a" }]);
    expect(t.s().events).toEqual([{ id: "e" }]);
    expect(t.toasts).toEqual([]);
  });

  it("a list of events lands while a fake clock holds the timers", async () => {
    vi.useFakeTimers();
    try {
      const t = setup({ commands: { get_events: () => [{ id: "e1" }, { id: "e2" }] } });
      await t.s().fetchEvents();
      expect(t.s().events).toEqual([{ id: "e1" }, { id: "e2" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks for 100 events and 200 language-model events", async () => {
    const t = setup({ commands: { get_events: (a) => [{ id: JSON.stringify(a) }] } });
    await t.s().fetchEvents();
    await t.s().fetchLlmEvents();
    expect(t.calls).toEqual([
      ["get_events", { limit: 100 }],
      ["get_events", { limit: 200, kind: "llm_request,llm_response,llm_tool_call" }],
    ]);
    expect(t.s().llmEvents).toHaveLength(1);
  });
});

describe("actions", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ id: String(i) }));

  it("scanSkill and rotateSecret store the whole list returned after the action", async () => {
    const t = setup({ commands: { scan_skill: () => null, get_threats: () => many(250), rotate_secret: () => true, get_secrets: () => many(230) } });
    const scan = t.s().scanSkill("/home/u/.claude/skills/x");
    expect(t.s().loading).toBe(true);
    await scan;
    expect(t.s().loading).toBe(false);
    expect(t.s().threats).toHaveLength(250);
    await t.s().rotateSecret("s/1");
    expect(t.s().secrets).toHaveLength(230);
    expect(t.calls).toContainEqual(["scan_skill", { path: "/home/u/.claude/skills/x" }]);
    expect(t.calls).toContainEqual(["rotate_secret", { id: "s/1" }]);
  });

  it("scanSkill and rotateSecret failures notify", async () => {
    const t = setup({ commands: {} });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await t.s().scanSkill("/x");
    await t.s().rotateSecret("a");
    expect(t.s().loading).toBe(false);
    expect(t.toasts).toEqual([
      { variant: "error", title: "Scan failed", description: "Could not scan skill for threats" },
      { variant: "error", title: "Rotation failed", description: "Could not trigger secret rotation" },
    ]);
  });

  it("scanSkillsAuto and engineerChat fall back on a null result; applyAction passes the text", async () => {
    const t = setup({ commands: { scan_skills_auto: () => null, engineer_chat: () => undefined, apply_action: (a) => `did ${a?.kind} ${a?.target}` } });
    expect(await t.s().scanSkillsAuto()).toEqual({ roots_found: 0, files_scanned: 0, results: [], overall_risk: "clean" });
    expect(await t.s().engineerChat("hi")).toEqual({ reply: "(no response — is the local AI engine running?)", proposals: [] });
    expect(await t.s().applyAction("block_file", "/x")).toBe("did block_file /x");
    expect(t.calls).toContainEqual(["engineer_chat", { message: "hi" }]);
  });

  it("scanSkillsAuto passes a rejection to the caller", async () => {
    const t = setup({ commands: { scan_skills_auto: () => { throw new Error("socket gone"); } } });
    await expect(t.s().scanSkillsAuto()).rejects.toThrow("socket gone");
  });

  it("openLoginUrl and saveAuth send their arguments and swallow failures", async () => {
    const t = setup({ commands: {} });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await t.s().openLoginUrl("https://x");
    await t.s().saveAuth({ email: "a@b", userId: "u", idToken: "t" });
    expect(t.calls).toEqual([
      ["open_login_url", { url: "https://x" }],
      ["save_auth", { data: { email: "a@b", userId: "u", idToken: "t" } }],
    ]);
  });
});

describe("enforcement", () => {
  const sent = { default_action: "alert", categories: { credential_access: "block" } };

  it("fetchEnforcement stores an ok body and ignores anything else", async () => {
    let reply = ok({ default_action: "observe", categories: {} });
    const fetch = vi.fn(async () => reply);
    const t = setup({ fetch });
    await t.s().fetchEnforcement();
    expect(fetch).toHaveBeenCalledWith("/api/v1/enforcement");
    expect(t.s().enforcement).toEqual({ default_action: "observe", categories: {} });
    reply = ok({ error: "x" }, 502);
    await t.s().fetchEnforcement();
    expect(t.s().enforcement).toEqual({ default_action: "observe", categories: {} });
  });

  it("updateEnforcement stores what it sent, not the reply", async () => {
    const fetch = vi.fn(async () => ok({ status: "ok", default_action: "block" }));
    const t = setup({ fetch });
    await t.s().updateEnforcement(sent);
    expect(fetch).toHaveBeenCalledWith("/api/v1/enforcement", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(sent),
    });
    expect(t.s().enforcement).toEqual(sent);
  });

  it("updateEnforcement rejects a reply that is not ok and keeps the settings", async () => {
    const t = setup({ fetch: async () => ok({ error: "write failed" }, 502) });
    await expect(t.s().updateEnforcement(sent)).rejects.toThrow(/^Failed to save enforcement config$/);
    expect(t.s().enforcement).toBeNull();
  });
});

describe("addEvent", () => {
  it.each([1_700_000_000, 1_700_000_000_000_000_000])("timestamp %s is 2023-11-14T22:13:20.000Z", (ts) => {
    const t = setup();
    t.s().addEvent({ id: "1", event_type: "file_open", process: "cat", target: "/x", allowed: true, timestamp: ts });
    expect(t.s().events[0]).toEqual({ id: "1", type: "file_open", skill_name: "cat", target: "/x", allowed: true, timestamp: "2023-11-14T22:13:20.000Z" });
  });

  it("keeps an event in UI form unchanged and reshapes the daemon's form", () => {
    const t = setup();
    const ui = { id: "u", type: "file_open", skill_name: "x", target: "/a", allowed: false, timestamp: "2026-01-01T00:00:00Z", extra: 1 };
    t.s().addEvent(ui);
    expect(t.s().events[0]).toBe(ui);
    t.s().addEvent({ id: "d", event_type: "", type: "", process: "", skill_name: "", reason: "", timestamp: 1 });
    expect(t.s().events[0]).toEqual({ id: "d", target: undefined, allowed: undefined, type: "unknown", skill_name: "unknown", timestamp: "1970-01-01T00:00:01.000Z" });
    t.s().addEvent({ type: "network_connect", skill_name: "curl", reason: "blocked", timestamp: 12 });
    expect(t.s().events[0]).toMatchObject({ type: "network_connect", skill_name: "curl", reason: "blocked", timestamp: "1970-01-01T00:00:12.000Z" });
  });

  it.each([null, 5, "text", [1, 2]])("ignores %j", (raw) => {
    const t = setup();
    t.s().addEvent(raw);
    expect(t.s().events).toEqual([]);
  });

  it("survives numbers that are no time", () => {
    const t = setup();
    t.s().addEvent({ id: "a", timestamp: Number.NaN });
    t.s().addEvent({ id: "b", timestamp: 1e300 });
    t.s().addEvent({ id: "c" });
    expect(t.s().events.map((e) => e.timestamp)).toEqual(["", "1e+300", "NaN"]);
  });

  it("the 501st event pushes the oldest out", () => {
    const t = setup();
    for (let i = 0; i < 501; i++) t.s().addEvent({ id: String(i), timestamp: i });
    expect(t.s().events).toHaveLength(500);
    expect(t.s().events[0].id).toBe("500");
    expect(t.s().events[499].id).toBe("1");
  });
});

describe("session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checkAuth signs in from the session, then follows its changes", async () => {
    let changed: ((s: unknown) => void) | null = null;
    const t = setup({
      auth: {
        getSession: async () => ({ user: { id: "u1", email: "a@example.com" } }),
        onChange: (fn) => ((changed = fn as (s: unknown) => void), () => {}),
      },
    });
    await t.s().checkAuth();
    expect(t.s().user).toEqual({ email: "a@example.com", userId: "u1" });
    expect(t.s().authChecked).toBe(true);
    changed!({ user: { id: "u2" } });
    expect(t.s().user).toEqual({ email: "", userId: "u2" });
    changed!(null);
    expect(t.s().user).toBeNull();
  });

  it("checkAuth gives up after 3 seconds", async () => {
    const onChange = vi.fn(() => () => {});
    const t = setup({ auth: { getSession: () => new Promise(() => {}), onChange } });
    const check = t.s().checkAuth();
    await vi.advanceTimersByTimeAsync(2999);
    expect(t.s().authChecked).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await check;
    expect(t.s().authChecked).toBe(true);
    expect(t.s().user).toBeNull();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("checkAuth treats a throwing session check as nobody signed in", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const t = setup({ auth: { getSession: async () => { throw new Error("offline"); } } });
    await t.s().checkAuth();
    expect(t.s()).toMatchObject({ user: null, authChecked: true });
  });

  it("logout ignores a failing sign-out and leaves authChecked set", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const t = setup({ auth: { signOut: async () => { throw new Error("offline"); } } });
    t.s().setUser({ email: "a@b", userId: "u" });
    await t.s().logout();
    expect(t.s()).toMatchObject({ user: null, authChecked: true });
  });
});

describe("initEventListener", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("desktop mode follows daemon-connected", async () => {
    const t = setup({ desktop: true });
    t.s().initEventListener();
    await vi.advanceTimersByTimeAsync(0);
    t.listeners.get("daemon-connected")!({ payload: true });
    expect(t.s().daemonConnected).toBe(true);
    t.listeners.get("daemon-connected")!({ payload: false });
    expect(t.s().daemonConnected).toBe(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.calls).toEqual([]);
  });

  it("browser mode polls status, events and language-model events every 5 seconds, in order", async () => {
    const t = setup({ desktop: false, commands: { get_status: () => ({}), get_events: () => [] } });
    t.s().initEventListener();
    t.s().initEventListener();
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls.map((c) => c[0] + (c[1]?.kind ? "+llm" : ""))).toEqual(["get_status", "get_events", "get_events+llm"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.calls).toHaveLength(6);
  });
});
