import { afterEach, describe, expect, it, vi } from "vitest";

const g = globalThis as Record<string, unknown>;

afterEach(() => {
  delete g.__HALVORIN_INTERNALS__;
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe("bridge mode", () => {
  it("uses the desktop shell's functions when they were there at load, and keeps that choice", async () => {
    const invoke = vi.fn(async (cmd: string) => (cmd === "daemon_api" ? { ok: 1 } : "fine"));
    const handlers: Array<(e: { payload: unknown }) => void> = [];
    g.__HALVORIN_INTERNALS__ = { invoke, listen: async (_n: string, h: (e: { payload: unknown }) => void) => (handlers.push(h), () => {}) };
    const bridge = await import("./index");
    expect(bridge.inDesktopShell).toBe(true);
    expect(await bridge.invokeCommand("get_status")).toBe("fine");
    expect(await (await bridge.daemonFetch("/api/v1/x")).json()).toEqual({ ok: 1 });
    const seen: unknown[] = [];
    await bridge.listenBackendEvent("daemon-connected", (e) => seen.push(e.payload));
    handlers[0]({ payload: true });
    expect(seen).toEqual([true]);
    delete g.__HALVORIN_INTERNALS__;
    expect(bridge.inDesktopShell).toBe(true);
  });

  it("calls the routes on the page's origin without the shell", async () => {
    const fetchFn = vi.fn(async () => new Response('{"version":"0.1.0"}'));
    vi.stubGlobal("fetch", fetchFn);
    const bridge = await import("./index");
    expect(bridge.inDesktopShell).toBe(false);
    expect(await bridge.invokeCommand("get_status")).toEqual({ version: "0.1.0" });
    expect(fetchFn).toHaveBeenCalledWith("/api/v1/status", { method: "GET" });
    const off = await bridge.listenBackendEvent("daemon-connected", () => {});
    expect(typeof off).toBe("function");
  });
});
