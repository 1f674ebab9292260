// What the graph renderer is given besides the graph: the simulation and link settings, and the
// accessors it calls per node and link. Kept free of the renderer library so that it loads anywhere.

import { LINK_ALLOWED, LINK_BLOCKED, linkHoverText, nodeHoverLines, PARTICLE_COLOUR, pointerRadius, type GraphLink, type GraphNode } from "./graph";

export const RENDERER_SETTINGS = {
  backgroundColor: "rgba(0,0,0,0)",
  linkCurvature: 0.2,
  linkDirectionalParticleWidth: 3,
  linkDirectionalParticleColor: PARTICLE_COLOUR,
  d3AlphaDecay: 0.05,
  d3VelocityDecay: 0.4,
  warmupTicks: 30,
  cooldownTicks: 50,
  enableNodeDrag: true,
  enableZoomInteraction: true,
  enablePanInteraction: true,
} as const;

// The renderer replaces a link's `source` and `target` by the nodes; only these members are read here.
export type LinkState = Pick<GraphLink, "allowed" | "count">;

export const linkColour = (l: LinkState): string => (l.allowed ? LINK_ALLOWED : LINK_BLOCKED);
export const linkWidth = (l: LinkState): number => (l.allowed ? 1 : 2.5);
export const linkParticles = (l: LinkState): number => (l.allowed ? 0 : 2);

// The part of a 2D context the pointer area needs.
export interface AreaContext {
  fillStyle: unknown;
  beginPath(): void;
  arc(x: number, y: number, r: number, start: number, end: number): void;
  fill(): void;
}

// The disc that reacts to the pointer, painted in the colour the renderer picks the node by.
export function paintPointerArea(node: GraphNode, colour: string, ctx: AreaContext): void {
  ctx.beginPath();
  ctx.arc(node.x ?? 0, node.y ?? 0, pointerRadius(node), 0, 2 * Math.PI);
  ctx.fillStyle = colour;
  ctx.fill();
}

// Hover texts: the renderer shows them as HTML, and labels are process names and paths chosen by
// whoever runs the process, so each line is HTML-escaped and the lines are joined by <br>.
const HTML_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function hoverHtml(lines: readonly string[]): string {
  return lines.map(escapeHtml).join("<br>");
}

export const nodeHover = (n: GraphNode): string => hoverHtml(nodeHoverLines(n));
export const linkHover = (l: LinkState): string => hoverHtml([linkHoverText(l as GraphLink)]);
