import { describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";

vi.mock("../../bridge", () => ({ daemonFetch: async () => ({ ok: false, json: async () => null }) }));

import { GraphPage, GraphView } from "./GraphPage";
import { buildProvenanceGraph, nextShownGraph, toGraphEvent, type AttackChain } from "./graph";

const fixture = [
  { kind: "file_open", process: "cat", target: "/etc/passwd", allowed: true },
  { kind: "network_connect", process: "curl", target: "10.0.0.5:443", allowed: false },
  { kind: "file_open", process: "cat", target: "<img src=x onerror=alert(1)>" },
].map(toGraphEvent);
const chains: AttackChain[] = [
  { id: "c1", pattern_name: "Credential exfiltration", severity: "critical", mitre_id: "T1041", matched_events: [{ process: "cat", target: "/etc/passwd" }, { process: "curl", target: "10.0.0.5:443" }] },
  { id: "c2", pattern_name: "Recon", severity: "medium", mitre_id: null },
];

const draw = (events = fixture, ch: AttackChain[] = chains, autoRefresh = true) =>
  renderToStaticMarkup(
    <GraphView events={events} chains={ch} graph={buildProvenanceGraph(events, ch)} autoRefresh={autoRefresh} onToggle={() => {}} width={640} />,
  );

describe("Provenance graph page", () => {
  it("opens empty: No events yet, the legend, auto-refresh on", () => {
    const html = renderToStaticMarkup(<GraphPage />);
    expect(html).toContain("Provenance Graph");
    expect(html).toContain("Live kernel event flow — processes, files, and network connections");
    expect(html).toContain("No events yet");
    expect(html).toContain("Kernel events will appear here as they flow through the daemon");
    expect(html).toContain('title="Auto-refresh on"');
    expect(html).not.toContain("data-graph-canvas");
    expect(html).not.toContain('data-counter="Chains"');
    for (const w of ["Legend", "Process", "File", "Network", "Safe", "Warning", "Blocked"]) expect(html).toContain(`${w}</span>`);
    expect(html).toContain('style="height:500px"');
  });

  it("counters, canvas, chain cards with MITRE and matched-event chips", () => {
    const html = draw();
    const counter = (name: string) => new RegExp(`data-counter="${name}".*?<span class="font-bold">(\\d+)</span>`).exec(html)?.[1];
    expect([counter("Allowed"), counter("Blocked"), counter("Total"), counter("Chains")]).toEqual(["2", "1", "3", "2"]);
    expect(html).toContain('<div style="width:640px;height:500px" data-graph-canvas="true">');
    expect(html).toContain("Detected Attack Chains");
    expect(html.match(/data-chain/g)?.length).toBe(2);
    expect(html).toContain("MITRE: T1041");
    expect(html.match(/MITRE: /g)?.length).toBe(1);
    expect(html).toContain("cat → /etc/passwd");
    expect(html).toContain("border-red-300 bg-red-50");
    expect(html).toContain("border-amber-300 bg-amber-50");
    expect(html).not.toContain("<img");
    expect(draw(fixture, [], false)).toContain('title="Auto-refresh off"');
  });

  it("a same-content refresh keeps the shown graph object; a change replaces it", () => {
    const a = nextShownGraph(null, fixture, chains);
    const again = nextShownGraph(a, fixture.map((e) => ({ ...e })), JSON.parse(JSON.stringify(chains)));
    expect(again).toBe(a);
    const changed = nextShownGraph(a, [...fixture, fixture[0]], chains);
    expect(changed).not.toBe(a);
    expect(changed.graph.nodes[0].events).toBe(3);
  });
});
