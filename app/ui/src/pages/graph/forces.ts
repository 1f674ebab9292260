// A small force-directed layout for the provenance graph: many-body repulsion, link springs, a weak
// pull towards the centre and centring, with the simulation settings of the page (alpha decay 0.05, velocity decay 0.4,
// 30 warm-up ticks, then 50 animated cool-down ticks).

import type { GraphLink, GraphNode, ProvenanceGraph } from "./graph";

export const ALPHA_DECAY = 0.05;
export const VELOCITY_DECAY = 0.4;
export const WARMUP_TICKS = 30;
export const COOLDOWN_TICKS = 50;
export const CURVATURE = 0.2;
const CHARGE = -150;
const LINK_DISTANCE = 60;
// A weak pull towards the centre, so that groups without links between them stay in view.
const GRAVITY = 0.08;

export interface SimNode extends GraphNode {
  x: number;
  y: number;
  vx: number;
  vy: number;
  fx?: number;
  fy?: number;
}

export interface SimLink {
  link: GraphLink;
  source: SimNode;
  target: SimNode;
  strength: number;
  bias: number;
}

export interface Simulation {
  graph: ProvenanceGraph;
  nodes: SimNode[];
  links: SimLink[];
  alpha: number;
  ticksLeft: number; // animated ticks still to run
}

export function createSimulation(graph: ProvenanceGraph): Simulation {
  const nodes = graph.nodes as SimNode[];
  // Start on a phyllotaxis spiral, as is usual for force layouts, so that no two nodes coincide.
  nodes.forEach((n, i) => {
    if (typeof n.x !== "number" || typeof n.y !== "number") {
      const radius = 10 * Math.sqrt(0.5 + i);
      const angle = i * Math.PI * (3 - Math.sqrt(5));
      n.x = radius * Math.cos(angle);
      n.y = radius * Math.sin(angle);
    }
    n.vx ??= 0;
    n.vy ??= 0;
  });
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const degree = new Map<string, number>();
  for (const l of graph.links) {
    degree.set(l.source, (degree.get(l.source) ?? 0) + 1);
    degree.set(l.target, (degree.get(l.target) ?? 0) + 1);
  }
  const links: SimLink[] = [];
  for (const l of graph.links) {
    const source = byId.get(l.source);
    const target = byId.get(l.target);
    if (!source || !target) continue;
    const ds = degree.get(l.source) ?? 1;
    const dt = degree.get(l.target) ?? 1;
    links.push({ link: l, source, target, strength: 1 / Math.min(ds, dt), bias: ds / (ds + dt) });
  }
  const sim: Simulation = { graph, nodes, links, alpha: 1, ticksLeft: COOLDOWN_TICKS };
  for (let i = 0; i < WARMUP_TICKS; i++) step(sim);
  return sim;
}

function step(sim: Simulation): void {
  const { nodes, links } = sim;
  sim.alpha += (0 - sim.alpha) * ALPHA_DECAY;
  const alpha = sim.alpha;
  for (const l of links) {
    const s = l.source;
    const t = l.target;
    let dx = t.x + t.vx - s.x - s.vx || 1e-6;
    let dy = t.y + t.vy - s.y - s.vy || 1e-6;
    let d = Math.sqrt(dx * dx + dy * dy);
    d = ((d - LINK_DISTANCE) / d) * alpha * l.strength;
    dx *= d;
    dy *= d;
    t.vx -= dx * l.bias;
    t.vy -= dy * l.bias;
    s.vx += dx * (1 - l.bias);
    s.vy += dy * (1 - l.bias);
  }
  for (let i = 0; i < nodes.length; i++) {
    const a = nodes[i];
    for (let j = i + 1; j < nodes.length; j++) {
      const b = nodes[j];
      const dx = b.x - a.x || 1e-6;
      const dy = b.y - a.y || 1e-6;
      const l2 = Math.max(1, dx * dx + dy * dy);
      const w = (CHARGE * alpha) / l2;
      a.vx += dx * w;
      a.vy += dy * w;
      b.vx -= dx * w;
      b.vy -= dy * w;
    }
  }
  for (const n of nodes) {
    n.vx -= n.x * GRAVITY * alpha;
    n.vy -= n.y * GRAVITY * alpha;
  }
  let cx = 0;
  let cy = 0;
  for (const n of nodes) {
    if (n.fx !== undefined) {
      n.x = n.fx;
      n.vx = 0;
    } else {
      n.vx *= 1 - VELOCITY_DECAY;
      n.x += n.vx;
    }
    if (n.fy !== undefined) {
      n.y = n.fy;
      n.vy = 0;
    } else {
      n.vy *= 1 - VELOCITY_DECAY;
      n.y += n.vy;
    }
    cx += n.x;
    cy += n.y;
  }
  if (nodes.length) {
    cx /= nodes.length;
    cy /= nodes.length;
    for (const n of nodes) {
      n.x -= cx;
      n.y -= cy;
    }
  }
}

// One animated tick while the layout is still cooling; false once it has stopped.
export function tick(sim: Simulation): boolean {
  if (sim.ticksLeft <= 0) return false;
  sim.ticksLeft -= 1;
  step(sim);
  return true;
}

// Dragging warms the layout up again for another cool-down.
export function reheat(sim: Simulation): void {
  sim.alpha = Math.max(sim.alpha, 0.3);
  sim.ticksLeft = COOLDOWN_TICKS;
}

// Control point of the curved link from a to b.
export function controlPoint(a: { x: number; y: number }, b: { x: number; y: number }): { x: number; y: number } {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const l = Math.sqrt(dx * dx + dy * dy);
  const angle = Math.atan2(dy, dx);
  const d = l * CURVATURE;
  return { x: (a.x + b.x) / 2 + d * Math.cos(angle - Math.PI / 2), y: (a.y + b.y) / 2 + d * Math.sin(angle - Math.PI / 2) };
}

export function bezierPoint(a: { x: number; y: number }, c: { x: number; y: number }, b: { x: number; y: number }, t: number) {
  const u = 1 - t;
  return { x: u * u * a.x + 2 * u * t * c.x + t * t * b.x, y: u * u * a.y + 2 * u * t * c.y + t * t * b.y };
}
