import { describe, expect, it } from "vitest";
import {
  agentFamily,
  agentTypeKey,
  createSessionBody,
  filterSessions,
  formatSessionDuration,
  groupSessions,
  groupSubtitle,
  sessionCounters,
  sessionStateStyle,
  type Session,
} from "./sessionRules";

function session(p: Partial<Session> & { id: string }): Session {
  return {
    agent_type: "claude",
    actor: "a@example.com",
    state: "ACTIVE",
    privileged: false,
    start_time: "2026-01-15T10:00:00Z",
    end_time: null,
    event_count: 0,
    ...p,
  };
}

describe("agentTypeKey", () => {
  it.each([
    ["claude", "claude"],
    ["ChatGPT", "chatgpt"],
    [{ custom: "Claude" }, "claude"],
    [{ custom: "My Bot" }, "my bot"],
    [{ custom: 7 }, "custom"],
    [42, "custom"],
    [null, "custom"],
    [undefined, "custom"],
    [["claude"], "custom"],
  ] as const)("%j -> %s", (input, key) => {
    expect(agentTypeKey(input)).toBe(key);
  });
});

describe("agentFamily", () => {
  it.each([
    ["claude", "claude-code"],
    ["Anthropic agent", "claude-code"],
    ["claude-cursor", "claude-code"],
    ["cursor", "cursor"],
    ["copilot", "github-copilot"],
    ["cursor-copilot", "cursor"],
    ["openclaw", "openclaw"],
    ["Halvorin", "openclaw"],
    ["shvault", "openclaw"],
    ["gemini", "gemini"],
    ["google-bot", "gemini"],
    ["windsurf", "windsurf"],
    ["codeium", "windsurf"],
    ["devin", "devin"],
    ["cognition", "devin"],
    ["codex", "codex"],
    ["openai", "codex"],
    ["chatgpt", "unknown"],
    ["deepseek", "unknown"],
    ["driver", "unknown"],
    ["my bot", "unknown"],
    ["", "unknown"],
    [undefined, "unknown"],
  ] as const)("%s -> %s", (name, family) => {
    expect(agentFamily(name)).toBe(family);
  });
});

describe("formatSessionDuration", () => {
  const start = "2026-01-15T10:00:00Z";
  const at = (s: number) => new Date(Date.parse(start) + s * 1000).toISOString();
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [7325, "2h 2m"],
    [86400, "24h 0m"],
  ])("%i seconds read %s", (s, text) => {
    expect(formatSessionDuration(start, at(s))).toBe(text);
  });
  it("drops fractions and counts to now without an end", () => {
    expect(formatSessionDuration(start, at(59.9))).toBe("59s");
    expect(formatSessionDuration(start, null, Date.parse(start) + 61_000)).toBe("1m 1s");
  });
  it("reads an unreadable start as a dash", () => {
    expect(formatSessionDuration("x", null)).toBe("—");
    expect(formatSessionDuration(undefined)).toBe("—");
  });
});

describe("sessionStateStyle", () => {
  it.each([
    ["ACTIVE", "Active"],
    ["PENDING", "Pending"],
    ["WAITING_APPROVAL", "Active"],
    ["EXPIRED", "Expired"],
    ["TERMINATED", "Terminated"],
    ["PAUSED", "PAUSED"],
    [null, "Unknown"],
  ])("%s reads %s", (state, label) => {
    expect(sessionStateStyle(state).label).toBe(label);
  });
  it("gives waiting sessions the green of active ones", () => {
    expect(sessionStateStyle("WAITING_APPROVAL")).toEqual(sessionStateStyle("ACTIVE"));
  });
});

describe("grouping", () => {
  it("puts a group with one live of 5 before one with none live of 9", () => {
    const list: Session[] = [];
    for (let i = 0; i < 9; i++) list.push(session({ id: `g${i}`, agent_type: "chatgpt", state: "EXPIRED" }));
    for (let i = 0; i < 5; i++) list.push(session({ id: `c${i}`, state: i === 2 ? "ACTIVE" : "TERMINATED" }));
    const groups = groupSessions(list);
    expect(groups.map((g) => [g.agentType, g.liveCount, g.sessions.length])).toEqual([
      ["claude", 1, 5],
      ["chatgpt", 0, 9],
    ]);
  });
  it("keeps first-appearance order for ties and sorts sessions newest first", () => {
    const groups = groupSessions([
      session({ id: "b1", agent_type: "gemini", state: "EXPIRED", start_time: "2026-01-15T09:00:00Z" }),
      session({ id: "a1", agent_type: "devin", state: "EXPIRED" }),
      session({ id: "b2", agent_type: "gemini", state: "EXPIRED", start_time: "2026-01-15T11:00:00Z" }),
      session({ id: "a2", agent_type: "devin", state: "EXPIRED" }),
      session({ id: "b3", agent_type: "gemini", state: "EXPIRED", start_time: "x" }),
      session({ id: "a3", agent_type: "devin", state: "EXPIRED" }),
    ]);
    expect(groups.map((g) => g.agentType)).toEqual(["gemini", "devin"]);
    expect(groups[0].sessions.map((s) => s.id)).toEqual(["b2", "b1", "b3"]);
  });
  it("joins {custom: Claude} with claude and sums events, null counting 0", () => {
    const groups = groupSessions([
      session({ id: "1", event_count: 1200 }),
      session({ id: "2", agent_type: { custom: "Claude" }, event_count: null }),
      session({ id: "3", agent_type: { custom: "My Bot" }, event_count: 3 }),
    ]);
    expect(groups.map((g) => [g.agentType, g.sessions.length, g.totalEvents])).toEqual([
      ["claude", 2, 1200],
      ["my bot", 1, 3],
    ]);
  });
  it("writes the group line with singular, grouping and last active only with none live", () => {
    const [live] = groupSessions([session({ id: "1", event_count: 1234567 })]);
    expect(groupSubtitle(live)).toBe("1 session · 1,234,567 events");
    const [ended] = groupSessions([
      session({ id: "1", state: "EXPIRED", end_time: "2026-01-14T10:00:00Z" }),
      session({ id: "2", state: "EXPIRED", start_time: "2026-01-15T11:00:00Z", end_time: "2026-01-15T12:00:00Z" }),
    ]);
    expect(groupSubtitle(ended)).toBe(`2 sessions · 0 events · last active ${new Date("2026-01-15T12:00:00Z").toLocaleDateString()}`);
    const [openEnded] = groupSessions([session({ id: "1", state: "EXPIRED", end_time: null })]);
    expect(groupSubtitle(openEnded)).toBe("1 session · 0 events");
  });
});

describe("counters and filters", () => {
  const list = [
    session({ id: "1", state: "ACTIVE", privileged: true }),
    session({ id: "2", state: "WAITING_APPROVAL" }),
    session({ id: "3", state: "PENDING" }),
    session({ id: "4", state: "EXPIRED" }),
    session({ id: "5", state: "TERMINATED" }),
    session({ id: "6", state: "ODD" }),
  ];
  it("counts only ACTIVE as active now", () => {
    expect(sessionCounters(list)).toEqual({ activeNow: 1, total: 6, privileged: 1 });
  });
  it.each([
    ["all", ["1", "2", "3", "4", "5", "6"]],
    ["live", ["1", "2", "3"]],
    ["ended", ["4", "5"]],
  ] as const)("%s keeps %j", (filter, ids) => {
    expect(filterSessions(list, filter).map((s) => s.id)).toEqual(ids);
  });
});

describe("createSessionBody", () => {
  it("trims the actor, splits the scope and reads the TTL", () => {
    const r = createSessionBody({ agentType: "claude", actor: "  ops@example.com ", scope: " read_files, , query_db ", ttl: "0" });
    expect(JSON.stringify("body" in r ? r.body : r)).toBe(
      '{"actor":"ops@example.com","agent_type":"claude","declared_scope":["read_files","query_db"],"ttl_secs":0}',
    );
  });
  it.each([
    ["", "", [], null],
    ["read_files", "90", ["read_files"], 90],
    ["a,b", "30", ["a", "b"], 30],
  ])("scope %j and TTL %j", (scope, ttl, list, secs) => {
    const r = createSessionBody({ agentType: "custom", actor: "x", scope, ttl });
    expect(r).toEqual({ body: { actor: "x", agent_type: "custom", declared_scope: list, ttl_secs: secs } });
  });
  it.each(["", "   "])("refuses the actor %j", (actor) => {
    expect(createSessionBody({ agentType: "claude", actor, scope: "", ttl: "" })).toEqual({ error: "Actor is required" });
  });
});
