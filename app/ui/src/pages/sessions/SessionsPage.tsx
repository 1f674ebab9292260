import { useCallback, useMemo, useState, type ReactNode } from "react";
import { Activity, CircleAlert, LoaderCircle, Plus, RefreshCw, ShieldAlert, Users } from "lucide-react";
import { cn } from "../../lib/cn";
import { daemonRequest, sessionPath, usePoll } from "./api";
import { NewSessionDialog } from "./NewSessionDialog";
import { SessionDetail } from "./SessionDetail";
import { SessionGroupList } from "./SessionGroupList";
import {
  containedFromReply,
  filterSessions,
  sessionCounters,
  sessionsFromReply,
  type Session,
  type SessionFilter,
} from "./sessionRules";

export const SESSIONS_ERROR = "Cannot reach daemon — is halvorin-daemon running?";
const LIST_POLL_MS = 5_000;
const CONTAINMENT_POLL_MS = 10_000;

export function SessionsPage() {
  const [sessions, setSessions] = useState<Session[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<Session | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [filter, setFilter] = useState<SessionFilter>("all");
  const [contained, setContained] = useState<ReadonlySet<string>>(() => new Set());

  const loadSessions = useCallback(async () => {
    const r = await daemonRequest("/sessions");
    const list = r.ok ? sessionsFromReply(r.body) : null;
    if (list) {
      setSessions(list);
      setError("");
    } else {
      setError(SESSIONS_ERROR);
    }
    setLoading(false);
  }, []);

  const loadContainment = useCallback(async () => {
    const r = await daemonRequest("/containment/status");
    const set = r.ok ? containedFromReply(r.body) : null;
    if (set) setContained(set);
  }, []);

  // Both polls keep running under the detail.
  usePoll(loadSessions, LIST_POLL_MS);
  usePoll(loadContainment, CONTAINMENT_POLL_MS);

  // No confirmation step. Whatever the daemon answers, the list reloads and the detail closes;
  // only a request that got no reply at all leaves the page as it is.
  const terminateSession = useCallback(
    async (id: string) => {
      const r = await daemonRequest(sessionPath(id), { method: "DELETE" });
      if (!r.ok && r.threw) return;
      setSelected(null);
      await loadSessions();
    },
    [loadSessions],
  );

  const counters = useMemo(() => sessionCounters(sessions), [sessions]);
  const filtered = useMemo(() => filterSessions(sessions, filter), [sessions, filter]);

  if (selected) {
    return (
      <SessionDetail
        session={selected}
        onClose={() => setSelected(null)}
        onTerminate={() => void terminateSession(selected.id)}
      />
    );
  }

  return (
    <div className="flex flex-col gap-6 p-6" data-page="sessions">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold tracking-tight">Sessions</h1>
          <p className="text-sm text-muted-foreground">Every AI agent session — real-time, across your org</p>
        </div>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className="rounded-md border p-2 hover:bg-muted"
            onClick={() => void loadSessions()}
            aria-label="Refresh sessions"
            title="Refresh"
          >
            <RefreshCw className="h-4 w-4" />
          </button>
          <button
            type="button"
            className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground"
            onClick={() => setDialogOpen(true)}
          >
            <Plus className="h-4 w-4" />
            New Session
          </button>
        </div>
      </div>

      <div className="grid grid-cols-3 gap-4">
        <Counter label="Active Now" value={counters.activeNow} icon={<Activity className="h-5 w-5 text-green-600" />} />
        <Counter label="Total Sessions" value={counters.total} icon={<Users className="h-5 w-5 text-muted-foreground" />} />
        <Counter
          label="Privileged"
          value={counters.privileged}
          icon={<ShieldAlert className={cn("h-5 w-5", counters.privileged > 0 ? "text-orange-500" : "text-muted-foreground")} />}
          valueClass={counters.privileged > 0 ? "text-orange-500" : undefined}
        />
      </div>

      <div className="flex gap-1 self-start rounded-lg bg-muted p-1" role="tablist">
        {(
          [
            ["all", "All"],
            ["live", "Live"],
            ["ended", "Ended"],
          ] as const
        ).map(([key, label]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={filter === key}
            className={cn("rounded-md px-3 py-1 text-sm font-medium", filter === key ? "bg-card shadow-sm" : "text-muted-foreground")}
            onClick={() => setFilter(key)}
          >
            {label}
            {key === "all" && sessions.length > 0 && <span className="ml-1.5 text-xs text-muted-foreground">{sessions.length}</span>}
          </button>
        ))}
      </div>

      {loading ? (
        <div className="flex items-center gap-2 py-12 text-sm text-muted-foreground">
          <LoaderCircle className="h-4 w-4 animate-spin" />
          Loading sessions…
        </div>
      ) : error !== "" ? (
        <div className="flex items-center gap-2 rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-700" role="alert">
          <CircleAlert className="h-4 w-4" />
          {error}
        </div>
      ) : filtered.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-12 text-sm text-muted-foreground">
          <span>No sessions yet</span>
          <button type="button" className="text-primary underline-offset-2 hover:underline" onClick={() => setDialogOpen(true)}>
            Create a session
          </button>
        </div>
      ) : (
        <SessionGroupList
          sessions={filtered}
          containmentMap={contained}
          onSelect={setSelected}
          onTerminate={(id) => void terminateSession(id)}
        />
      )}

      {dialogOpen && <NewSessionDialog onClose={() => setDialogOpen(false)} onCreated={() => void loadSessions()} />}
    </div>
  );
}

function Counter({ label, value, icon, valueClass }: { label: string; value: number; icon: ReactNode; valueClass?: string }) {
  return (
    <div className="flex items-center justify-between rounded-lg border bg-card p-4 shadow-sm" data-counter={label}>
      <div>
        <div className="text-xs font-medium text-muted-foreground">{label}</div>
        <div className={cn("text-2xl font-semibold tabular-nums", valueClass)}>{value.toLocaleString()}</div>
      </div>
      {icon}
    </div>
  );
}
