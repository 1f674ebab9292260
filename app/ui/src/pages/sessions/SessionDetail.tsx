import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowLeft, Clock, LoaderCircle, Shield } from "lucide-react";
import { cn } from "../../lib/cn";
import { getJson, sessionPath, usePoll } from "./api";
import { AgentIcon } from "./AgentIcon";
import { BaselinePolicyPanel } from "./BaselinePolicyPanel";
import { CONTAINED_COLOR } from "./SessionGroupList";
import { SessionEventRow } from "./SessionEventRow";
import { StateBadge } from "./StateBadge";
import {
  buildTimeline,
  fileCountLabel,
  isFileEvent,
  LLM_EVENTS_QUERY,
  llmEventsFromReply,
  sessionEventsFromReply,
  textOf,
  violationByEvent,
  violationsOfSession,
  type BaselineViolation,
  type SecurityEvent,
  type SessionPolicy,
} from "./detailRules";
import { agentFamily, agentTypeKey, capitalizeWords, containedFromReply, formatSessionDuration, isLiveState, type Session } from "./sessionRules";

export interface SessionDetailProps {
  session: Session;
  onClose: () => void;
  onTerminate: () => void;
}

const EVENT_ROW_ESTIMATE = 38;

export function SessionDetail({ session, onClose, onTerminate }: SessionDetailProps) {
  const id = session.id;
  const [contained, setContained] = useState(false);
  const [policy, setPolicy] = useState<SessionPolicy | null>(null);
  const [violations, setViolations] = useState<BaselineViolation[]>([]);
  const [sessionEvents, setSessionEvents] = useState<SecurityEvent[]>([]);
  const [llmEvents, setLlmEvents] = useState<SecurityEvent[]>([]);
  const [sessionLoading, setSessionLoading] = useState(true);
  const [llmLoading, setLlmLoading] = useState(true);
  const [tab, setTab] = useState<"all" | "files">("all");

  // A reply for a session that is no longer shown changes nothing.
  const current = useRef(id);
  useEffect(() => {
    current.current = id;
    setContained(false);
    setPolicy(null);
    setViolations([]);
    setSessionEvents([]);
    setSessionLoading(true);
  }, [id]);

  const pollContainment = useCallback(async () => {
    const body = await getJson("/containment/status");
    const set = body === undefined ? null : containedFromReply(body);
    if (set && current.current === id) setContained(set.has(id));
  }, [id]);
  const pollPolicy = useCallback(async () => {
    const body = await getJson(sessionPath(id, "/policy"));
    if (body !== undefined && body !== null && typeof body === "object" && !Array.isArray(body) && current.current === id)
      setPolicy(body as SessionPolicy);
  }, [id]);
  const pollViolations = useCallback(async () => {
    const body = await getJson("/observer/violations?limit=100");
    const list = body === undefined ? null : violationsOfSession(body, id);
    if (list && current.current === id) setViolations(list);
  }, [id]);
  const pollSessionEvents = useCallback(async () => {
    const body = await getJson(sessionPath(id, "/events"));
    if (current.current !== id) return;
    if (body !== undefined) setSessionEvents(sessionEventsFromReply(body));
    setSessionLoading(false);
  }, [id]);
  const pollLlmEvents = useCallback(async () => {
    const body = await getJson(`/events?${LLM_EVENTS_QUERY}`);
    if (body !== undefined) setLlmEvents(llmEventsFromReply(body));
    setLlmLoading(false);
  }, []);

  usePoll(pollContainment, 10_000, id);
  usePoll(pollPolicy, 10_000, id);
  usePoll(pollViolations, 5_000, id);
  usePoll(pollSessionEvents, 3_000, id);
  usePoll(pollLlmEvents, 3_000, id);

  const timeline = useMemo(() => buildTimeline(sessionEvents, llmEvents), [sessionEvents, llmEvents]);
  const files = useMemo(() => timeline.filter(isFileEvent), [timeline]);
  const shown = tab === "files" ? files : timeline;
  const byEvent = useMemo(() => violationByEvent(violations), [violations]);
  const key = agentTypeKey(session.agent_type);
  const fileLabel = fileCountLabel(files.length);

  return (
    <div className="flex flex-col gap-4 p-6" data-page="session-detail">
      <button type="button" className="inline-flex items-center gap-1.5 self-start text-sm text-muted-foreground hover:text-foreground" onClick={onClose}>
        <ArrowLeft className="h-4 w-4" />
        Back to Sessions
      </button>

      <div className="flex items-center gap-3 rounded-lg border bg-card p-4 shadow-sm" data-testid="detail-header">
        <AgentIcon agent={agentFamily(key)} className="h-8 w-8" />
        <div className="min-w-0 flex-1">
          <div className="font-semibold">{capitalizeWords(`${key} Agent`)}</div>
          <div className="truncate text-sm text-muted-foreground">
            {textOf(session.actor)} · {formatSessionDuration(session.start_time, session.end_time)}
          </div>
        </div>
        <StateBadge state={session.state} />
        {contained && (
          <span className="inline-flex items-center gap-1 text-xs font-semibold" style={{ color: CONTAINED_COLOR }}>
            <Shield className="h-3.5 w-3.5" />
            CONTAINED
          </span>
        )}
        {isLiveState(session.state) && (
          <button
            type="button"
            className="rounded-md border border-red-200 px-3 py-1.5 text-sm font-medium text-red-700 hover:bg-red-50"
            onClick={onTerminate}
          >
            Terminate
          </button>
        )}
      </div>

      <BaselinePolicyPanel policy={policy} violations={violations} />

      <div className="flex items-center gap-3 text-sm text-muted-foreground" data-testid="timeline-counters">
        {fileLabel !== null && <span>{fileLabel}</span>}
        <span>{timeline.length} total</span>
      </div>

      <div className="rounded-lg border bg-card shadow-sm">
        <div className="flex items-center justify-between border-b px-3 py-2">
          <div className="flex gap-1" role="tablist">
            {(
              [
                ["all", "All"],
                ["files", "Files Only"],
              ] as const
            ).map(([k, label]) => (
              <button
                key={k}
                type="button"
                role="tab"
                aria-selected={tab === k}
                className={cn("rounded-md px-3 py-1 text-sm font-medium", tab === k ? "bg-muted" : "text-muted-foreground")}
                onClick={() => setTab(k)}
              >
                {label}
              </button>
            ))}
          </div>
          <span className="text-xs text-muted-foreground">{shown.length} events</span>
        </div>
        {sessionLoading && llmLoading ? (
          <div className="flex items-center gap-2 p-6 text-sm text-muted-foreground">
            <LoaderCircle className="h-4 w-4 animate-spin" />
            Loading…
          </div>
        ) : shown.length === 0 ? (
          <div className="flex items-center gap-2 p-6 text-sm text-muted-foreground">
            <Clock className="h-4 w-4" />
            No events recorded yet
          </div>
        ) : (
          <Timeline events={shown} violations={byEvent} />
        )}
      </div>
    </div>
  );
}

// The time line in its 700 px box: only the rows near the view are drawn; opened rows are
// measured so the rows below move down.
function Timeline({ events, violations }: { events: SecurityEvent[]; violations: Map<string, BaselineViolation> }) {
  const boxRef = useRef<HTMLDivElement>(null);
  // Stable while the list is: a new key function makes the virtualizer lay out every row again.
  const itemKey = useCallback(
    (i: number) => {
      const e = events[i];
      return typeof e?.id === "string" ? `id:${e.id}` : `i:${i}`;
    },
    [events],
  );
  const estimateSize = useCallback(() => EVENT_ROW_ESTIMATE, []);
  const getScrollElement = useCallback(() => boxRef.current, []);
  const virtualizer = useVirtualizer({
    count: events.length,
    getScrollElement,
    estimateSize,
    overscan: 10,
    initialRect: { width: 1000, height: 700 },
    getItemKey: itemKey,
  });
  const items = virtualizer.getVirtualItems();
  return (
    <div ref={boxRef} className="max-h-[700px] overflow-y-auto" data-testid="timeline">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item) => {
          const e = events[item.index];
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 top-0 w-full"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <SessionEventRow event={e} violation={typeof e.id === "string" ? violations.get(e.id) : undefined} />
            </div>
          );
        })}
      </div>
    </div>
  );
}
