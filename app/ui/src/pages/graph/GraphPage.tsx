import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Activity, CheckCircle2, Link2, RefreshCw, Shield, ShieldX, Zap } from "lucide-react";
import { daemonFetch } from "../../bridge";
import { cn } from "../../lib/cn";
import { visible } from "../../lib/threats";
import {
  chainEvents,
  CORE_COLOURS,
  counters,
  fetchGraphSources,
  GRAPH_HEIGHT,
  nextShownGraph,
  REFRESH_MS,
  RISK_COLOURS,
  type AttackChain,
  type FetchLike,
  type GraphEvent,
  type ProvenanceGraph,
  type ShownGraph,
} from "./graph";

// The renderer library touches the canvas and window when imported: loaded only once a graph is shown.
const GraphRenderer = lazy(() => import("./GraphRenderer"));

function text(v: unknown): string {
  return typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
}

function Counter({ icon: Icon, caption, value, className }: { icon: typeof Activity; caption: string; value: number; className?: string }) {
  return (
    <div className={cn("flex items-center gap-1.5 text-sm", className)} data-counter={caption}>
      <Icon className="h-4 w-4" aria-hidden />
      <span className="text-muted-foreground">{caption}</span>
      <span className="font-bold">{value}</span>
    </div>
  );
}

export function ChainList({ chains }: { chains: readonly AttackChain[] }) {
  if (chains.length === 0) return null;
  return (
    <div className="space-y-2">
      <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">Detected Attack Chains</h2>
      {chains.map((c, i) => {
        const critical = c.severity === "critical";
        return (
          <div key={i} className={cn("rounded-lg border p-3", critical ? "border-red-300 bg-red-50" : "border-amber-300 bg-amber-50")} data-chain>
            <div className="flex items-center gap-2">
              <Zap className={cn("h-4 w-4", critical ? "text-red-600" : "text-amber-600")} aria-hidden />
              <span className="font-bold">{text(c.pattern_name)}</span>
              <span className={cn("rounded-full px-2 py-0.5 text-[10px] font-semibold uppercase", critical ? "bg-red-200 text-red-800" : "bg-amber-200 text-amber-800")}>
                {text(c.severity)}
              </span>
              {c.mitre_id !== null && c.mitre_id !== undefined && c.mitre_id !== "" && (
                <span className="text-xs text-muted-foreground">{`MITRE: ${text(c.mitre_id)}`}</span>
              )}
            </div>
            <div className="mt-2 flex flex-wrap gap-1.5">
              {chainEvents(c).map((m, j) => (
                <span key={j} className="max-w-full truncate rounded bg-white/70 px-1.5 py-0.5 font-mono text-xs">{`${visible(text(m.process))} → ${visible(text(m.target))}`}</span>
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function Legend() {
  const ringed = (colour: string, label: string) => (
    <span className="flex items-center gap-1">
      <span className="h-2.5 w-2.5 rounded-full border-2" style={{ borderColor: colour }} />
      {label}
    </span>
  );
  const dot = (colour: string, label: string) => (
    <span className="flex items-center gap-1">
      <span className="h-2.5 w-2.5 rounded-full" style={{ background: colour }} />
      {label}
    </span>
  );
  return (
    <div className="absolute inset-x-0 bottom-0 flex items-center gap-3 border-t bg-card/80 px-3 py-1.5 text-xs text-muted-foreground">
      <span className="font-semibold">Legend</span>
      {dot(CORE_COLOURS.process, "Process")}
      {dot(CORE_COLOURS.file, "File")}
      {dot(CORE_COLOURS.network, "Network")}
      <span className="h-3 w-px bg-border" />
      {ringed(RISK_COLOURS.safe.badge, "Safe")}
      {ringed(RISK_COLOURS.warn.badge, "Warning")}
      {ringed(RISK_COLOURS.danger.badge, "Blocked")}
    </div>
  );
}

// The header, panel and chain list for the given lists (the page itself adds the refreshing).
export function GraphView({
  events,
  chains,
  graph,
  autoRefresh,
  onToggle,
  width,
  panelRef,
}: {
  events: readonly GraphEvent[];
  chains: readonly AttackChain[];
  graph: ProvenanceGraph;
  autoRefresh: boolean;
  onToggle: () => void;
  width: number;
  panelRef?: React.Ref<HTMLDivElement>;
}) {
  const c = counters(events, chains);
  return (
    <div className="space-y-4">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="flex items-center gap-2 text-2xl font-bold">
            <Activity className="h-6 w-6 text-primary" aria-hidden />
            Provenance Graph
          </h1>
          <p className="mt-1 text-sm text-muted-foreground">Live kernel event flow — processes, files, and network connections</p>
        </div>
        <div className="flex items-center gap-4">
          <Counter icon={CheckCircle2} caption="Allowed" value={c.allowed} className="text-green-700" />
          <Counter icon={ShieldX} caption="Blocked" value={c.blocked} className="text-red-700" />
          <Counter icon={Link2} caption="Total" value={c.total} />
          {c.chains > 0 && <Counter icon={Zap} caption="Chains" value={c.chains} className="text-red-700" />}
          <button
            type="button"
            title={autoRefresh ? "Auto-refresh on" : "Auto-refresh off"}
            aria-pressed={autoRefresh}
            className={cn("rounded-md border p-2", autoRefresh ? "border-primary bg-primary/10 text-primary" : "text-muted-foreground")}
            onClick={onToggle}
          >
            <RefreshCw className={cn("h-4 w-4", autoRefresh && "animate-[spin_3s_linear_infinite]")} aria-hidden />
          </button>
        </div>
      </div>
      <div ref={panelRef} className="relative overflow-hidden rounded-lg border bg-card" style={{ height: GRAPH_HEIGHT }} data-graph-panel>
        {graph.nodes.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <Shield className="h-10 w-10 text-muted-foreground" aria-hidden />
            <div className="font-medium">No events yet</div>
            <div className="text-sm text-muted-foreground">Kernel events will appear here as they flow through the daemon</div>
          </div>
        ) : (
          <div style={{ width, height: GRAPH_HEIGHT }} data-graph-canvas>
            <Suspense fallback={null}>
              <GraphRenderer graph={graph} width={width} height={GRAPH_HEIGHT} />
            </Suspense>
          </div>
        )}
        <Legend />
      </div>
      <ChainList chains={chains} />
    </div>
  );
}

// Keeps the graph object while its signature stays the same, so the layout is not restarted.
export function useSteadyGraph(events: readonly GraphEvent[], chains: readonly AttackChain[]): ProvenanceGraph {
  const shown = useRef<ShownGraph | null>(null);
  return useMemo(() => {
    shown.current = nextShownGraph(shown.current, events, chains);
    return shown.current.graph;
  }, [events, chains]);
}

export function GraphPage() {
  const [events, setEvents] = useState<GraphEvent[]>([]);
  const [chains, setChains] = useState<AttackChain[]>([]);
  const [autoRefresh, setAutoRefresh] = useState(true);
  const [width, setWidth] = useState(800);
  const live = useRef(true);
  const panel = useRef<HTMLDivElement | null>(null);
  const graph = useSteadyGraph(events, chains);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const r = await fetchGraphSources(daemonFetch as FetchLike);
    if (!live.current) return;
    if (r.events) setEvents(r.events);
    if (r.chains) setChains(r.chains);
  }, []);

  // One refresh on opening and on each toggle; the timer only while auto-refresh is on.
  useEffect(() => {
    void refresh();
    if (!autoRefresh) return;
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [autoRefresh, refresh]);

  // The width follows the panel.
  useEffect(() => {
    const el = panel.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      const w = Math.floor(entries[0]?.contentRect.width ?? 0);
      if (w > 0) setWidth(w);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  return (
    <GraphView
      events={events}
      chains={chains}
      graph={graph}
      autoRefresh={autoRefresh}
      onToggle={() => setAutoRefresh((a) => !a)}
      width={width}
      panelRef={panel}
    />
  );
}
