import { describe, expect, it } from "vitest";
import { COOLDOWN_TICKS, controlPoint, createSimulation, reheat, tick } from "./forces";
import { buildProvenanceGraph, type GraphEvent } from "./graph";

const events: GraphEvent[] = Array.from({ length: 40 }, (_, i) => ({ type: "file_open", process: `p${i % 4}`, target: `/f/${i % 9}`, allowed: i % 5 !== 0 }));

describe("layout", () => {
  it("warms up, cools down in 50 animated ticks, positions on the graph object", () => {
    const g = buildProvenanceGraph(events, []);
    const sim = createSimulation(g);
    expect(sim.nodes.every((n) => Number.isFinite(n.x) && Number.isFinite(n.y))).toBe(true);
    expect(sim.alpha).toBeCloseTo(0.95 ** 30);
    let ticks = 0;
    while (tick(sim)) ticks++;
    expect(ticks).toBe(COOLDOWN_TICKS);
    // The positions live on the graph's own nodes, which the page keeps while the signature stays.
    expect(g.nodes.every((n) => typeof n.x === "number")).toBe(true);
    reheat(sim);
    expect(tick(sim)).toBe(true);
    // Distinct nodes do not coincide.
    const keys = new Set(sim.nodes.map((n) => `${n.x.toFixed(3)},${n.y.toFixed(3)}`));
    expect(keys.size).toBe(sim.nodes.length);
  });

  it("curves links by 0.2 of their length", () => {
    expect(controlPoint({ x: 0, y: 0 }, { x: 100, y: 0 })).toEqual({ x: 50, y: -20 });
  });

  it("a graph without nodes or with one node stays finite", () => {
    expect(createSimulation(buildProvenanceGraph([], [])).nodes).toEqual([]);
    const one = createSimulation(buildProvenanceGraph([{ type: "x", process: "a", target: "", allowed: true }], []));
    while (tick(one));
    expect(Number.isFinite(one.nodes[0].x)).toBe(true);
  });
});
