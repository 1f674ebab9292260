// Rules of the session detail: the merged time line, its noise filter, the violations of one
// session and the baseline policy's labels. The inputs are the daemon's JSON as received.

export interface LlmContext {
  response_text?: unknown;
  model?: unknown;
  tool_call?: unknown;
  [k: string]: unknown;
}

export interface SecurityEvent {
  id?: unknown;
  kind?: unknown;
  process?: unknown;
  target?: unknown;
  timestamp?: unknown;
  llm_context?: LlmContext | null;
  [k: string]: unknown;
}

export interface BaselineViolation {
  session_id?: unknown;
  event_id?: unknown;
  activity_class?: unknown;
  action_taken?: unknown;
  rule_description?: unknown;
  target?: unknown;
  timestamp?: unknown;
  [k: string]: unknown;
}

export type PolicyAction = string | { allow_scoped?: { patterns?: unknown } } | null;

export interface PolicyRule {
  class?: unknown;
  action?: unknown;
  description?: unknown;
}

export interface SessionPolicy {
  profile_label?: unknown;
  profile_description?: unknown;
  rules?: unknown;
}

export const LLM_EVENTS_QUERY = "limit=200&kind=llm_request,llm_response,llm_tool_call";

export const sessionNoiseNames: ReadonlySet<string> = new Set([
  "memory.high",
  "memory.max",
  "memory.low",
  "memory.current",
  "memory.stat",
  "memory.swap.current",
  "memory.swap.max",
  "cpu.max",
  "cpu.stat",
  "cpu.weight",
  "cgroup.procs",
  "cgroup.controllers",
  "cgroup.subtree_control",
  "cgroup.events",
  "pids.max",
  "pids.current",
  "io.max",
  "io.stat",
  "maps",
  "filesystems",
  "mountinfo",
  "mounts",
  "status",
]);

const SHARED_LIBRARY = /^lib[a-z].*\.so/;

export function textOf(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Control-group files, process-information files and shared libraries that every agent touches.
export function isSessionNoise(event: SecurityEvent): boolean {
  const target = textOf(event.target);
  const base = target.slice(target.lastIndexOf("/") + 1);
  return (
    sessionNoiseNames.has(base) ||
    target.includes("/sys/fs/cgroup/") ||
    (target.includes("/proc/") && target.includes("/cgroup")) ||
    SHARED_LIBRARY.test(base)
  );
}

function droppedKind(kind: string): boolean {
  return (
    kind.startsWith("network_") ||
    kind === "dns_query" ||
    kind === "process_exec" ||
    kind === "process_fork" ||
    kind === "process_exit"
  );
}

function eventTime(e: SecurityEvent): number {
  const t = typeof e.timestamp === "string" ? Date.parse(e.timestamp) : NaN;
  return Number.isFinite(t) ? t : -Infinity;
}

// Session events first, so a session event wins over the same event from the language-model
// list; noise is skipped before its id is taken, the dropped kinds after. Newest first.
export function buildTimeline(sessionEvents: readonly SecurityEvent[], llmEvents: readonly SecurityEvent[]): SecurityEvent[] {
  const seen = new Set<unknown>();
  const out: SecurityEvent[] = [];
  for (const list of [sessionEvents, llmEvents]) {
    for (const e of list) {
      if (e === null || typeof e !== "object") continue;
      const hasId = e.id !== undefined && e.id !== null;
      if (hasId && seen.has(e.id)) continue;
      if (isSessionNoise(e)) continue;
      if (hasId) seen.add(e.id);
      if (droppedKind(textOf(e.kind))) continue;
      out.push(e);
    }
  }
  const times = new Map<SecurityEvent, number>();
  for (const e of out) times.set(e, eventTime(e));
  out.sort((a, b) => {
    const ta = times.get(a)!;
    const tb = times.get(b)!;
    return ta === tb ? 0 : ta > tb ? -1 : 1;
  });
  return out;
}

export function isFileEvent(e: SecurityEvent): boolean {
  return textOf(e.kind).startsWith("file_");
}

export function fileCountLabel(n: number): string | null {
  if (n <= 0) return null;
  return `${n} ${n === 1 ? "file" : "files"}`;
}

// When several violations name one event, the last walked wins: the list comes newest first, so
// that is the oldest.
export function violationByEvent(violations: readonly BaselineViolation[]): Map<string, BaselineViolation> {
  const map = new Map<string, BaselineViolation>();
  for (const v of violations) if (typeof v.event_id === "string") map.set(v.event_id, v);
  return map;
}

export function violationsOfSession(reply: unknown, sessionId: string): BaselineViolation[] | null {
  if (!Array.isArray(reply)) return null;
  return reply.filter(
    (v): v is BaselineViolation => v !== null && typeof v === "object" && (v as BaselineViolation).session_id === sessionId,
  );
}

function objectList(v: unknown): SecurityEvent[] {
  return Array.isArray(v) ? v.filter((e): e is SecurityEvent => e !== null && typeof e === "object" && !Array.isArray(e)) : [];
}

// The session-events reply: its `events`, empty when absent.
export function sessionEventsFromReply(reply: unknown): SecurityEvent[] {
  return reply !== null && typeof reply === "object" ? objectList((reply as { events?: unknown }).events) : [];
}

// The event route's reply: the array itself, else its `events`, else empty.
export function llmEventsFromReply(reply: unknown): SecurityEvent[] {
  if (Array.isArray(reply)) return objectList(reply);
  return sessionEventsFromReply(reply);
}

// credential_access -> Credential Access, api_key_routing -> Api Key Routing.
export function titleCaseWords(text: unknown): string {
  return textOf(text)
    .replace(/_/g, " ")
    .replace(/(^|\s)(\S)/g, (_m, sep: string, c: string) => sep + c.toUpperCase());
}

export type ActionColor = "green" | "amber" | "red" | "blue" | "grey";

export interface ActionStyle {
  label: string;
  color: ActionColor;
}

export function policyActionStyle(action: unknown): ActionStyle {
  if (action === "allow") return { label: "Allow", color: "green" };
  if (action === "warn") return { label: "Warn", color: "amber" };
  if (action === "block") return { label: "Block", color: "red" };
  if (typeof action === "string") return { label: action, color: "grey" };
  if (action !== null && typeof action === "object" && !Array.isArray(action) && "allow_scoped" in action)
    return { label: "Scoped", color: "blue" };
  return { label: "Unknown", color: "grey" };
}

// The patterns of an allow_scoped action, or null for any other action.
export function scopedPatterns(action: unknown): string[] | null {
  if (action === null || typeof action !== "object" || !("allow_scoped" in action)) return null;
  const scoped = (action as { allow_scoped?: unknown }).allow_scoped;
  const patterns = scoped !== null && typeof scoped === "object" ? (scoped as { patterns?: unknown }).patterns : undefined;
  return Array.isArray(patterns) ? patterns.map((p) => (typeof p === "string" ? p : String(p))) : [];
}

export function policyRules(policy: SessionPolicy): PolicyRule[] {
  return Array.isArray(policy.rules)
    ? policy.rules.filter((r): r is PolicyRule => r !== null && typeof r === "object" && !Array.isArray(r))
    : [];
}

export interface ViolationTally {
  blocked: number;
  warned: number;
}

export function tallyViolations(violations: readonly BaselineViolation[]): ViolationTally {
  let blocked = 0;
  let warned = 0;
  for (const v of violations) {
    if (v.action_taken === "blocked") blocked++;
    else if (v.action_taken === "warned") warned++;
  }
  return { blocked, warned };
}

// Violations of one activity class: how many, and whether any was blocked (the badge turns red).
export function classViolations(violations: readonly BaselineViolation[], cls: unknown): { count: number; blocked: boolean } {
  let count = 0;
  let blocked = false;
  for (const v of violations) {
    if (v.activity_class !== cls) continue;
    count++;
    if (v.action_taken === "blocked") blocked = true;
  }
  return { count, blocked };
}

const TIME_OF_DAY = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

export function timeOfDay(ts: unknown): string {
  const t = typeof ts === "string" ? Date.parse(ts) : NaN;
  if (!Number.isFinite(t)) return "";
  return TIME_OF_DAY.format(t);
}
