import { describe, expect, it } from "vitest";
import { buildProvenanceGraph, toGraphEvent } from "./graph";
import { escapeHtml, hoverHtml, linkColour, linkParticles, linkWidth, paintPointerArea, RENDERER_SETTINGS } from "./renderer";

const graph = buildProvenanceGraph(
  [
    { kind: "file_open", process: "cat", target: "/etc/hosts", allowed: true },
    { kind: "network_connect", process: "curl", target: "10.0.0.5:443", allowed: false },
  ].map(toGraphEvent),
  [],
);

describe("graph renderer settings", () => {
  it("simulation, curvature, particles and a transparent background", () => {
    expect(RENDERER_SETTINGS).toEqual({
      backgroundColor: "rgba(0,0,0,0)",
      linkCurvature: 0.2,
      linkDirectionalParticleWidth: 3,
      linkDirectionalParticleColor: "#ef4444",
      d3AlphaDecay: 0.05,
      d3VelocityDecay: 0.4,
      warmupTicks: 30,
      cooldownTicks: 50,
      enableNodeDrag: true,
      enableZoomInteraction: true,
      enablePanInteraction: true,
    });
  });

  it("allowed links thin and grey without particles, blocked ones thick and red with two", () => {
    const [allowed, blocked] = graph.links;
    expect([linkWidth(allowed), linkColour(allowed), linkParticles(allowed)]).toEqual([1, "rgba(100,116,139,0.25)", 0]);
    expect([linkWidth(blocked), linkColour(blocked), linkParticles(blocked)]).toEqual([2.5, "rgba(239,68,68,0.6)", 2]);
  });

  it("the pointer area is a disc of radius r + 4 in the given colour", () => {
    const calls: unknown[] = [];
    const ctx = {
      fillStyle: "" as unknown,
      beginPath: () => calls.push("beginPath"),
      arc: (...a: number[]) => calls.push(["arc", ...a]),
      fill: () => calls.push(["fill", ctx.fillStyle]),
    };
    paintPointerArea({ ...graph.nodes[0], x: 3, y: -2 }, "#000001", ctx);
    expect(calls).toEqual(["beginPath", ["arc", 3, -2, 11, 0, 2 * Math.PI], ["fill", "#000001"]]);
  });

  it("hover texts are HTML-escaped lines joined by <br>, a hostile label included", () => {
    expect(hoverHtml(["<img src=x onerror=alert(1)>", "file · 1 events"])).toBe(
      "&lt;img src=x onerror=alert(1)&gt;<br>file · 1 events",
    );
    expect(escapeHtml(`a&b"c'd`)).toBe("a&amp;b&quot;c&#39;d");
  });
});
