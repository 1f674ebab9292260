import { describe, expect, it, vi } from "vitest";
import {
  browserDaemonFetch,
  browserInvoke,
  daemonPath,
  desktopDaemonFetch,
  desktopInvoke,
  encodePathSegment,
  lazyShell,
  reshapeBrowserEvents,
} from "./core";

function jsonReply(body: unknown, status = 200) {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
}

function browser(body: unknown = {}, status = 200) {
  const calls: Array<{ url: string; init?: RequestInit }> = [];
  const opened: string[] = [];
  const invoke = browserInvoke({
    fetch: async (url, init) => {
      calls.push({ url, init });
      return jsonReply(body, status);
    },
    open: (u) => opened.push(u),
  });
  return { invoke, calls, opened };
}

describe("browser command map", () => {
  it.each([
    ["get_status", undefined, "GET", "/api/v1/status"],
    ["get_threats", undefined, "GET", "/api/v1/threats"],
    ["get_skills", undefined, "GET", "/api/v1/policy"],
    ["get_secrets", undefined, "GET", "/api/v1/secrets"],
    ["get_events", undefined, "GET", "/api/v1/events?limit=100"],
    ["get_events", { limit: 200, kind: "llm_request,llm_response,llm_tool_call" }, "GET",
      "/api/v1/events?limit=200&kind=llm_request,llm_response,llm_tool_call"],
    ["get_events", { limit: 5, kind: "" }, "GET", "/api/v1/events?limit=5"],
    ["scan_skill", { path: "/x" }, "POST", "/api/v1/injection-scan"],
    ["scan_skills_auto", undefined, "POST", "/api/v1/skill-scan/auto"],
    ["rotate_secret", { id: "s-1" }, "POST", "/api/v1/secrets/s-1/trigger"],
    ["rotate_secret", { id: "../a b?c" }, "POST", "/api/v1/secrets/..%2Fa%20b%3Fc/trigger"],
    ["get_enforcement", undefined, "GET", "/api/v1/enforcement"],
    ["update_enforcement", { default_action: "observe" }, "POST", "/api/v1/enforcement"],
  ] as const)("%s %j -> %s %s", async (command, args, method, url) => {
    const b = browser([]);
    await b.invoke(command, args as Record<string, unknown> | undefined);
    expect(b.calls).toHaveLength(1);
    expect(b.calls[0].url).toBe(url);
    expect(b.calls[0].init?.method).toBe(method);
    if (method === "GET") {
      expect(b.calls[0].init?.headers).toBeUndefined();
      expect(b.calls[0].init?.body).toBeUndefined();
    } else {
      expect(b.calls[0].init?.headers).toEqual({ "Content-Type": "application/json" });
      expect(b.calls[0].init?.body).toBe(args === undefined ? undefined : JSON.stringify(args));
    }
  });

  it.each([
    ["get_skills", { skills: [{ id: "a" }] }, [{ id: "a" }]],
    ["get_skills", { enforce_mode: true }, []],
    ["get_skills", { skills: { claude: {} } }, { claude: {} }],
    ["get_secrets", { count: 1, secrets: [{ id: "s" }] }, [{ id: "s" }]],
    ["get_secrets", {}, []],
    ["get_status", { connected: false, version: "0.1.0" }, { connected: false, version: "0.1.0" }],
  ])("%s answers %j as %j", async (command, body, expected) => {
    expect(await browser(body).invoke(command)).toEqual(expected);
  });

  it("rejects a reply outside 2xx with the status", async () => {
    await expect(browser("Unauthorized", 401).invoke("get_status")).rejects.toThrow(/^API error 401$/);
  });

  it("rejects a body that is not JSON", async () => {
    await expect(browser("<html>").invoke("get_status")).rejects.toThrow();
  });

  it.each(["get_auth", "logout", "save_auth", "start_event_stream", "engineer_chat", "apply_action", "toString", "__proto__"])(
    "%s sends nothing and answers null",
    async (command) => {
      const b = browser();
      expect(await b.invoke(command, { x: 1 })).toBeNull();
      expect(b.calls).toHaveLength(0);
    },
  );

  it("open_login_url opens the address first and answers null", async () => {
    const b = browser();
    expect(await b.invoke("open_login_url", { url: "https://login.example/x" })).toBeNull();
    expect(b.opened).toEqual(["https://login.example/x"]);
    expect(b.calls).toHaveLength(0);
  });

  it("reshapes events: kind before type, process before skill_name, only absent or null fall back", () => {
    const out = reshapeBrowserEvents({
      events: [
        { id: "1", kind: "file_open", type: "x", process: "cat", target: "/etc/hosts", allowed: false, timestamp: "t", reason: null, ppid: 7, extra: 1 },
        { id: "2", type: "network_connect", skill_name: "npm" },
        { id: "3", kind: null, process: "" },
        null,
        5,
      ],
    });
    expect(out).toEqual([
      { id: "1", type: "file_open", skill_name: "cat", target: "/etc/hosts", allowed: false, timestamp: "t", reason: null, ppid: 7 },
      { id: "2", type: "network_connect", skill_name: "npm" },
      { id: "3", type: "unknown", skill_name: "" },
    ]);
    expect(reshapeBrowserEvents([{ id: "a" }])).toEqual([{ id: "a", type: "unknown", skill_name: "unknown" }]);
    expect(reshapeBrowserEvents({ events: "no" })).toEqual([]);
    expect(reshapeBrowserEvents(null)).toEqual([]);
  });
});

describe("desktop daemonFetch", () => {
  it.each([
    ["http://127.0.0.1:7700/api/v1/sessions", undefined, { method: "GET", path: "/api/v1/sessions", body: null }],
    ["https://127.0.0.1:7700/api/v1/sessions", undefined, { method: "GET", path: "/api/v1/sessions", body: null }],
    ["/api/v1/enforcement", { method: "POST", body: '{"a":1}', headers: { X: "y" } }, { method: "POST", path: "/api/v1/enforcement", body: { a: 1 } }],
    ["/api/v1/x?limit=5", { method: "DELETE", body: "not json" }, { method: "DELETE", path: "/api/v1/x?limit=5", body: "not json" }],
    ["/api/v1/x", { body: { a: 1 } }, { method: "GET", path: "/api/v1/x", body: null }],
    // Only the address is cut off; the backend refuses the rest, which does not start with "/".
    ["http://127.0.0.1:7700@evil.example/x", undefined, { method: "GET", path: "@evil.example/x", body: null }],
  ])("%s %j calls daemon_api with %j", async (url, init, expected) => {
    const invoke = vi.fn(async () => ({ fine: true }));
    const r = await desktopDaemonFetch(invoke)(url, init);
    expect(invoke).toHaveBeenCalledWith("daemon_api", expected);
    expect(r.ok).toBe(true);
    expect(r.status).toBe(200);
    expect(await r.json()).toEqual({ fine: true });
    expect(await r.text()).toBe('{"fine":true}');
  });

  it("answers a null result as JSON null", async () => {
    const r = await desktopDaemonFetch(async () => null)("/x");
    expect(await r.json()).toBeNull();
    expect(await r.text()).toBe("null");
  });

  it("turns a rejected command into the 502 answer", async () => {
    const r = await desktopDaemonFetch(async () => {
      throw new Error("daemon GET /api/v1/x -> 401 Unauthorized");
    })("/api/v1/x");
    expect(r.ok).toBe(false);
    expect(r.status).toBe(502);
    expect(await r.json()).toEqual({ error: "daemon GET /api/v1/x -> 401 Unauthorized" });
    expect(await r.text()).toBe("daemon GET /api/v1/x -> 401 Unauthorized");
  });

  it.each([
    ["http://127.0.0.1:7700", ""],
    ["http://127.0.0.1:77000/x", "0/x"],
    ["http://localhost:7700/x", "http://localhost:7700/x"],
  ])("daemonPath(%s) = %s", (url, path) => {
    expect(daemonPath(url)).toBe(path);
  });
});

describe("desktop invoke", () => {
  it("loads the shell once, passes the arguments and rejects with the backend's text", async () => {
    const load = vi.fn(async () => ({
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        if (cmd === "bad") throw "Command bad not found";
        return { cmd, args };
      },
      listen: async () => () => {},
    }));
    const invoke = desktopInvoke(lazyShell(load));
    expect(await invoke("get_events", { limit: 5 })).toEqual({ cmd: "get_events", args: { limit: 5 } });
    await expect(invoke("bad")).rejects.toThrow(/^Command bad not found$/);
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("browser daemonFetch", () => {
  it("wraps the web fetch", async () => {
    const r = await browserDaemonFetch(async () => jsonReply({ a: 1 }, 404))("/api/v1/x", { method: "GET" });
    expect(r.ok).toBe(false);
    expect(r.status).toBe(404);
    expect(await r.json()).toEqual({ a: 1 });
  });
});

it("encodePathSegment escapes everything that would leave the segment", () => {
  expect(encodePathSegment("a/b?c#d e%")).toBe("a%2Fb%3Fc%23d%20e%25");
  expect(encodePathSegment("3f2b-11")).toBe("3f2b-11");
});
