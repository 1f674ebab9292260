// `addEvent`'s reshaping of one pushed event into the front end's Event.
import type { Event } from "./types";

export const MAX_EVENTS = 500;
// Numbers above this are nanoseconds since the epoch; others are seconds.
const NANOSECOND_THRESHOLD = 1e15;

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Absent, null and empty text count as missing here.
const given = (v: unknown) => v !== undefined && v !== null && v !== "";

export function timeText(ts: unknown): string {
  if (typeof ts === "number") {
    const ms = ts > NANOSECOND_THRESHOLD ? ts / 1e6 : ts * 1000;
    const d = new Date(ms);
    if (!Number.isNaN(d.getTime())) return d.toISOString();
  }
  return ts === undefined || ts === null ? "" : String(ts);
}

/** The Event for a raw pushed event, or null for a value that is not an object. */
export function toEvent(raw: unknown): Event | null {
  if (!isObject(raw)) return null;
  if (typeof raw.type === "string" && typeof raw.timestamp === "string") return raw as unknown as Event;
  const e: Record<string, unknown> = { id: raw.id, target: raw.target, allowed: raw.allowed };
  e.type = given(raw.event_type) ? raw.event_type : given(raw.type) ? raw.type : "unknown";
  e.skill_name = given(raw.process) ? raw.process : given(raw.skill_name) ? raw.skill_name : "unknown";
  if (given(raw.reason)) e.reason = raw.reason;
  e.timestamp = timeText(raw.timestamp);
  return e as unknown as Event;
}

export function withEvent(events: Event[], raw: unknown): Event[] {
  const e = toEvent(raw);
  return e ? [e, ...events].slice(0, MAX_EVENTS) : events;
}
