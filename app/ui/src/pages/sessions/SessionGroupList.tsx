import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, Shield } from "lucide-react";
import { AgentIcon } from "./AgentIcon";
import { StateBadge } from "./StateBadge";
import {
  agentFamily,
  capitalizeWords,
  eventCountOf,
  formatCount,
  formatSessionDuration,
  formatStarted,
  groupSessions,
  groupSubtitle,
  isLiveState,
  type Session,
  type SessionGroup,
} from "./sessionRules";

export const CONTAINED_COLOR = "#01696F";
export const SESSION_ROW_HEIGHT = 44;

export interface SessionGroupListProps {
  sessions: readonly Session[];
  containmentMap: ReadonlySet<string>;
  onSelect: (session: Session) => void;
  onTerminate: (id: string) => void;
}

// The nearest ancestor that scrolls vertically, else the document's scrolling element.
function scrollParentOf(el: HTMLElement | null): HTMLElement | null {
  if (typeof document === "undefined") return null;
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll" || o === "overlay") return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

export function SessionGroupList({ sessions, containmentMap, onSelect, onTerminate }: SessionGroupListProps) {
  const groups = useMemo(() => groupSessions(sessions), [sessions]);
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (key: string) =>
    setOpen((prev) => {
      const next = new Set(prev);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  return (
    <div className="flex flex-col gap-3" data-testid="session-groups">
      {groups.map((g) => (
        <GroupCard
          key={g.agentType}
          group={g}
          open={open.has(g.agentType)}
          onToggle={() => toggle(g.agentType)}
          contained={containmentMap}
          onSelect={onSelect}
          onTerminate={onTerminate}
        />
      ))}
    </div>
  );
}

interface GroupCardProps {
  group: SessionGroup;
  open: boolean;
  onToggle: () => void;
  contained: ReadonlySet<string>;
  onSelect: (session: Session) => void;
  onTerminate: (id: string) => void;
}

function GroupCard({ group, open, onToggle, contained, onSelect, onTerminate }: GroupCardProps) {
  const anyContained = group.sessions.some((s) => contained.has(s.id));
  const newest = group.sessions[0];
  return (
    <div className="rounded-lg border bg-card shadow-sm" data-group={group.agentType}>
      <button
        type="button"
        className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-muted/50"
        onClick={onToggle}
        aria-expanded={open}
      >
        <AgentIcon agent={agentFamily(group.agentType)} className="h-8 w-8" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="font-semibold" data-testid="group-title">{capitalizeWords(group.agentType)}</span>
            {group.liveCount > 0 && (
              <span className="inline-flex items-center gap-1 text-xs font-medium text-green-700">
                <span className="h-2 w-2 animate-pulse rounded-full bg-green-500" />
                {group.liveCount} live
              </span>
            )}
            {anyContained && (
              <span className="inline-flex items-center gap-1 text-xs font-semibold" style={{ color: CONTAINED_COLOR }}>
                <Shield className="h-3 w-3" />
                CONTAINED
              </span>
            )}
          </div>
          <div className="text-xs text-muted-foreground" data-testid="group-subtitle">{groupSubtitle(group)}</div>
        </div>
        {newest && <StateBadge state={newest.state} />}
        {open ? <ChevronDown className="h-4 w-4 text-muted-foreground" /> : <ChevronRight className="h-4 w-4 text-muted-foreground" />}
      </button>
      {open && <GroupTable group={group} contained={contained} onSelect={onSelect} onTerminate={onTerminate} />}
    </div>
  );
}

// Only the rows near the view are in the document: a group of thousands of sessions scrolls
// with the page's own scroll area, padded above and below to its full height.
function GroupTable({ group, contained, onSelect, onTerminate }: Omit<GroupCardProps, "open" | "onToggle">) {
  const bodyRef = useRef<HTMLTableSectionElement>(null);
  const [scrollEl, setScrollEl] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = bodyRef.current;
    const sc = scrollEl ?? scrollParentOf(el);
    if (!el || !sc) return;
    if (sc !== scrollEl) setScrollEl(sc);
    const isDocument = sc === document.scrollingElement || sc === document.documentElement || sc === document.body;
    const top = isDocument
      ? el.getBoundingClientRect().top + window.scrollY
      : el.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
    if (Math.abs(top - margin) > 0.5) setMargin(top);
  });
  const rows = group.sessions;
  // Stable while the list is: a new key function makes the virtualizer lay out every row again.
  const itemKey = useCallback((i: number) => `${i}:${String(rows[i]?.id)}`, [rows]);
  const estimateSize = useCallback(() => SESSION_ROW_HEIGHT, []);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollEl,
    estimateSize,
    overscan: 4,
    scrollMargin: margin,
    initialRect: { width: 1000, height: 800 },
    getItemKey: itemKey,
  });
  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const padTop = items.length > 0 ? items[0].start - margin : 0;
  const padBottom = items.length > 0 ? total - (items[items.length - 1].end - margin) : 0;
  return (
    <div className="border-t">
      <table className="w-full table-fixed text-sm">
        <colgroup>
          <col className="w-[34%]" />
          <col className="w-[16%]" />
          <col className="w-[9%]" />
          <col className="w-[15%]" />
          <col className="w-[12%]" />
          <col className="w-[14%]" />
        </colgroup>
        <thead className="text-left text-xs text-muted-foreground">
          <tr className="border-b">
            <th className="px-4 py-2 font-medium">Session</th>
            <th className="px-2 py-2 font-medium">State</th>
            <th className="px-2 py-2 font-medium">Events</th>
            <th className="px-2 py-2 font-medium">Started</th>
            <th className="px-2 py-2 font-medium">Duration</th>
            <th className="px-2 py-2 font-medium">Actions</th>
          </tr>
        </thead>
        <tbody ref={bodyRef}>
          {padTop > 0 && <tr aria-hidden style={{ height: padTop }} />}
          {items.map((item) => {
            const s = rows[item.index];
            if (!s) return null;
            return (
              <SessionRow
                key={item.key}
                session={s}
                number={rows.length - item.index}
                contained={contained.has(s.id)}
                onSelect={onSelect}
                onTerminate={onTerminate}
              />
            );
          })}
          {padBottom > 0 && <tr aria-hidden style={{ height: padBottom }} />}
        </tbody>
      </table>
    </div>
  );
}

interface SessionRowProps {
  session: Session;
  number: number;
  contained: boolean;
  onSelect: (session: Session) => void;
  onTerminate: (id: string) => void;
}

function SessionRow({ session: s, number, contained, onSelect, onTerminate }: SessionRowProps) {
  return (
    <tr
      className="cursor-pointer border-b last:border-b-0 hover:bg-muted/50"
      style={{ height: SESSION_ROW_HEIGHT }}
      onClick={() => onSelect(s)}
      data-session-id={s.id}
    >
      <td className="truncate px-4 font-mono text-xs">
        <span className="mr-2 font-sans font-semibold text-muted-foreground">#{number}</span>
        <span title={s.id}>{s.id}</span>
      </td>
      <td className="px-2">
        <span className="inline-flex items-center gap-1.5">
          <StateBadge state={s.state} />
          {contained && <Shield className="h-3.5 w-3.5" style={{ color: CONTAINED_COLOR }} aria-label="contained" />}
          {s.privileged === true && <span className="text-xs font-semibold text-orange-600">PRIV</span>}
        </span>
      </td>
      <td className="px-2 tabular-nums">{formatCount(eventCountOf(s))}</td>
      <td className="truncate px-2 text-xs">{formatStarted(s.start_time)}</td>
      <td className="px-2 text-xs tabular-nums">{formatSessionDuration(s.start_time, s.end_time)}</td>
      <td className="px-2">
        {isLiveState(s.state) && (
          <button
            type="button"
            className="rounded-md border border-red-200 px-2 py-1 text-xs font-medium text-red-700 hover:bg-red-50"
            onClick={(e) => {
              e.stopPropagation();
              onTerminate(s.id);
            }}
          >
            Terminate
          </button>
        )}
      </td>
    </tr>
  );
}
