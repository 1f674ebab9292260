import { describe, expect, it } from "vitest";
import {
  buildTimeline,
  classViolations,
  fileCountLabel,
  isSessionNoise,
  llmEventsFromReply,
  policyActionStyle,
  scopedPatterns,
  sessionEventsFromReply,
  tallyViolations,
  titleCaseWords,
  violationByEvent,
  violationsOfSession,
  type SecurityEvent,
} from "./detailRules";

describe("isSessionNoise", () => {
  it.each([
    ["/sys/fs/cgroup/halvorin/x/cgroup.procs", true],
    ["/sys/fs/cgroup/anything", true],
    ["/proc/4242/cgroup", true],
    ["/proc/self/status", true],
    ["/proc/1/maps", true],
    ["/home/u/project/status", true],
    ["status", true],
    ["/proc/self/mountinfo", true],
    ["/x/memory.swap.current", true],
    ["/usr/lib/x86_64-linux-gnu/libssl.so.3", true],
    ["/lib/libc.so.6", true],
    ["/home/u/status.txt", false],
    ["/usr/lib/lib9.so", false],
    ["/usr/lib/libX.so", false],
    ["/home/u/library.json", false],
    ["/proc/4242/environ", false],
    ["", false],
  ])("%s -> %s", (target, noise) => {
    expect(isSessionNoise({ target })).toBe(noise);
  });
  it("treats an event without a target as no noise", () => {
    expect(isSessionNoise({ target: null })).toBe(false);
    expect(isSessionNoise({})).toBe(false);
  });
});

const ev = (id: string, kind: string, target: string, timestamp: string): SecurityEvent => ({ id, kind, target, timestamp, process: "p" });

describe("buildTimeline", () => {
  it("merges both lists, drops noise and network/process kinds, newest first", () => {
    const session = [
      ev("1", "file_open", "/home/u/status.txt", "2026-01-15T10:00:01Z"),
      ev("2", "file_open", "/proc/4242/cgroup", "2026-01-15T10:00:02Z"),
      ev("3", "network_connect", "1.2.3.4:443", "2026-01-15T10:00:03Z"),
      ev("4", "dns_query", "example.com", "2026-01-15T10:00:04Z"),
      ev("5", "process_exec", "/bin/ls", "2026-01-15T10:00:05Z"),
      ev("6", "process_fork", "/bin/ls", "2026-01-15T10:00:05Z"),
      ev("7", "process_exit", "/bin/ls", "2026-01-15T10:00:05Z"),
      ev("8", "file_write", "/home/u/a.c", "2026-01-15T10:00:06Z"),
      ev("9", "tamper_detected", "/etc/x", "2026-01-15T09:00:00Z"),
    ];
    const llm = [ev("20", "llm_request", "anthropic:claude-x", "2026-01-15T10:00:03Z"), ev("8", "llm_response", "dup", "2026-01-15T11:00:00Z")];
    const t = buildTimeline(session, llm);
    expect(t.map((e) => e.id)).toEqual(["8", "20", "1", "9"]);
    expect(t[0].kind).toBe("file_write");
  });
  it("takes a dropped kind's id but not a noise event's", () => {
    const t = buildTimeline(
      [ev("a", "network_connect", "x", "2026-01-15T10:00:00Z"), ev("b", "file_open", "/lib/libc.so.6", "2026-01-15T10:00:00Z")],
      [ev("a", "llm_request", "x", "2026-01-15T10:00:00Z"), ev("b", "llm_request", "y", "2026-01-15T10:00:00Z")],
    );
    expect(t.map((e) => `${e.id}:${e.target}`)).toEqual(["b:y"]);
  });
  it("is empty for a session of only network and process events", () => {
    expect(buildTimeline([ev("1", "network_send", "x", "t"), ev("2", "process_exec", "y", "t")], [])).toEqual([]);
  });
  it("keeps 10,000 events with bad timestamps without throwing", () => {
    const many = Array.from({ length: 10_000 }, (_, i) => ev(String(i), "file_open", `/f${i}`, i % 2 ? "x" : `2026-01-15T10:00:${String(i % 60).padStart(2, "0")}Z`));
    expect(buildTimeline(many, []).length).toBe(10_000);
  });
});

describe("replies", () => {
  it("reads the session events and the event route in both shapes", () => {
    expect(sessionEventsFromReply({ events: [{ id: "1" }, 3, null] })).toEqual([{ id: "1" }]);
    expect(sessionEventsFromReply({})).toEqual([]);
    expect(sessionEventsFromReply(null)).toEqual([]);
    expect(llmEventsFromReply([{ id: "1" }])).toEqual([{ id: "1" }]);
    expect(llmEventsFromReply({ events: [{ id: "2" }] })).toEqual([{ id: "2" }]);
    expect(llmEventsFromReply("x")).toEqual([]);
  });
  it("keeps only this session's violations in order", () => {
    const reply = [
      { session_id: "s", event_id: "1" },
      { session_id: "t", event_id: "2" },
      { session_id: "s", event_id: "3" },
      null,
    ];
    expect(violationsOfSession(reply, "s")?.map((v) => v.event_id)).toEqual(["1", "3"]);
    expect(violationsOfSession({ error: "x" }, "s")).toBeNull();
  });
  it("lets the oldest of two violations of one event win", () => {
    const m = violationByEvent([
      { event_id: "e", action_taken: "blocked" },
      { event_id: "e", action_taken: "warned" },
    ]);
    expect(m.get("e")?.action_taken).toBe("warned");
  });
});

describe("titleCaseWords", () => {
  it.each([
    ["credential_access", "Credential Access"],
    ["api_key_routing", "Api Key Routing"],
    ["file_read", "File Read"],
    ["dns_query", "Dns Query"],
    ["", ""],
    [null, ""],
  ])("%s -> %s", (input, out) => {
    expect(titleCaseWords(input)).toBe(out);
  });
});

describe("policyActionStyle", () => {
  it.each([
    ["allow", "Allow", "green"],
    ["warn", "Warn", "amber"],
    ["block", "Block", "red"],
    ["quarantine", "quarantine", "grey"],
    [{ allow_scoped: { patterns: ["a", "b", "c"] } }, "Scoped", "blue"],
    [{ deny: {} }, "Unknown", "grey"],
    [null, "Unknown", "grey"],
    [5, "Unknown", "grey"],
  ])("%j -> %s %s", (action, label, color) => {
    expect(policyActionStyle(action)).toEqual({ label, color });
  });
  it("lists the patterns of a scoped action", () => {
    expect(scopedPatterns({ allow_scoped: { patterns: ["a", "b", "c"] } })?.join(", ")).toBe("a, b, c");
    expect(scopedPatterns({ allow_scoped: {} })).toEqual([]);
    expect(scopedPatterns("allow")).toBeNull();
  });
});

describe("violation counts", () => {
  const vs = [
    { activity_class: "file_read", action_taken: "warned" },
    { activity_class: "file_read", action_taken: "blocked" },
    { activity_class: "dns_query", action_taken: "warned" },
  ];
  it("tallies blocked and warned and per class", () => {
    expect(tallyViolations(vs)).toEqual({ blocked: 1, warned: 2 });
    expect(classViolations(vs, "file_read")).toEqual({ count: 2, blocked: true });
    expect(classViolations(vs, "dns_query")).toEqual({ count: 1, blocked: false });
    expect(classViolations(vs, "process_exec")).toEqual({ count: 0, blocked: false });
  });
  it.each([
    [0, null],
    [1, "1 file"],
    [2, "2 files"],
  ])("%i files -> %s", (n, label) => {
    expect(fileCountLabel(n)).toBe(label);
  });
});
