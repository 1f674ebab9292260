// The provenance graph: events and attack chains turned into process, file and network nodes with
// their links, the signature that keeps the layout steady, and the drawing of one node.

import { visible } from "../../lib/threats";

export interface GraphEvent {
  type: string;
  process: string;
  target: string;
  allowed: boolean;
}

export interface ChainEvent {
  process?: unknown;
  target?: unknown;
}

export interface AttackChain {
  id?: unknown;
  pattern_name?: unknown;
  severity?: unknown;
  mitre_id?: unknown;
  matched_events?: unknown;
}

export type Risk = "safe" | "warn" | "danger";
export type NodeType = "process" | "file" | "network";

export interface GraphNode {
  id: string;
  label: string;
  type: NodeType;
  risk: Risk;
  events: number;
  blocked: number;
  // Position, set by the renderer.
  x?: number;
  y?: number;
}

export interface GraphLink {
  source: string;
  target: string;
  allowed: boolean;
  count: number;
}

export interface ProvenanceGraph {
  nodes: GraphNode[];
  links: GraphLink[];
}

export const EVENTS_PATH = "/api/v1/events?limit=200";
export const CHAINS_PATH = "/api/v1/attack-chains";
export const REFRESH_MS = 5000;
export const GRAPH_HEIGHT = 500;

export const RISK_COLOURS: Record<Risk, { badge: string; ring: string; disc: string; label: string }> = {
  safe: { badge: "#22c55e", ring: "#16a34a", disc: "rgba(34,197,94,0.08)", label: "#94a3b8" },
  warn: { badge: "#f59e0b", ring: "#d97706", disc: "rgba(245,158,11,0.08)", label: "#f59e0b" },
  danger: { badge: "#ef4444", ring: "#dc2626", disc: "rgba(239,68,68,0.08)", label: "#ef4444" },
};

export const CORE_COLOURS: Record<NodeType, string> = { process: "#6366f1", file: "#22c55e", network: "#f59e0b" };
export const LINK_ALLOWED = "rgba(100,116,139,0.25)";
export const LINK_BLOCKED = "rgba(239,68,68,0.6)";
export const HALO = "rgba(239,68,68,0.12)";
export const PARTICLE_COLOUR = "#ef4444";

function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// One daemon event as the page keeps it.
export function toGraphEvent(raw: unknown): GraphEvent {
  const r = isRecord(raw) ? raw : {};
  return {
    type: str(r.kind) ?? str(r.type) ?? "unknown",
    process: str(r.process) ?? str(r.skill_name) ?? "unknown",
    target: str(r.target) ?? "",
    allowed: r.allowed !== false,
  };
}

// The events of a reply body: the list itself or its `events` member; null when the body is neither.
export function eventList(body: unknown): unknown[] | null {
  if (Array.isArray(body)) return body;
  if (isRecord(body) && Array.isArray(body.events)) return body.events;
  return null;
}

export function chainEvents(chain: AttackChain): ChainEvent[] {
  const m = isRecord(chain) ? chain.matched_events : undefined;
  return Array.isArray(m) ? m.filter(isRecord) : [];
}

const DOTTED_QUAD = /^\d+\.\d+\.\d+\.\d+/;

export function isNetworkTarget(type: string, target: string): boolean {
  const t = type.toLowerCase();
  return t.includes("network") || t.includes("dns") || DOTTED_QUAD.test(target) || target.includes(":");
}

export function buildProvenanceGraph(events: readonly GraphEvent[], chains: readonly AttackChain[]): ProvenanceGraph {
  const chainProcesses = new Set<string>();
  const chainTargets = new Set<string>();
  for (const c of chains)
    for (const m of chainEvents(c)) {
      const p = str(m.process);
      const t = str(m.target);
      if (p !== undefined) chainProcesses.add(p);
      if (t !== undefined) chainTargets.add(t);
    }

  // Looked up by the raw texts and by node, never by built-up keys: long labels (equal lengths hash alike)
  // would otherwise be copied and compared on every event.
  const nodes: GraphNode[] = [];
  const links: GraphLink[] = [];
  const processes = new Map<string, GraphNode>();
  const files = new Map<string, GraphNode>();
  const networks = new Map<string, GraphNode>();
  const linksFrom = new Map<GraphNode, Map<GraphNode, GraphLink>>();
  for (const e of events) {
    let p = processes.get(e.process);
    if (!p) {
      p = { id: `p:${e.process}`, label: e.process, type: "process", risk: "safe", events: 0, blocked: 0 };
      processes.set(e.process, p);
      nodes.push(p);
    }
    p.events += 1;
    if (!e.allowed) p.blocked += 1;
    if (chainProcesses.has(e.process) || p.blocked > 0) p.risk = "danger";

    if (e.target === "") continue;
    const network = isNetworkTarget(e.type, e.target);
    const targets = network ? networks : files;
    let t = targets.get(e.target);
    if (!t) {
      t = {
        id: `${network ? "n:" : "f:"}${e.target}`,
        label: e.target,
        type: network ? "network" : "file",
        risk: chainTargets.has(e.target) ? "danger" : network ? "warn" : "safe",
        events: 0,
        blocked: 0,
      };
      targets.set(e.target, t);
      nodes.push(t);
    }
    t.events += 1;
    if (!e.allowed) {
      t.blocked += 1;
      t.risk = "danger";
    }

    // One link per process and target pair (the pair "p:…→f:…").
    let out = linksFrom.get(p);
    if (!out) linksFrom.set(p, (out = new Map()));
    let l = out.get(t);
    if (!l) {
      l = { source: p.id, target: t.id, allowed: true, count: 0 };
      out.set(t, l);
      links.push(l);
    }
    l.count += 1;
    if (!e.allowed) l.allowed = false;
  }
  return { nodes, links };
}

// Nodes with their counts, then links with theirs: equal signatures keep the graph (and its layout).
export function graphSignature(g: ProvenanceGraph): string {
  const nodes = g.nodes.map((n) => `${n.id}:${n.events}:${n.blocked}`).join(",");
  const links = g.links.map((l) => `${l.source}→${l.target}:${l.count}`).join(",");
  return `${nodes}|${links}`;
}

export interface ShownGraph {
  signature: string;
  graph: ProvenanceGraph;
}

// The graph to hand to the renderer: the one already shown while the signature stays the same.
export function nextShownGraph(shown: ShownGraph | null, events: readonly GraphEvent[], chains: readonly AttackChain[]): ShownGraph {
  const graph = buildProvenanceGraph(events, chains);
  const signature = graphSignature(graph);
  return shown !== null && shown.signature === signature ? shown : { signature, graph };
}

export interface Counters {
  allowed: number;
  blocked: number;
  total: number;
  chains: number;
}

export function counters(events: readonly GraphEvent[], chains: readonly unknown[]): Counters {
  const blocked = events.filter((e) => !e.allowed).length;
  return { allowed: events.length - blocked, blocked, total: events.length, chains: chains.length };
}

export function nodeRadius(events: number): number {
  return Math.min(20, Math.max(6, 4 + 3 * Math.sqrt(events)));
}

export function badgeRadius(count: number): number {
  return Math.max(6, 4 + 2 * String(count).length);
}

// A node's label names what an agent touched: shown `visible`, so that no mark in it reorders it.
export function nodeLabel(label: string): string {
  const shown = visible(label);
  return shown.length > 24 ? `…${shown.slice(-22)}` : shown;
}

// The part of a 2D drawing context the node drawing uses.
export interface PaintContext {
  fillStyle: unknown;
  strokeStyle: unknown;
  lineWidth: number;
  font: string;
  textAlign: string;
  textBaseline: string;
  beginPath(): void;
  arc(x: number, y: number, r: number, start: number, end: number): void;
  fill(): void;
  stroke(): void;
  fillText(text: string, x: number, y: number): void;
}

function disc(ctx: PaintContext, x: number, y: number, r: number, fill: string) {
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.fillStyle = fill;
  ctx.fill();
}

export function paintGraphNode(node: GraphNode, ctx: PaintContext, scale: number): void {
  const x = node.x ?? 0;
  const y = node.y ?? 0;
  const r = nodeRadius(node.events);
  const colours = RISK_COLOURS[node.risk];
  if (node.risk === "danger") disc(ctx, x, y, r + 6, HALO);
  ctx.beginPath();
  ctx.arc(x, y, r + 2, 0, 2 * Math.PI);
  ctx.strokeStyle = colours.ring;
  ctx.lineWidth = 1.5;
  ctx.stroke();
  disc(ctx, x, y, r, colours.disc);
  disc(ctx, x, y, 0.4 * r, CORE_COLOURS[node.type]);
  if (node.events > 1) {
    const bx = x + 0.7 * r;
    const by = y - 0.7 * r;
    disc(ctx, bx, by, badgeRadius(node.events), colours.badge);
    ctx.fillStyle = "#fff";
    ctx.font = `bold ${Math.max(6, 8 / Math.max(scale, 0.5))}px sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(String(node.events), bx, by);
  }
  ctx.fillStyle = colours.label;
  ctx.font = `${Math.max(8, 12 / scale)}px monospace`;
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  ctx.fillText(nodeLabel(node.label), x, y + r + 4);
}

// The disc that reacts to the pointer.
export function pointerRadius(node: GraphNode): number {
  return nodeRadius(node.events) + 4;
}

export function linkHoverText(l: GraphLink): string {
  const text = `${l.count}${l.count > 1 ? " events" : " event"}`;
  return l.allowed ? text : `${text} (BLOCKED)`;
}

// The hover text of a node, line by line (drawn as text, never as markup).
export function nodeHoverLines(n: GraphNode): string[] {
  return [visible(n.label), `${n.type} · ${n.events} events${n.blocked > 0 ? ` · ${n.blocked} blocked` : ""}`];
}

export interface FetchLike {
  (url: string): Promise<{ ok: boolean; json(): Promise<unknown> }>;
}

export interface RefreshResult {
  events?: GraphEvent[];
  chains?: AttackChain[];
}

// One refresh of both lists, sent together. A list is replaced only when its reply is ok and readable; a
// failed request or an unreadable event list replaces neither.
export async function fetchGraphSources(fetch: FetchLike): Promise<RefreshResult> {
  let replies: Awaited<ReturnType<FetchLike>>[];
  try {
    replies = await Promise.all([fetch(EVENTS_PATH), fetch(CHAINS_PATH)]);
  } catch {
    return {};
  }
  const [ev, ch] = replies;
  const out: RefreshResult = {};
  if (ev.ok) {
    let list: unknown[] | null = null;
    try {
      list = eventList(await ev.json());
    } catch {
      list = null;
    }
    if (list === null) return {};
    out.events = list.map(toGraphEvent);
  }
  if (ch.ok) {
    try {
      const body = await ch.json();
      if (Array.isArray(body)) out.chains = body.filter(isRecord) as AttackChain[];
    } catch {
      /* the chain list stays */
    }
  }
  return out;
}
