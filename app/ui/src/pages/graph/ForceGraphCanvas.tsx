import { useEffect, useRef, useState } from "react";
import { bezierPoint, controlPoint, createSimulation, reheat, tick, type SimLink, type SimNode, type Simulation } from "./forces";
import {
  LINK_ALLOWED,
  LINK_BLOCKED,
  linkHoverText,
  nodeHoverLines,
  paintGraphNode,
  PARTICLE_COLOUR,
  pointerRadius,
  type ProvenanceGraph,
} from "./graph";

const PARTICLES = 2;
const PARTICLE_WIDTH = 3;
const PARTICLE_SPEED = 0.01; // share of the link per frame

interface View {
  k: number;
  tx: number;
  ty: number;
}

interface Hover {
  x: number;
  y: number;
  lines: string[];
}

function linkWidth(l: SimLink): number {
  return l.link.allowed ? 1 : 2.5;
}

// Distance from p to the curved link, sampled along the curve.
function linkDistance(l: SimLink, p: { x: number; y: number }): number {
  const c = controlPoint(l.source, l.target);
  let best = Infinity;
  for (let i = 0; i <= 16; i++) {
    const q = bezierPoint(l.source, c, l.target, i / 16);
    best = Math.min(best, Math.hypot(q.x - p.x, q.y - p.y));
  }
  return best;
}

// The graph on a canvas: force layout, curved links, particles on blocked links, drag, zoom and pan.
export function ForceGraphCanvas({ graph, width, height }: { graph: ProvenanceGraph; width: number; height: number }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const simRef = useRef<Simulation | null>(null);
  const viewRef = useRef<View>({ k: 1, tx: width / 2, ty: height / 2 });
  const frameRef = useRef(0);
  const dirtyRef = useRef(true);
  const [hover, setHover] = useState<Hover | null>(null);

  // A new graph object (its signature changed) restarts the layout; the same object keeps it.
  useEffect(() => {
    simRef.current = createSimulation(graph);
    dirtyRef.current = true;
  }, [graph]);

  // A resized panel keeps the view centred where it was.
  const sizeRef = useRef({ width, height });
  useEffect(() => {
    const v = viewRef.current;
    v.tx += (width - sizeRef.current.width) / 2;
    v.ty += (height - sizeRef.current.height) / 2;
    sizeRef.current = { width, height };
    dirtyRef.current = true;
  }, [width, height]);

  useEffect(() => {
    let raf = 0;
    const draw = () => {
      raf = requestAnimationFrame(draw);
      const sim = simRef.current;
      const canvas = canvasRef.current;
      if (!sim || !canvas) return;
      const moving = tick(sim);
      const particles = sim.links.some((l) => !l.link.allowed);
      if (!moving && !particles && !dirtyRef.current) return;
      dirtyRef.current = false;
      frameRef.current += 1;
      const ctx = canvas.getContext("2d");
      if (!ctx) return;
      const dpr = window.devicePixelRatio || 1;
      if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
        canvas.width = Math.round(width * dpr);
        canvas.height = Math.round(height * dpr);
      }
      const v = viewRef.current;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.setTransform(dpr * v.k, 0, 0, dpr * v.k, dpr * v.tx, dpr * v.ty);
      for (const l of sim.links) {
        const c = controlPoint(l.source, l.target);
        ctx.beginPath();
        ctx.moveTo(l.source.x, l.source.y);
        ctx.quadraticCurveTo(c.x, c.y, l.target.x, l.target.y);
        ctx.strokeStyle = l.link.allowed ? LINK_ALLOWED : LINK_BLOCKED;
        ctx.lineWidth = linkWidth(l);
        ctx.stroke();
        if (!l.link.allowed) {
          ctx.fillStyle = PARTICLE_COLOUR;
          for (let i = 0; i < PARTICLES; i++) {
            const t = (frameRef.current * PARTICLE_SPEED + i / PARTICLES) % 1;
            const p = bezierPoint(l.source, c, l.target, t);
            ctx.beginPath();
            ctx.arc(p.x, p.y, PARTICLE_WIDTH / 2, 0, 2 * Math.PI);
            ctx.fill();
          }
        }
      }
      for (const n of sim.nodes) paintGraphNode(n, ctx, v.k);
    };
    raf = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(raf);
  }, [width, height]);

  const toWorld = (e: { clientX: number; clientY: number }) => {
    const rect = canvasRef.current!.getBoundingClientRect();
    const v = viewRef.current;
    const sx = e.clientX - rect.left;
    const sy = e.clientY - rect.top;
    return { sx, sy, x: (sx - v.tx) / v.k, y: (sy - v.ty) / v.k };
  };

  const nodeAt = (p: { x: number; y: number }): SimNode | undefined => {
    const nodes = simRef.current?.nodes ?? [];
    for (let i = nodes.length - 1; i >= 0; i--) {
      const n = nodes[i];
      if (Math.hypot(n.x - p.x, n.y - p.y) <= pointerRadius(n)) return n;
    }
    return undefined;
  };

  const linkAt = (p: { x: number; y: number }): SimLink | undefined =>
    simRef.current?.links.find((l) => linkDistance(l, p) <= Math.max(linkWidth(l), 3 / viewRef.current.k));

  const drag = useRef<{ node?: SimNode; panFrom?: { sx: number; sy: number; tx: number; ty: number } } | null>(null);

  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const p = toWorld(e);
    const node = nodeAt(p);
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = node ? { node } : { panFrom: { sx: p.sx, sy: p.sy, tx: viewRef.current.tx, ty: viewRef.current.ty } };
  };

  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const p = toWorld(e);
    const d = drag.current;
    if (d?.node && simRef.current) {
      d.node.fx = p.x;
      d.node.fy = p.y;
      d.node.x = p.x;
      d.node.y = p.y;
      reheat(simRef.current);
      dirtyRef.current = true;
      return;
    }
    if (d?.panFrom) {
      viewRef.current.tx = d.panFrom.tx + (p.sx - d.panFrom.sx);
      viewRef.current.ty = d.panFrom.ty + (p.sy - d.panFrom.sy);
      dirtyRef.current = true;
      return;
    }
    const node = nodeAt(p);
    if (node) return setHover({ x: p.sx, y: p.sy, lines: nodeHoverLines(node) });
    const link = linkAt(p);
    setHover(link ? { x: p.sx, y: p.sy, lines: [linkHoverText(link.link)] } : null);
  };

  const endDrag = () => {
    const n = drag.current?.node;
    if (n) {
      n.fx = undefined;
      n.fy = undefined;
    }
    drag.current = null;
  };

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    // Zoom about the pointer; a non-passive listener so the page itself does not scroll.
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const rect = canvas.getBoundingClientRect();
      const sx = e.clientX - rect.left;
      const sy = e.clientY - rect.top;
      const v = viewRef.current;
      const k = Math.min(8, Math.max(0.1, v.k * Math.exp(-e.deltaY * 0.002)));
      v.tx = sx - ((sx - v.tx) / v.k) * k;
      v.ty = sy - ((sy - v.ty) / v.k) * k;
      v.k = k;
      dirtyRef.current = true;
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, []);

  return (
    <div className="relative" style={{ width, height }}>
      <canvas
        ref={canvasRef}
        style={{ width, height, background: "transparent", cursor: hover ? "pointer" : "grab", touchAction: "none" }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onPointerLeave={() => setHover(null)}
      />
      {hover && (
        <div
          className="pointer-events-none absolute z-10 max-w-xs rounded-md bg-slate-900/90 px-2 py-1 font-mono text-xs text-white"
          style={{ left: hover.x + 12, top: hover.y + 12 }}
          data-hover
        >
          {hover.lines.map((line, i) => (
            <div key={i} className="break-all">
              {line}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
