import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw, ShieldAlert, TriangleAlert, X } from "lucide-react";
import { afterRefresh, bannerView, fetchDaemonHealth, refreshInterval, type BannerState } from "./health";

const RED = { background: "#fef2f2", color: "#991b1b", borderBottom: "1px solid #fecaca" };
const AMBER = { background: "#fffbeb", color: "#92400e", borderBottom: "1px solid #fde68a" };

export function HealthBanner() {
  const [state, setState] = useState<BannerState>({ doc: null, reachable: true, dismissed: false });
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    let doc = null;
    try {
      doc = await fetchDaemonHealth();
    } catch (e) {
      console.error("health check failed", e);
    }
    if (mounted.current) setState((s) => afterRefresh(s, doc));
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  useEffect(() => {
    const t = setInterval(() => void refresh(), refreshInterval(state.reachable));
    return () => clearInterval(t);
  }, [state.reachable, refresh]);

  const view = bannerView(state);
  const recheck = (
    <button type="button" onClick={() => void refresh()} className="inline-flex shrink-0 items-center gap-1 rounded px-2 py-0.5 text-xs font-medium hover:bg-black/5">
      <RefreshCw className="h-3.5 w-3.5" aria-hidden="true" /> Recheck
    </button>
  );

  if (view.kind === "none") return null;
  if (view.kind === "unreachable")
    return (
      <div data-testid="health-banner" data-tone="red" role="alert" className="flex items-center gap-2 px-4 py-2 text-sm" style={RED}>
        <ShieldAlert className="h-4 w-4 shrink-0" aria-hidden="true" />
        <span className="flex-1">
          <strong className="font-semibold">Security daemon not reachable</strong> — run{" "}
          <code className="rounded bg-black/5 px-1 font-mono text-xs">sudo systemctl start halvorin-daemon</code>{" "}
          <span className="text-xs opacity-75">auto-retrying...</span>
        </span>
        {recheck}
      </div>
    );
  const red = view.tone === "red";
  const Icon = red ? ShieldAlert : TriangleAlert;
  return (
    <div data-testid="health-banner" data-tone={view.tone} role="alert" className="flex items-center gap-2 px-4 py-2 text-sm" style={red ? RED : AMBER}>
      <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />
      <span className="min-w-0 flex-1">
        <strong className="font-semibold">{view.title}</strong> <span data-testid="health-summary" className="whitespace-pre-wrap">{view.summary}</span>
      </span>
      {recheck}
      {red ? null : (
        <button
          type="button"
          aria-label="Dismiss"
          onClick={() => setState((s) => ({ ...s, dismissed: true }))}
          className="shrink-0 rounded p-0.5 hover:bg-black/5"
        >
          <X className="h-4 w-4" aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
