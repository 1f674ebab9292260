import { afterEach, describe, expect, it, vi } from "vitest";
import {
  categorySummary,
  isOverviewNoise,
  kindBadge,
  liveSessionCount,
  okWithin,
  protectionRuleCount,
  protectionState,
  recentEvents,
  sessionsFromBody,
  threatsDetected,
} from "./rules";

describe("isOverviewNoise", () => {
  it.each([
    [{ skill_name: "systemd", target: "/home/u/a" }, true],
    [{ skill_name: "Systemd-Journal", target: "/home/u/a" }, true],
    [{ skill_name: "journald" }, true],
    [{ skill_name: "snapd" }, true],
    [{ skill_name: "systemd-resolved" }, true],
    [{ skill_name: "systemd-logind", target: "/home/u/a" }, false],
    [{ target: "/tmp/etilqs_abc" }, true],
    [{ target: "/x/sqlx-sqlite-worker-1" }, true],
    [{ target: "/proc/stat" }, true],
    [{ target: "/proc/stat2" }, false],
    [{ target: "/proc/1234/fd/7" }, true],
    [{ target: "/proc/self/fd/7" }, false],
    [{ target: "/dev/null" }, true],
    [{ target: "pipe:[4711]" }, true],
    [{ target: "PIPE:[4711]" }, false],
    [{ target: "/DEV/NULL" }, false],
    [{}, false],
    [{ skill_name: 7, target: { x: 1 } }, false],
  ])("%j → %s", (e, noise) => {
    expect(isOverviewNoise(e)).toBe(noise);
  });
});

const cats = (block: number, alert: number, observe: number, other: string[] = []) => {
  const c: Record<string, string> = {};
  let i = 0;
  for (let k = 0; k < block; k++) c[`c${i++}`] = "block";
  for (let k = 0; k < alert; k++) c[`c${i++}`] = "alert";
  for (let k = 0; k < observe; k++) c[`c${i++}`] = "observe";
  for (const v of other) c[`c${i++}`] = v;
  return { default_action: "observe", categories: c };
};

describe("protection", () => {
  it.each([
    [null, true, "monitoring"],
    [null, false, "unprotected"],
    [cats(0, 3, 10), true, "monitoring"],
    [cats(0, 3, 10), false, "unprotected"],
    [cats(1, 0, 12), false, "protected"],
    [cats(1, 0, 12), true, "protected"],
    [{ categories: ["block"] }, true, "monitoring"],
  ] as const)("%j connected=%s → %s", (enf, connected, state) => {
    expect(protectionState(enf, connected)).toBe(state);
  });

  it.each([
    [null, { kind: "observe" }, 0],
    [{ categories: {} }, { kind: "observe" }, 0],
    [cats(0, 0, 13), { kind: "observe" }, 0],
    [cats(13, 0, 0), { kind: "allBlock", n: 13 }, 13],
    [cats(0, 13, 0), { kind: "allAlert", n: 13 }, 13],
    [cats(2, 3, 8), { kind: "mixed", blocked: 2, alerting: 3, observing: 8 }, 5],
    [cats(0, 0, 12, ["deny"]), { kind: "mixed", blocked: 0, alerting: 0, observing: 13 }, 0],
    [cats(1, 0, 0, ["Block"]), { kind: "mixed", blocked: 1, alerting: 0, observing: 1 }, 1],
  ])("%j → %j, %d rules", (enf, summary, rules) => {
    expect(categorySummary(enf)).toEqual(summary);
    expect(protectionRuleCount(enf)).toBe(rules);
  });
});

describe("counters", () => {
  it("counts only live sessions", () => {
    expect(liveSessionCount([{ state: "ACTIVE" }, { state: "EXPIRED" }, { state: "TERMINATED" }])).toBe(1);
    expect(liveSessionCount([{ state: "PENDING" }, { state: "WAITING_APPROVAL" }, null, 7, { state: "active" }])).toBe(2);
  });

  it("counts denied events, noise included", () => {
    const events = [
      { allowed: false, target: "/proc/1/fd/2" },
      { allowed: false, skill_name: "systemd" },
      { allowed: true },
      { allowed: "false" },
      ...Array.from({ length: 20 }, () => ({ allowed: false, target: "/home/u/x" })),
    ];
    expect(threatsDetected(events)).toBe(22);
  });
});

describe("recent events", () => {
  it("drops noise and keeps the first 10", () => {
    const events = Array.from({ length: 25 }, (_, i) => ({ id: `e${i}`, target: `/home/u/${i}` }));
    expect(recentEvents(events).map((e) => e.id)).toEqual(events.slice(0, 10).map((e) => e.id));
    const mixed = [
      { id: "n1", target: "/proc/1234/fd/7" },
      ...Array.from({ length: 4 }, (_, i) => ({ id: `a${i}`, target: "/x" })),
      { id: "n2", target: "/usr/proc/stat" },
      ...Array.from({ length: 5 }, (_, i) => ({ id: `b${i}`, target: "/y" })),
      { id: "n3", skill_name: "SystemD-Journal", target: "/var/log/x" },
    ];
    expect(recentEvents(mixed)).toHaveLength(9);
  });

  it.each([
    ["file_create", "file_create", "blue"],
    ["FILE_OPEN", "file_open", "amber"],
    ["network_connect", "network", "purple"],
    ["process_exec", "process", "green"],
    ["llm_request", "llm_request", "grey"],
    ["", "event", "grey"],
    [undefined, "event", "grey"],
  ])("kind %s → %s (%s)", (type, label, colour) => {
    expect(kindBadge(type)).toEqual({ label, colour });
  });
});

describe("sessionsFromBody", () => {
  it.each([
    [[{ state: "ACTIVE" }], 1],
    [{ sessions: [{}, {}] }, 2],
    [{ sessions: "x" }, 0],
    [{ sessions: null }, 0],
    [{ other: [] }, 0],
    ["text", 0],
    [null, 0],
    [42, 0],
  ])("%j → %d sessions", (body, n) => {
    expect(sessionsFromBody(body)).toHaveLength(n);
  });
});

describe("okWithin", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("answers an ok reply", async () => {
    await expect(okWithin(async () => ({ ok: true }), 3000)).resolves.toBe(true);
  });

  it.each([
    ["a non-ok reply", async () => ({ ok: false })],
    ["a failure", async () => Promise.reject(new Error("down"))],
    ["a throw", () => {
      throw new Error("no bridge");
    }],
  ])("answers false for %s", async (_, request) => {
    await expect(okWithin(request as () => Promise<{ ok: boolean }>, 3000)).resolves.toBe(false);
  });

  it("gives up at the limit and ignores the late reply", async () => {
    vi.useFakeTimers();
    let reply: (r: { ok: boolean }) => void = () => {};
    const answer = okWithin(() => new Promise((r) => (reply = r)), 3000);
    let done: boolean | null = null;
    void answer.then((v) => (done = v));
    await vi.advanceTimersByTimeAsync(2999);
    expect(done).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(false);
    reply({ ok: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(done).toBe(false);
  });
});
