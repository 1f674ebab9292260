import { memo, useMemo, useState, type ReactNode } from "react";
import { Activity, Brain, ChevronDown, ChevronRight, FileText, Sparkles, Wrench } from "lucide-react";
import { cn } from "../../lib/cn";
import { visible } from "../../lib/threats";
import { textOf, timeOfDay, type BaselineViolation, type SecurityEvent } from "./detailRules";
import {
  canOpen,
  eventSummary,
  modelLabel,
  parsePromptText,
  responseTextOf,
  rowLook,
  toolCallOf,
  type RowTone,
} from "./promptParse";

export interface SessionEventRowProps {
  event: SecurityEvent;
  violation?: BaselineViolation;
}

const TONES: Record<RowTone, { badge: string; row: string; mark: ReactNode }> = {
  purple: { badge: "bg-purple-100 text-purple-800", row: "bg-purple-50/60", mark: <Sparkles className="h-4 w-4 text-purple-600" /> },
  green: { badge: "bg-green-100 text-green-800", row: "bg-green-50/60", mark: <Brain className="h-4 w-4 text-green-600" /> },
  amber: { badge: "bg-amber-100 text-amber-800", row: "bg-amber-50/60", mark: <Wrench className="h-4 w-4 text-amber-600" /> },
  file: { badge: "bg-green-100 text-green-800", row: "", mark: <FileText className="h-4 w-4 text-muted-foreground" /> },
  other: { badge: "bg-gray-100 text-gray-700", row: "", mark: <Activity className="h-4 w-4 text-muted-foreground" /> },
};

function SessionEventRowImpl({ event, violation }: SessionEventRowProps) {
  const [open, setOpen] = useState(false);
  const [showFull, setShowFull] = useState(false);
  const text = responseTextOf(event);
  const kind = textOf(event.kind);
  // Parsed once per captured text, not on every repaint of the time line.
  const parsed = useMemo(() => (kind === "llm_request" && text !== "" ? parsePromptText(text) : null), [kind, text]);
  const look = rowLook(kind);
  const tone = TONES[look.tone];
  const openable = canOpen(event);
  const label = modelLabel(event, parsed);
  const tool = toolCallOf(event);
  const summary = eventSummary(event, parsed);
  return (
    <div className={cn("border-b last:border-b-0", tone.row)} data-event-id={textOf(event.id)} data-kind={kind}>
      <div
        className={cn("flex items-center gap-2 px-3 py-2 text-sm", openable && "cursor-pointer")}
        onClick={openable ? () => setOpen((o) => !o) : undefined}
      >
        {tone.mark}
        <span className={cn("shrink-0 rounded-md px-2 py-0.5 text-xs font-semibold", tone.badge)}>{look.badge}</span>
        {label !== null && <span className="shrink-0 rounded bg-muted px-1.5 py-0.5 font-mono text-xs text-muted-foreground">{label}</span>}
        {tool !== null && <span className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 font-mono text-xs text-amber-800">{tool}</span>}
        <span className="min-w-0 flex-1 truncate" data-testid="row-summary">{summary}</span>
        <span className="shrink-0 text-xs text-muted-foreground">{visible(textOf(event.process))}</span>
        <span className="shrink-0 text-xs tabular-nums text-muted-foreground">{timeOfDay(event.timestamp)}</span>
        {violation && (
          <span
            className={cn(
              "shrink-0 rounded-md px-2 py-0.5 text-xs font-semibold text-white",
              violation.action_taken === "blocked" ? "bg-red-600" : "bg-amber-500",
            )}
            title={textOf(violation.rule_description)}
          >
            {textOf(violation.action_taken).toUpperCase()}
          </span>
        )}
        <span className="w-4 shrink-0">
          {openable && (open ? <ChevronDown className="h-4 w-4 text-muted-foreground" /> : <ChevronRight className="h-4 w-4 text-muted-foreground" />)}
        </span>
      </div>
      {open && openable && (
        <div className="px-3 pb-3">
          {parsed ? (
            <>
              <div className="rounded-md border bg-card p-3">
                <div className="mb-1 text-xs font-semibold text-muted-foreground">User message</div>
                <div className="whitespace-pre-wrap break-words text-sm" data-testid="user-message">
                  {parsed.userMsg}
                </div>
              </div>
              <button type="button" className="mt-2 text-xs font-medium text-primary" onClick={() => setShowFull((s) => !s)} aria-expanded={showFull}>
                Show full API request
              </button>
              {showFull && (
                <pre className="mt-2 max-h-[300px] overflow-y-auto whitespace-pre-wrap break-all rounded-md border bg-muted p-3 font-mono text-xs">
                  {parsed.fullText}
                </pre>
              )}
            </>
          ) : (
            <pre className="max-h-[400px] overflow-y-auto whitespace-pre-wrap break-all rounded-md border border-green-200 bg-green-50 p-3 font-mono text-xs">
              {text}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}

// Every poll brings new objects for the same events: a row draws again only when something it
// shows has changed.
export function sameEventRow(a: SessionEventRowProps, b: SessionEventRowProps): boolean {
  const x = a.event;
  const y = b.event;
  if (
    x.id !== y.id ||
    x.kind !== y.kind ||
    x.process !== y.process ||
    x.target !== y.target ||
    x.timestamp !== y.timestamp ||
    responseTextOf(x) !== responseTextOf(y)
  )
    return false;
  const cx = x.llm_context;
  const cy = y.llm_context;
  if ((cx?.model ?? null) !== (cy?.model ?? null) || (cx?.tool_call ?? null) !== (cy?.tool_call ?? null)) return false;
  const v = a.violation;
  const w = b.violation;
  if (!v || !w) return v === w;
  return v.action_taken === w.action_taken && v.rule_description === w.rule_description;
}

export const SessionEventRow = memo(SessionEventRowImpl, sameEventRow);
