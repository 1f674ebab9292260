import { afterEach, describe, expect, it, vi } from "vitest";

// A stand-in for the browser's Worker: `behave` decides what the worker does once started.
type Behaviour = "answers" | "fails" | "throws" | "silent";
function fakeWorker(behave: Behaviour) {
  const made: FakeWorker[] = [];
  class FakeWorker {
    onmessage: (() => void) | null = null;
    onerror: (() => void) | null = null;
    terminated = false;
    constructor(public url: URL) {
      if (behave === "throws") throw new DOMException("blocked", "SecurityError");
      made.push(this);
      if (behave === "answers") queueMicrotask(() => this.onmessage?.());
      if (behave === "fails") queueMicrotask(() => this.onerror?.());
    }
    terminate() {
      this.terminated = true;
    }
  }
  return { FakeWorker, made };
}

async function freshThreats() {
  vi.resetModules();
  return import("./threats");
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("warmTimeFormats", () => {
  it.each<Behaviour>(["answers", "fails"])("one worker for all callers; resolves and ends it when it %s", async (behave) => {
    const { FakeWorker, made } = fakeWorker(behave);
    vi.stubGlobal("Worker", FakeWorker);
    const t = await freshThreats();
    await Promise.all([t.warmTimeFormats(), t.warmTimeFormats()]);
    await t.warmTimeFormats();
    expect(made).toHaveLength(1);
    expect(made[0].url.pathname).toMatch(/timeFormatWarmup\.worker\.ts$/);
    expect(made[0].terminated).toBe(true);
  });

  it("resolves when the worker cannot start", async () => {
    vi.stubGlobal("Worker", fakeWorker("throws").FakeWorker);
    const t = await freshThreats();
    await expect(t.warmTimeFormats()).resolves.toBeUndefined();
  });

  it("gives up on a silent worker after a second", async () => {
    vi.useFakeTimers();
    const { FakeWorker, made } = fakeWorker("silent");
    vi.stubGlobal("Worker", FakeWorker);
    const t = await freshThreats();
    let done = false;
    void t.warmTimeFormats().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(made[0].terminated).toBe(true);
  });

  it("starts nothing without workers or once the formatters exist", async () => {
    const t = await freshThreats();
    await expect(t.warmTimeFormats()).resolves.toBeUndefined();
    const { FakeWorker, made } = fakeWorker("answers");
    vi.stubGlobal("Worker", FakeWorker);
    const u = await freshThreats();
    u.prepareTimeFormats();
    await u.warmTimeFormats();
    expect(made).toHaveLength(0);
    expect(u.timeOfDay("2026-01-15T11:00:30Z")).toBe(new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" }).format(Date.UTC(2026, 0, 15, 11, 0, 30)));
  });
});
