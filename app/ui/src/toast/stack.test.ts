import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The stack's running number starts at 1 when the front end loads: a fresh module per test.
async function freshStack() {
  vi.resetModules();
  return import("./stack");
}

describe("notification stack", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("six errors keep toast-6 to toast-2, newest first, and none expires", async () => {
    const s = await freshStack();
    for (let i = 1; i <= 6; i++) s.showToast({ variant: "error", title: `e${i}` });
    expect(s.getToasts().map((t) => t.id)).toEqual(["toast-6", "toast-5", "toast-4", "toast-3", "toast-2"]);
    expect(s.getToasts().every((t) => t.duration === 0)).toBe(true);
    vi.advanceTimersByTime(3_600_000);
    expect(s.getToasts()).toHaveLength(5);
  });

  it("a success is gone at 5,000 ms, not before", async () => {
    const s = await freshStack();
    s.showToast({ variant: "success", title: "Saved" });
    vi.advanceTimersByTime(4999);
    expect(s.getToasts().map((t) => t.id)).toEqual(["toast-1"]);
    vi.advanceTimersByTime(1);
    expect(s.getToasts()).toEqual([]);
  });

  it.each([
    ["success", undefined, 5000],
    ["warning", undefined, 5000],
    ["info", undefined, 5000],
    ["error", undefined, 0],
    ["error", 2000, 2000],
    ["info", 0, 0],
  ] as const)("%s with duration %s lasts %s ms", async (variant, duration, expected) => {
    const s = await freshStack();
    s.showToast({ variant, title: "t", duration });
    expect(s.getToasts()[0].duration).toBe(expected);
  });

  it("the timer of a closed or pushed-out notification does nothing", async () => {
    const s = await freshStack();
    s.showToast({ variant: "info", title: "a", duration: 1000 }); // toast-1, closed
    s.dismissToast("toast-1");
    s.showToast({ variant: "info", title: "b", duration: 3000 }); // toast-2, pushed out
    for (let i = 0; i < 5; i++) s.showToast({ variant: "error", title: `e${i}` });
    const seen: string[][] = [];
    const stop = s.subscribeToasts((list) => seen.push(list.map((t) => t.id)));
    vi.advanceTimersByTime(10_000);
    expect(seen).toEqual([]);
    expect(s.getToasts().map((t) => t.id)).toEqual(["toast-7", "toast-6", "toast-5", "toast-4", "toast-3"]);
    stop();
  });

  it("tells every subscriber of each change and keeps the description", async () => {
    const s = await freshStack();
    const a = vi.fn();
    const b = vi.fn();
    s.subscribeToasts(a);
    const stopB = s.subscribeToasts(b);
    s.showToast({ variant: "warning", title: "T", description: "D" });
    stopB();
    s.dismissToast("toast-1");
    expect(a).toHaveBeenCalledTimes(2);
    expect(b).toHaveBeenCalledTimes(1);
    expect(b.mock.calls[0][0]).toEqual([{ id: "toast-1", variant: "warning", title: "T", description: "D", duration: 5000 }]);
  });
});
