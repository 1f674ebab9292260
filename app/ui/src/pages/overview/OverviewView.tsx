import { useMemo, type ReactNode } from "react";
import { Package, Shield, ShieldAlert, ShieldCheck, ShieldOff, Users } from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { Card } from "../../components/ui/card";
import { cn } from "../../lib/cn";
import { shownText, timeOfDay } from "../../lib/threats";
import {
  categorySummary,
  kindBadge,
  liveSessionCount,
  protectionRuleCount,
  protectionState,
  recentEvents,
  threatsDetected,
  type EnforcementLike,
  type KindColour,
  type OverviewEvent,
} from "./rules";

export interface OverviewViewProps {
  events: readonly OverviewEvent[];
  skills: readonly unknown[];
  enforcement: EnforcementLike | null;
  daemonConnected: boolean;
  sessions: readonly unknown[];
  startHint: string | null;
  onStartDaemon: () => void;
  onNavigate?: (page: string) => void;
}

const KIND_COLOURS: Record<KindColour, string> = {
  blue: "bg-blue-100! text-blue-800!",
  amber: "bg-amber-100! text-amber-800!",
  purple: "bg-purple-100! text-purple-800!",
  green: "bg-green-100! text-green-800!",
  grey: "bg-gray-100! text-gray-700!",
};

function Counter({ label, value, accent, icon }: { label: string; value: number; accent: string; icon: ReactNode }) {
  return (
    <Card className="flex items-center justify-between p-4">
      <div>
        <div className="text-xs font-medium uppercase tracking-wide text-muted-foreground">{label}</div>
        <div className={cn("mt-1 font-mono text-2xl font-semibold", accent)}>{value}</div>
      </div>
      <div className={cn("opacity-70", accent)}>{icon}</div>
    </Card>
  );
}

const STATES = {
  protected: {
    icon: <ShieldCheck className="h-8 w-8 text-white" />,
    tile: "bg-green-600",
    title: "Protected",
    colour: "text-green-700",
    line: "Kernel-level enforcement is active for one or more categories",
  },
  monitoring: {
    icon: <ShieldAlert className="h-8 w-8 text-white" />,
    tile: "bg-amber-500",
    title: "Monitoring",
    colour: "text-amber-600",
    line: "Daemon is running and observing agent activity",
  },
  unprotected: {
    icon: <ShieldOff className="h-8 w-8 text-white" />,
    tile: "bg-gray-400",
    title: "Unprotected",
    colour: "text-gray-500",
    line: "Start the daemon to begin monitoring",
  },
} as const;

function Summary({ enforcement }: { enforcement: EnforcementLike | null }) {
  const s = categorySummary(enforcement);
  const red = "border-transparent! bg-red-100! text-red-700!";
  const amber = "border-transparent! bg-amber-100! text-amber-700!";
  switch (s.kind) {
    case "observe":
      return (
        <p className="text-sm text-muted-foreground">
          All categories set to observe. Configure enforcement to enable alerts or blocking.
        </p>
      );
    case "allBlock":
      return <Badge className={cn("rounded-full", red)}>{`All ${s.n} categories: BLOCK`}</Badge>;
    case "allAlert":
      return <Badge className={cn("rounded-full", amber)}>{`All ${s.n} categories: ALERT`}</Badge>;
    case "mixed":
      return (
        <div className="flex flex-wrap items-center gap-2">
          {s.blocked > 0 && <Badge className={cn("rounded-full", red)}>{`${s.blocked} blocked`}</Badge>}
          {s.alerting > 0 && <Badge className={cn("rounded-full", amber)}>{`${s.alerting} alerting`}</Badge>}
          <span className="text-xs text-gray-500">{`${s.observing} observing`}</span>
        </div>
      );
  }
}

function EventRow({ e }: { e: OverviewEvent }) {
  const badge = kindBadge(e.type);
  const denied = e.allowed === false;
  return (
    <li className={cn("flex items-center gap-3 px-4 py-2 text-sm", denied && "bg-red-50")}>
      <Badge className={cn("shrink-0! border-transparent! font-mono!", KIND_COLOURS[badge.colour])}>{badge.label}</Badge>
      <span className="min-w-0 flex-1 truncate font-mono text-xs" title={shownText(e.target)}>
        {shownText(e.target)}
      </span>
      <span className="max-w-40 shrink-0 truncate text-xs text-muted-foreground">{shownText(e.skill_name)}</span>
      <span className="shrink-0 font-mono text-xs text-muted-foreground">{timeOfDay(e.timestamp)}</span>
      {denied && (
        <span className="inline-flex shrink-0 items-center gap-1 rounded-full bg-red-100 px-2 py-0.5 text-xs font-semibold text-red-700">
          <span className="h-1.5 w-1.5 rounded-full bg-red-600" />
          BLOCK
        </span>
      )}
    </li>
  );
}

export function OverviewView(p: OverviewViewProps) {
  const state = STATES[protectionState(p.enforcement, p.daemonConnected)];
  // One pass each over the store's list when it changes, not on every render (the session poll,
  // the status and the start hint re-render the page too).
  const recent = useMemo(() => recentEvents(p.events), [p.events]);
  const threats = useMemo(() => threatsDetected(p.events), [p.events]);
  return (
    <div className="flex flex-col gap-6 p-6">
      {!p.daemonConnected && (
        <div>
          <div className="flex items-center gap-3 rounded-lg border border-red-200 bg-red-50 px-4 py-3">
            <ShieldOff className="h-5 w-5 text-red-600" />
            <span className="text-sm font-medium text-red-800">Daemon not running</span>
            <span className="text-xs text-red-600/80">Auto-retrying...</span>
            <button
              type="button"
              onClick={p.onStartDaemon}
              className="ml-auto rounded-md bg-red-600 px-3 py-1 text-xs font-medium text-white hover:bg-red-700"
            >
              Start daemon
            </button>
          </div>
          {p.startHint && (
            <pre className="mt-2 rounded-md bg-gray-900 px-3 py-2 font-mono text-xs text-gray-100">{p.startHint}</pre>
          )}
        </div>
      )}

      <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
        <Counter label="Agents Monitored" value={liveSessionCount(p.sessions)} accent="text-primary" icon={<Users className="h-6 w-6" />} />
        <Counter label="Skills Scanned" value={p.skills.length} accent="text-amber-600" icon={<Package className="h-6 w-6" />} />
        <Counter label="Protection Rules" value={protectionRuleCount(p.enforcement)} accent="text-blue-600" icon={<Shield className="h-6 w-6" />} />
        <Counter label="Threats Detected" value={threats} accent="text-event-block" icon={<ShieldAlert className="h-6 w-6" />} />
      </div>

      <Card className="p-5">
        <div className="flex items-center justify-between">
          <h2 className="text-base font-semibold">Protection Status</h2>
          <button type="button" onClick={() => p.onNavigate?.("enforcement")} className="rounded-md border px-3 py-1 text-xs font-medium hover:bg-accent">
            Configure
          </button>
        </div>
        <div className="mt-4 flex items-center gap-4">
          <div className={cn("flex h-14 w-14 items-center justify-center rounded-xl", state.tile)}>{state.icon}</div>
          <div>
            <div className={cn("text-lg font-semibold", state.colour)}>{state.title}</div>
            <div className="text-sm text-muted-foreground">{state.line}</div>
          </div>
        </div>
        <div className="mt-4">
          <Summary enforcement={p.enforcement} />
        </div>
      </Card>

      <Card className="overflow-hidden">
        <div className="flex items-center justify-between px-5 py-4">
          <h2 className="text-base font-semibold">Recent Security Events</h2>
          <button type="button" onClick={() => p.onNavigate?.("sessions")} className="text-xs font-medium text-primary hover:underline">
            View All
          </button>
        </div>
        {recent.length === 0 ? (
          <div className="flex flex-col items-center gap-2 px-5 pb-10 pt-6 text-center">
            {p.daemonConnected ? (
              <>
                <Shield className="h-8 w-8 text-muted-foreground" />
                <div className="text-sm font-medium">No recent events</div>
                <div className="text-xs text-muted-foreground">Start an AI agent to see security events here.</div>
              </>
            ) : (
              <>
                <ShieldOff className="h-8 w-8 text-muted-foreground" />
                <div className="text-sm font-medium">Daemon not running</div>
                <div className="text-xs text-muted-foreground">Start the daemon to begin monitoring AI agents.</div>
              </>
            )}
          </div>
        ) : (
          <ul className="divide-y border-t">
            {recent.map((e, i) => (
              <EventRow key={typeof e.id === "string" || typeof e.id === "number" ? String(e.id) : `row-${i}`} e={e} />
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
