import type { ReactNode } from "react";
import { ArrowLeft, ChevronRight, Eye, FileKey, Globe, Lock, ShieldCheck, Terminal } from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { Card, Separator } from "../../components/ui/card";
import { cn } from "../../lib/cn";
import { dateTime, shownText, text, timeOfDay, visible } from "../../lib/threats";
import {
  analysisText,
  eventKey,
  kindIcon,
  processLabel,
  severityClass,
  threatLists,
  threatSeverity,
  threatTitle,
  typeLabel,
  type ThreatEvent,
} from "./rules";
import type { TriageAction, TriageState } from "./triage";

export interface ThreatsViewProps<E extends ThreatEvent> {
  events: readonly E[];
  state: TriageState<E>;
  dispatch: (a: TriageAction<E>) => void;
}

export function SeverityBadge({ severity }: { severity: string }) {
  return <Badge className={cn("uppercase", severityClass(severity))}>{severity.toUpperCase()}</Badge>;
}

function KindIconFor({ type }: { type: unknown }) {
  const cls = "h-4 w-4 shrink-0 text-muted-foreground";
  switch (kindIcon(type)) {
    case "globe":
      return <Globe className={cls} />;
    case "terminal":
      return <Terminal className={cls} />;
    default:
      return <FileKey className={cls} />;
  }
}

function rowKey(e: ThreatEvent, i: number): string {
  return eventKey(e) ?? `row-${i}`;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <div className="text-xs font-medium text-muted-foreground">{label}</div>
      <div className="mt-1 text-sm">{children}</div>
    </div>
  );
}

function Detail<E extends ThreatEvent>({ e, state, dispatch }: { e: E; state: TriageState<E>; dispatch: (a: TriageAction<E>) => void }) {
  const severity = threatSeverity(e);
  const reason = text(e.reason);
  const button = "flex-1 rounded-md border px-3 py-2 text-sm font-medium hover:bg-accent";
  return (
    <div className="flex flex-col gap-4 p-6">
      <button type="button" onClick={() => dispatch({ kind: "back" })} className="inline-flex w-fit items-center gap-1 text-sm text-primary hover:underline">
        <ArrowLeft className="h-4 w-4" />
        Back to Threats
      </button>
      <Card className="p-5">
        <div className="flex items-center gap-3">
          <Lock className="h-5 w-5 text-red-600" />
          <h2 className="text-lg font-semibold">{threatTitle(e)}</h2>
          <SeverityBadge severity={severity} />
        </div>
        <div className="mt-5 grid grid-cols-2 gap-4">
          <Field label="Target">
            <span className="font-mono text-xs [overflow-wrap:anywhere]">{shownText(e.target)}</span>
          </Field>
          <Field label="Process">{visible(processLabel(e))}</Field>
          <Field label="Type">{typeLabel(e)}</Field>
          <Field label="Timestamp">{dateTime(e.timestamp)}</Field>
          <Field label="Severity">
            <SeverityBadge severity={severity} />
          </Field>
          <Field label="Action Taken">
            {e.allowed === false ? (
              <span className="text-red-600">Blocked by security policy</span>
            ) : (
              <span className="text-amber-600">Flagged — allowed by policy</span>
            )}
          </Field>
        </div>
        {reason !== "" && (
          <div className="mt-4 rounded-md border bg-muted p-3">
            <div className="text-xs font-semibold">Reason</div>
            <div className="mt-1 font-mono text-xs [overflow-wrap:anywhere]">{reason}</div>
          </div>
        )}
        <div className="mt-4 rounded-md border p-3">
          <div className="text-xs font-semibold">Analysis</div>
          <p className="mt-1 text-sm [overflow-wrap:anywhere]">{analysisText(e)}</p>
        </div>
        <Separator className="my-4" />
        <div className="flex gap-2">
          <button type="button" className={button} onClick={() => dispatch({ kind: "whitelist", event: e })}>
            Whitelist Path
          </button>
          <button type="button" className={button} onClick={() => dispatch({ kind: "trust", event: e })}>
            Trust Process
          </button>
          <button type="button" className={button} onClick={() => dispatch({ kind: "dismiss", event: e })}>
            Dismiss
          </button>
        </div>
      </Card>
      {(state.whitelisted.length > 0 || state.trusted.length > 0) && (
        <Card className="flex flex-col gap-2 p-4 text-sm">
          {state.whitelisted.length > 0 && (
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-muted-foreground">Whitelisted paths:</span>
              {state.whitelisted.map((n) => (
                <Badge key={n} variant="outline" className="border-green-300! text-green-700!">
                  {n}
                </Badge>
              ))}
            </div>
          )}
          {state.trusted.length > 0 && (
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-muted-foreground">Trusted processes:</span>
              {state.trusted.map((n) => (
                <Badge key={n} variant="outline" className="border-green-300! text-green-700!">
                  {n}
                </Badge>
              ))}
            </div>
          )}
        </Card>
      )}
    </div>
  );
}

export function ThreatsView<E extends ThreatEvent>({ events, state, dispatch }: ThreatsViewProps<E>) {
  if (state.selected) return <Detail e={state.selected} state={state} dispatch={dispatch} />;
  const { active, resolved, lowCount } = threatLists(events, state.dismissed, state.showLow);
  return (
    <div className="flex flex-col gap-4 p-6">
      <div>
        <h1 className="text-2xl font-semibold">Threats</h1>
        <div className="mt-1 flex items-center gap-3 text-sm text-muted-foreground">
          <span>{`${active.length} active · ${resolved.length} resolved`}</span>
          {lowCount > 0 && (
            <button type="button" onClick={() => dispatch({ kind: "toggleLow" })} className="inline-flex items-center gap-1 text-xs text-primary hover:underline">
              <Eye className="h-3.5 w-3.5" />
              {`${state.showLow ? "Hide" : "Show"} ${lowCount} low severity`}
            </button>
          )}
        </div>
      </div>

      {active.length === 0 && resolved.length === 0 && (
        <div className="flex flex-col items-center gap-2 py-16 text-center">
          <ShieldCheck className="h-10 w-10 text-green-600" />
          <div className="text-sm font-medium">No threats detected</div>
          <div className="text-xs text-muted-foreground">Security events will appear here</div>
        </div>
      )}

      {active.length > 0 && (
        <ul className="flex flex-col gap-2">
          {active.map((e, i) => {
            const severity = threatSeverity(e);
            return (
              <li key={rowKey(e, i)}>
                <button
                  type="button"
                  onClick={() => dispatch({ kind: "select", event: e })}
                  className={cn(
                    "flex w-full items-center gap-3 rounded-lg border bg-card px-4 py-3 text-left hover:bg-accent",
                    severity === "critical" && "border-red-200",
                    severity === "high" && "border-orange-200",
                  )}
                >
                  <Lock className="h-4 w-4 shrink-0 text-red-600" />
                  <KindIconFor type={e.type} />
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="truncate text-sm font-medium">{threatTitle(e)}</span>
                      <SeverityBadge severity={severity} />
                    </div>
                    <div className="truncate font-mono text-xs text-muted-foreground">{shownText(e.target)}</div>
                  </div>
                  <span className="shrink-0 font-mono text-xs text-muted-foreground">{timeOfDay(e.timestamp)}</span>
                  <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" />
                </button>
              </li>
            );
          })}
        </ul>
      )}

      {resolved.length > 0 && (
        <div className="mt-4">
          <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Resolved</div>
          <ul className="mt-2 flex flex-col gap-1">
            {resolved.map((e, i) => (
              <li key={rowKey(e, i)} className="flex items-center gap-3 rounded-md px-4 py-2 opacity-60">
                <ShieldCheck className="h-4 w-4 shrink-0 text-green-600" />
                <span className="shrink-0 text-sm">{threatTitle(e)}</span>
                <span className="min-w-0 truncate font-mono text-xs text-muted-foreground">{shownText(e.target)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
