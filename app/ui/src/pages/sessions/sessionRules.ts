// Presentation rules of the Sessions page that the session detail shares: agent type keys and
// families, state labels, durations, grouping, counters and the new-session request body.
// Everything here works on the daemon's JSON as received, so every field may be missing or of
// the wrong type.

export type SessionState = "PENDING" | "ACTIVE" | "WAITING_APPROVAL" | "EXPIRED" | "TERMINATED";

// A session record as the page reads it (the daemon writes more members).
export interface Session {
  id: string;
  agent_type: unknown;
  actor: string;
  state: string;
  privileged: boolean;
  start_time: string;
  end_time: string | null;
  event_count: number | null;
}

export interface SessionGroup {
  agentType: string;
  sessions: Session[];
  liveCount: number;
  totalEvents: number;
}

const LIVE_STATES: ReadonlySet<string> = new Set(["PENDING", "ACTIVE", "WAITING_APPROVAL"]);
const ENDED_STATES: ReadonlySet<string> = new Set(["EXPIRED", "TERMINATED"]);

export function isLiveState(state: unknown): boolean {
  return typeof state === "string" && LIVE_STATES.has(state);
}

export function isEndedState(state: unknown): boolean {
  return typeof state === "string" && ENDED_STATES.has(state);
}

// "claude", {custom: "Claude"} -> "claude"; anything that is neither text nor {custom: text} is "custom".
export function agentTypeKey(agentType: unknown): string {
  if (typeof agentType === "string") return agentType.toLowerCase();
  if (agentType !== null && typeof agentType === "object") {
    const custom = (agentType as { custom?: unknown }).custom;
    if (typeof custom === "string") return custom.toLowerCase();
  }
  return "custom";
}

export type AgentFamily =
  | "claude-code"
  | "cursor"
  | "github-copilot"
  | "openclaw"
  | "gemini"
  | "windsurf"
  | "devin"
  | "codex"
  | "unknown";

// First matching row wins: "claude-cursor" is a Claude agent, and any name holding "hv" counts
// as our own.
const FAMILY_RULES: ReadonlyArray<readonly [readonly string[], AgentFamily]> = [
  [["claude", "anthropic"], "claude-code"],
  [["cursor"], "cursor"],
  [["copilot"], "github-copilot"],
  [["openclaw", "halvorin", "hv"], "openclaw"],
  [["gemini", "google"], "gemini"],
  [["windsurf", "codeium"], "windsurf"],
  [["devin", "cognition"], "devin"],
  [["codex", "openai"], "codex"],
];

export function agentFamily(name: unknown): AgentFamily {
  const n = typeof name === "string" ? name.toLowerCase() : "";
  for (const [needles, family] of FAMILY_RULES) if (needles.some((s) => n.includes(s))) return family;
  return "unknown";
}

// Options of the new-session dialog, in this order; a type outside shows the robot.
export const agentTypeEmoji: ReadonlyArray<readonly [string, string]> = [
  ["claude", "🤖"],
  ["chatgpt", "🟢"],
  ["gemini", "💎"],
  ["deepseek", "🔵"],
  ["cursor", "⚡"],
  ["copilot", "🪁"],
  ["devin", "🛠️"],
];

export function emojiOf(agentType: string): string {
  return agentTypeEmoji.find(([t]) => t === agentType)?.[1] ?? "🤖";
}

export interface StateStyle {
  label: string;
  color: string;
  bg: string;
  dot: string;
}

const ACTIVE_STYLE: StateStyle = { label: "Active", color: "text-green-700", bg: "bg-green-50", dot: "bg-green-500" };

const STATE_STYLES: Record<SessionState, StateStyle> = {
  ACTIVE: ACTIVE_STYLE,
  PENDING: { label: "Pending", color: "text-yellow-700", bg: "bg-yellow-50", dot: "bg-yellow-500" },
  // Waiting for an approval is still running: it reads as active.
  WAITING_APPROVAL: ACTIVE_STYLE,
  EXPIRED: { label: "Expired", color: "text-muted-foreground", bg: "bg-muted", dot: "bg-gray-400" },
  TERMINATED: { label: "Terminated", color: "text-red-700", bg: "bg-red-50", dot: "bg-red-500" },
};

// A state the page does not know keeps its own text, in grey.
export function sessionStateStyle(state: unknown): StateStyle {
  if (typeof state === "string" && Object.hasOwn(STATE_STYLES, state)) return STATE_STYLES[state as SessionState];
  return {
    label: typeof state === "string" && state !== "" ? state : "Unknown",
    color: "text-muted-foreground",
    bg: "bg-muted",
    dot: "bg-gray-400",
  };
}

// "my bot" -> "My Bot": the first character of every space-separated word upper-cased.
export function capitalizeWords(text: string): string {
  return text.replace(/(^|\s)(\S)/g, (_m, sep: string, c: string) => sep + c.toUpperCase());
}

// Formatters of the user's locale, made once: building one per call costs more than the
// formatting itself when a table draws many rows per frame.
const NUMBER_FORMAT = new Intl.NumberFormat();
const DATE_FORMAT = new Intl.DateTimeFormat();
const STARTED_FORMAT = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

// A count with the locale's digit grouping.
export function formatCount(n: number): string {
  return NUMBER_FORMAT.format(n);
}

function timeOf(text: unknown): number {
  if (typeof text !== "string") return NaN;
  return Date.parse(text);
}

// Whole seconds from start to end (or now): "59s", "1m 1s", "2h 2m". A start time that cannot
// be read gives "—"; a clock running backwards counts as 0.
export function formatSessionDuration(start: unknown, end?: unknown, now: number = Date.now()): string {
  const from = timeOf(start);
  const to = end === undefined || end === null ? now : timeOf(end);
  if (!Number.isFinite(from) || !Number.isFinite(to)) return "—";
  const s = Math.max(0, Math.floor((to - from) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function eventCountOf(s: Session): number {
  const n = s.event_count;
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

// Newest start time first; a start time that cannot be read sorts last. Stable.
export function byStartNewestFirst(a: Session, b: Session): number {
  const ta = timeOf(a.start_time);
  const tb = timeOf(b.start_time);
  const va = Number.isFinite(ta) ? ta : -Infinity;
  const vb = Number.isFinite(tb) ? tb : -Infinity;
  if (va === vb) return 0;
  return va > vb ? -1 : 1;
}

export function groupSessions(sessions: readonly Session[]): SessionGroup[] {
  const groups = new Map<string, Session[]>();
  for (const s of sessions) {
    const key = agentTypeKey(s.agent_type);
    let list = groups.get(key);
    if (!list) groups.set(key, (list = []));
    list.push(s);
  }
  const out: SessionGroup[] = [];
  for (const [agentType, list] of groups) {
    list.sort(byStartNewestFirst);
    out.push({
      agentType,
      sessions: list,
      liveCount: list.filter((s) => isLiveState(s.state)).length,
      totalEvents: list.reduce((sum, s) => sum + eventCountOf(s), 0),
    });
  }
  // Array.prototype.sort is stable: ties keep the order of first appearance.
  out.sort((a, b) => b.liveCount - a.liveCount || b.sessions.length - a.sessions.length);
  return out;
}

export type SessionFilter = "all" | "live" | "ended";

export function filterSessions(sessions: readonly Session[], filter: SessionFilter): Session[] {
  if (filter === "live") return sessions.filter((s) => isLiveState(s.state));
  if (filter === "ended") return sessions.filter((s) => isEndedState(s.state));
  return sessions.slice();
}

export interface SessionCounters {
  activeNow: number;
  total: number;
  privileged: number;
}

// Over the whole list: "Active Now" counts ACTIVE only, not pending or waiting sessions.
export function sessionCounters(sessions: readonly Session[]): SessionCounters {
  let activeNow = 0;
  let privileged = 0;
  for (const s of sessions) {
    if (s.state === "ACTIVE") activeNow++;
    if (s.privileged === true) privileged++;
  }
  return { activeNow, total: sessions.length, privileged };
}

// The daemon's reply as a list of sessions: anything but an array is no list, and elements that
// are not objects are left out.
export function sessionsFromReply(reply: unknown): Session[] | null {
  if (!Array.isArray(reply)) return null;
  return reply.filter((s): s is Session => s !== null && typeof s === "object" && !Array.isArray(s));
}

// The contained set from a containment status reply, or null when the reply has no session list.
export function containedFromReply(reply: unknown): Set<string> | null {
  if (reply === null || typeof reply !== "object") return null;
  const sessions = (reply as { sessions?: unknown }).sessions;
  if (!Array.isArray(sessions)) return null;
  const out = new Set<string>();
  for (const s of sessions) {
    const id = s !== null && typeof s === "object" ? (s as { session_id?: unknown }).session_id : undefined;
    if (typeof id === "string") out.add(id);
  }
  return out;
}

export function groupSubtitle(group: SessionGroup): string {
  const n = group.sessions.length;
  let text = `${n} ${n === 1 ? "session" : "sessions"} · ${formatCount(group.totalEvents)} events`;
  const newest = group.sessions[0];
  if (group.liveCount === 0 && newest && typeof newest.end_time === "string" && newest.end_time !== "") {
    const t = Date.parse(newest.end_time);
    if (Number.isFinite(t)) text += ` · last active ${DATE_FORMAT.format(t)}`;
  }
  return text;
}

export function formatStarted(start: unknown): string {
  const t = timeOf(start);
  if (!Number.isFinite(t)) return "—";
  return STARTED_FORMAT.format(t);
}

export interface NewSessionForm {
  agentType: string;
  actor: string;
  scope: string;
  ttl: string;
}

export interface CreateSessionBody {
  actor: string;
  agent_type: string;
  declared_scope: string[];
  ttl_secs: number | null;
}

// The POST body, or the message to show when the form cannot be sent. The TTL's minimum of 60 is
// only the field's hint: smaller numbers go out as typed and the daemon judges them.
export function createSessionBody(form: NewSessionForm): { body: CreateSessionBody } | { error: string } {
  const actor = form.actor.trim();
  if (actor === "") return { error: "Actor is required" };
  const ttlText = form.ttl.trim();
  const ttl = ttlText === "" ? NaN : Number.parseInt(ttlText, 10);
  return {
    body: {
      actor,
      agent_type: form.agentType,
      declared_scope: form.scope
        .split(",")
        .map((p) => p.trim())
        .filter((p) => p !== ""),
      ttl_secs: Number.isFinite(ttl) ? ttl : null,
    },
  };
}
