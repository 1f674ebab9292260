import { describe, expect, it } from "vitest";
import {
  badgeRadius,
  buildProvenanceGraph,
  counters,
  fetchGraphSources,
  graphSignature,
  isNetworkTarget,
  linkHoverText,
  nodeHoverLines,
  nodeLabel,
  nodeRadius,
  paintGraphNode,
  pointerRadius,
  toGraphEvent,
  type FetchLike,
  type GraphEvent,
  type GraphNode,
  type PaintContext,
} from "./graph";

const ev = (process: string, target: string, allowed = true, type = "file_open"): GraphEvent => ({ type, process, target, allowed });

// A 2D context that records every call and every style in force at the time.
class RecordingContext implements PaintContext {
  fillStyle: unknown = "";
  strokeStyle: unknown = "";
  lineWidth = 1;
  font = "";
  textAlign = "";
  textBaseline = "";
  calls: Array<[string, ...unknown[]]> = [];
  beginPath() {
    this.calls.push(["beginPath"]);
  }
  arc(x: number, y: number, r: number, s: number, e: number) {
    this.calls.push(["arc", x, y, r, s, e]);
  }
  fill() {
    this.calls.push(["fill", this.fillStyle]);
  }
  stroke() {
    this.calls.push(["stroke", this.strokeStyle, this.lineWidth]);
  }
  fillText(t: string, x: number, y: number) {
    this.calls.push(["fillText", t, x, y, this.fillStyle, this.font, this.textAlign, this.textBaseline]);
  }
}

describe("events", () => {
  it("maps kind/type, process/skill_name, target and allowed", () => {
    expect(toGraphEvent({ kind: "dns_query", type: "x", process: "curl", skill_name: "y", target: "a.b", allowed: false })).toEqual(ev("curl", "a.b", false, "dns_query"));
    expect(toGraphEvent({ type: "file_open", skill_name: "cat" })).toEqual(ev("cat", "", true, "file_open"));
    expect(toGraphEvent(null)).toEqual(ev("unknown", "", true, "unknown"));
    expect(toGraphEvent({ allowed: "false" }).allowed).toBe(true);
  });
});

describe("buildProvenanceGraph", () => {
  it("a denied event makes its process, target and link danger / blocked", () => {
    const g = buildProvenanceGraph([ev("cat", "/etc/shadow", false)], []);
    expect(g.nodes).toEqual([
      { id: "p:cat", label: "cat", type: "process", risk: "danger", events: 1, blocked: 1 },
      { id: "f:/etc/shadow", label: "/etc/shadow", type: "file", risk: "danger", events: 1, blocked: 1 },
    ]);
    expect(g.links).toEqual([{ source: "p:cat", target: "f:/etc/shadow", allowed: false, count: 1 }]);
    expect(linkHoverText(g.links[0])).toBe("1 event (BLOCKED)");
  });

  it("chain processes and targets are danger; network warn; file safe; risk only rises", () => {
    const chains = [{ matched_events: [{ process: "bash", target: "/tmp/x" }] }, { id: "no events" }, { matched_events: "bad" }];
    const g = buildProvenanceGraph(
      [ev("bash", "/home/a"), ev("node", "/tmp/x"), ev("node", "example.com", true, "dns_query"), ev("node", "/home/a", false), ev("node", "/home/a", true)],
      chains,
    );
    const risk = Object.fromEntries(g.nodes.map((n) => [n.id, n.risk]));
    expect(risk).toEqual({ "p:bash": "danger", "f:/home/a": "danger", "p:node": "danger", "f:/tmp/x": "danger", "n:example.com": "warn" });
    expect(buildProvenanceGraph([ev("node", "/srv")], []).nodes.map((n) => n.risk)).toEqual(["safe", "safe"]);
  });

  it.each([
    ["file_open", "10.0.0.5:443", true],
    ["file_open", "10.0.0.5", true],
    ["file_open", "1.2.3", false],
    ["process_exec", "host:80", true],
    ["NETWORK_CONNECT", "example.com", true],
    ["dns_query", "example.com", true],
    ["file_open", "example.com", false],
  ])("%s %s network=%s", (type, target, network) => {
    expect(isNetworkTarget(type, target)).toBe(network);
  });

  it("the same text may be two nodes; an empty target adds only the process; one link per pair", () => {
    const g = buildProvenanceGraph([ev("a", "example.com", true, "dns_query"), ev("a", "example.com"), ev("b", ""), ev("a", "example.com")], []);
    expect(g.nodes.map((n) => n.id)).toEqual(["p:a", "n:example.com", "f:example.com", "p:b"]);
    expect(g.links.map((l) => [l.source, l.target, l.count])).toEqual([
      ["p:a", "n:example.com", 1],
      ["p:a", "f:example.com", 2],
    ]);
    expect(linkHoverText(g.links[1])).toBe("2 events");
    expect(nodeHoverLines(g.nodes[0])).toEqual(["a", "process · 3 events"]);
  });

  it("signature: node ids and counts, then links", () => {
    const g = buildProvenanceGraph([ev("cat", "/a", false), ev("cat", "/a")], []);
    expect(graphSignature(g)).toBe("p:cat:2:1,f:/a:2:1|p:cat→f:/a:2");
    expect(graphSignature(buildProvenanceGraph([], []))).toBe("|");
    expect(graphSignature(buildProvenanceGraph([ev("cat", "/a", false), ev("cat", "/a")], []))).toBe(graphSignature(g));
  });

  it("counters: events without allowed count as allowed", () => {
    const events = [{ kind: "x" }, { allowed: false }, { allowed: true }].map(toGraphEvent);
    expect(counters(events, [{}, {}])).toEqual({ allowed: 2, blocked: 1, total: 3, chains: 2 });
  });

  it("copes with 1 MiB labels and many events", () => {
    const big = JSON.parse(JSON.stringify("x".repeat(1 << 20))) as string;
    const events = Array.from({ length: 2000 }, (_, i) => ev(i % 100 ? `p${i % 50}` : big, i % 500 ? `/f/${i % 300}` : big, i % 4 !== 0));
    const g = buildProvenanceGraph(events, [{ matched_events: [{ process: big, target: big }] }]);
    expect(g.nodes.length).toBe(51 + 300 + 1);
    expect(graphSignature(g).length).toBeGreaterThan(4 << 20);
    expect(nodeLabel(big)).toBe("…" + "x".repeat(22));
  });
});

describe("node drawing", () => {
  const node = (events: number, risk: GraphNode["risk"] = "safe", label = "proc"): GraphNode => ({ id: "p:" + label, label, type: "process", risk, events, blocked: 0, x: 10, y: 20 });

  it.each([
    [1, 7],
    [0, 6],
    [4, 10],
    [28, 4 + 3 * Math.sqrt(28)],
    [29, 20],
    [1000, 20],
  ])("radius for %i events", (events, r) => {
    expect(nodeRadius(events)).toBeCloseTo(r);
  });

  it("badge radius", () => {
    expect(badgeRadius(2)).toBe(6);
    expect(badgeRadius(42)).toBe(8);
    expect(badgeRadius(100)).toBe(10);
  });

  it("labels: 24 characters whole, 25 as … and the last 22", () => {
    expect(nodeLabel("a".repeat(24))).toBe("a".repeat(24));
    expect(nodeLabel("abc" + "z".repeat(22))).toBe("…" + "z".repeat(22));
  });

  it("labels and hover lines show a right-to-left override as a visible escape", () => {
    expect(nodeLabel("evil\u202egnp.exe")).toBe("evil\\u{202e}gnp.exe");
    const g = buildProvenanceGraph([ev("a", "/tmp/evil\u202egnp.exe")], []);
    expect(nodeHoverLines(g.nodes[1])[0]).toBe("/tmp/evil\\u{202e}gnp.exe");
  });

  it("one safe event: ring, disc, core and label; no halo, no badge", () => {
    const ctx = new RecordingContext();
    paintGraphNode(node(1), ctx, 1);
    expect(ctx.calls).toEqual([
      ["beginPath"],
      ["arc", 10, 20, 9, 0, 2 * Math.PI],
      ["stroke", "#16a34a", 1.5],
      ["beginPath"],
      ["arc", 10, 20, 7, 0, 2 * Math.PI],
      ["fill", "rgba(34,197,94,0.08)"],
      ["beginPath"],
      ["arc", 10, 20, 0.4 * 7, 0, 2 * Math.PI],
      ["fill", "#6366f1"],
      ["fillText", "proc", 10, 31, "#94a3b8", "12px monospace", "center", "top"],
    ]);
    expect(pointerRadius(node(1))).toBe(11);
  });

  it("a danger node of 100 events: halo, badge of radius 10, sizes against the zoom", () => {
    const ctx = new RecordingContext();
    const n = { ...node(100, "danger"), type: "network" as const };
    paintGraphNode(n, ctx, 0.25);
    const r = 20;
    expect(ctx.calls[0]).toEqual(["beginPath"]);
    expect(ctx.calls[1]).toEqual(["arc", 10, 20, r + 6, 0, 2 * Math.PI]);
    expect(ctx.calls[2]).toEqual(["fill", "rgba(239,68,68,0.12)"]);
    expect(ctx.calls[4]).toEqual(["arc", 10, 20, r + 2, 0, 2 * Math.PI]);
    expect(ctx.calls[5]).toEqual(["stroke", "#dc2626", 1.5]);
    expect(ctx.calls[7]).toEqual(["arc", 10, 20, r, 0, 2 * Math.PI]);
    expect(ctx.calls[8]).toEqual(["fill", "rgba(239,68,68,0.08)"]);
    expect(ctx.calls[10]).toEqual(["arc", 10, 20, 0.4 * r, 0, 2 * Math.PI]);
    expect(ctx.calls[11]).toEqual(["fill", "#f59e0b"]);
    expect(ctx.calls[13]).toEqual(["arc", 10 + 0.7 * r, 20 - 0.7 * r, 10, 0, 2 * Math.PI]);
    // 8 / max(0.25, 0.5) = 16; label 12 / 0.25 = 48.
    expect(ctx.calls[14]).toEqual(["fill", "#ef4444"]);
    expect(ctx.calls[15]).toEqual(["fillText", "100", 10 + 0.7 * r, 20 - 0.7 * r, "#fff", "bold 16px sans-serif", "center", "middle"]);
    expect(ctx.calls[16]).toEqual(["fillText", "proc", 10, 20 + r + 4, "#ef4444", "48px monospace", "center", "top"]);
  });

  it("font sizes have their floors when zoomed in", () => {
    const ctx = new RecordingContext();
    paintGraphNode(node(5, "warn"), ctx, 4);
    const texts = ctx.calls.filter((c) => c[0] === "fillText");
    expect(texts.map((t) => t[5])).toEqual(["bold 6px sans-serif", "8px monospace"]);
    expect(texts[1][4]).toBe("#f59e0b");
  });

  it("a hostile label is only text", () => {
    const n = node(1, "safe", "<img src=x onerror=alert(1)>");
    expect(nodeHoverLines(n)[0]).toBe("<img src=x onerror=alert(1)>");
    const ctx = new RecordingContext();
    paintGraphNode(n, ctx, 1);
    expect(ctx.calls.at(-1)?.[1]).toBe("…rc=x onerror=alert(1)>");
  });
});

describe("refresh", () => {
  type R = { ok: boolean; body?: unknown; bad?: boolean } | "reject";
  const fake = (events: R, chains: R): FetchLike => async (url) => {
    const r = url.startsWith("/api/v1/events") ? events : chains;
    if (r === "reject") throw new Error("down");
    return { ok: r.ok, json: async () => (r.bad ? Promise.reject(new SyntaxError("x")) : r.body) };
  };
  const urls: string[] = [];
  const spy: FetchLike = async (url) => {
    urls.push(url);
    return { ok: true, json: async () => [] };
  };

  it("asks both origin-relative paths", async () => {
    await fetchGraphSources(spy);
    expect(urls.sort()).toEqual(["/api/v1/attack-chains", "/api/v1/events?limit=200"]);
  });

  it.each<[string, R, R, string[]]>([
    ["both ok (list)", { ok: true, body: [{ kind: "a" }] }, { ok: true, body: [{ id: "c" }] }, ["events", "chains"]],
    ["events object form", { ok: true, body: { events: [] } }, { ok: true, body: [] }, ["events", "chains"]],
    ["events not ok", { ok: false, body: {} }, { ok: true, body: [] }, ["chains"]],
    ["chains not ok", { ok: true, body: [] }, { ok: false }, ["events"]],
    ["events unreadable", { ok: true, bad: true }, { ok: true, body: [] }, []],
    ["events body of the wrong shape", { ok: true, body: { x: 1 } }, { ok: true, body: [] }, []],
    ["events request fails", "reject", { ok: true, body: [] }, []],
    ["chains request fails", { ok: true, body: [] }, "reject", []],
    ["chains unreadable", { ok: true, body: [] }, { ok: true, bad: true }, ["events"]],
  ])("%s", async (_n, events, chains, replaced) => {
    const r = await fetchGraphSources(fake(events, chains));
    expect(Object.keys(r).sort()).toEqual(replaced.sort());
  });
});
