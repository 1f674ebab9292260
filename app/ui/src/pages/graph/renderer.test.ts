import { describe, expect, it } from "vitest";
import { buildProvenanceGraph, toGraphEvent } from "./graph";
import { linkColour, linkParticles, linkWidth, paintPointerArea, RENDERER_SETTINGS, textLines } from "./renderer";

const graph = buildProvenanceGraph(
  [
    { kind: "file_open", process: "cat", target: "/etc/hosts", allowed: true },
    { kind: "network_connect", process: "curl", target: "10.0.0.5:443", allowed: false },
  ].map(toGraphEvent),
  [],
);

// Just enough of a document to build the hover elements outside a browser.
class FakeElement {
  textContent = "";
  children: FakeElement[] = [];
  constructor(readonly tag: string) {}
  appendChild(c: FakeElement) {
    this.children.push(c);
    return c;
  }
}
const fakeDocument = { createElement: (tag: string) => new FakeElement(tag) } as unknown as Pick<Document, "createElement">;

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

  it("hover lines are set as text, a hostile label included", () => {
    const box = textLines(fakeDocument, ["<img src=x onerror=alert(1)>", "file · 1 events"]) as unknown as FakeElement;
    expect(box.tag).toBe("div");
    expect(box.children.map((c) => [c.tag, c.textContent])).toEqual([
      ["div", "<img src=x onerror=alert(1)>"],
      ["div", "file · 1 events"],
    ]);
  });
});
