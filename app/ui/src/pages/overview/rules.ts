// What the Overview page derives from the store and the session list. Pure: the page and its
// tests share these.
import { text, type LooseEvent } from "../../lib/threats";

// An event as this page reads it.
export type OverviewEvent = LooseEvent;

export interface EnforcementLike {
  categories?: unknown;
}

export type ProtectionState = "protected" | "monitoring" | "unprotected";

const NOISE_PROCESSES = new Set(["systemd", "journald", "snapd", "systemd-journal", "systemd-resolved"]);
const PROC_FD = /\/proc\/\d+\/fd\//;

export function isOverviewNoise(e: OverviewEvent): boolean {
  if (NOISE_PROCESSES.has(text(e.skill_name).toLowerCase())) return true;
  const t = text(e.target);
  return (
    t.includes("etilqs_") ||
    t.includes("sqlx-sqlite-wor") ||
    t.endsWith("/proc/stat") ||
    PROC_FD.test(t) ||
    t.includes("/dev/null") ||
    t.includes("pipe:[")
  );
}

// The category map of the enforcement settings, or an empty one when there is none.
function categoryValues(enforcement: EnforcementLike | null | undefined): unknown[] {
  const c = enforcement?.categories;
  if (c === null || typeof c !== "object" || Array.isArray(c)) return [];
  return Object.values(c as Record<string, unknown>);
}

export function liveSessionCount(sessions: readonly unknown[]): number {
  let n = 0;
  for (const s of sessions) {
    const state = s !== null && typeof s === "object" ? (s as { state?: unknown }).state : undefined;
    if (state === "ACTIVE" || state === "PENDING" || state === "WAITING_APPROVAL") n++;
  }
  return n;
}

export function protectionRuleCount(enforcement: EnforcementLike | null | undefined): number {
  return categoryValues(enforcement).filter((v) => v === "alert" || v === "block").length;
}

// Denied events of the whole store list, noise and all.
export function threatsDetected(events: readonly OverviewEvent[]): number {
  let n = 0;
  for (const e of events) if (e.allowed === false) n++;
  return n;
}

export function protectionState(enforcement: EnforcementLike | null | undefined, daemonConnected: boolean): ProtectionState {
  if (categoryValues(enforcement).some((v) => v === "block")) return "protected";
  return daemonConnected ? "monitoring" : "unprotected";
}

export type CategorySummary =
  | { kind: "observe" }
  | { kind: "allBlock"; n: number }
  | { kind: "allAlert"; n: number }
  | { kind: "mixed"; blocked: number; alerting: number; observing: number };

export function categorySummary(enforcement: EnforcementLike | null | undefined): CategorySummary {
  const values = categoryValues(enforcement);
  const n = values.length;
  const b = values.filter((v) => v === "block").length;
  const a = values.filter((v) => v === "alert").length;
  if (values.every((v) => v === "observe")) return { kind: "observe" };
  if (b === n) return { kind: "allBlock", n };
  if (a === n) return { kind: "allAlert", n };
  return { kind: "mixed", blocked: b, alerting: a, observing: n - b - a };
}

export function recentEvents<E extends OverviewEvent>(events: readonly E[], limit = 10): E[] {
  const out: E[] = [];
  for (const e of events) {
    if (out.length >= limit) break;
    if (!isOverviewNoise(e)) out.push(e);
  }
  return out;
}

export type KindColour = "blue" | "amber" | "purple" | "green" | "grey";

export function kindBadge(type: unknown): { label: string; colour: KindColour } {
  const raw = text(type);
  const k = raw.toLowerCase();
  if (k.includes("file_create")) return { label: "file_create", colour: "blue" };
  if (k.includes("file_open")) return { label: "file_open", colour: "amber" };
  if (k.includes("network")) return { label: "network", colour: "purple" };
  if (k.includes("process")) return { label: "process", colour: "green" };
  return { label: raw === "" ? "event" : raw, colour: "grey" };
}

// The session list from a GET /api/v1/sessions body: its `sessions` member when it has one,
// else the body itself; anything but a list is an empty list.
export function sessionsFromBody(body: unknown): unknown[] {
  const list =
    body !== null && typeof body === "object" && !Array.isArray(body) && "sessions" in body
      ? (body as { sessions: unknown }).sessions
      : body;
  return Array.isArray(list) ? list : [];
}

export interface OkReply {
  ok: boolean;
}

// Whether a reply arrives ok within `ms`; a late reply is ignored, a failure counts as not ok.
export function okWithin(request: () => Promise<OkReply>, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      resolve(false);
    }, ms);
    const finish = (ok: boolean) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(ok);
    };
    try {
      request().then((r) => finish(r?.ok === true), () => finish(false));
    } catch {
      finish(false);
    }
  });
}

export const START_HINT = "Run: sudo systemctl start halvorin-daemon";
