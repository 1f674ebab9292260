// Reading daemon-supplied event members for display, shared by the Overview and Threats pages
// and the threat alerts. A member that is missing or of the wrong type reads as empty text.

export function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function dateOf(ts: unknown): Date | null {
  if (typeof ts !== "string" && typeof ts !== "number") return null;
  if (ts === "") return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? null : d;
}

// One formatter each, made on first use: building one per call costs more than the list it formats.
let timeFormat: Intl.DateTimeFormat | null = null;
let dateTimeFormat: Intl.DateTimeFormat | null = null;

const makeTimeFormat = () => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const makeDateTimeFormat = () =>
  new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
    second: "2-digit",
  });

// Hour, minute and second of two digits each in the user's locale; the raw text when it is no time.
export function timeOfDay(ts: unknown): string {
  const d = dateOf(ts);
  if (!d) return text(ts);
  timeFormat ??= makeTimeFormat();
  return timeFormat.format(d);
}

// Full date and time in the user's locale; the raw text when it is no time.
export function dateTime(ts: unknown): string {
  const d = dateOf(ts);
  if (!d) return text(ts);
  dateTimeFormat ??= makeDateTimeFormat();
  return dateTimeFormat.format(d);
}

/** Whether both formatters are made. */
export function timeFormatsReady(): boolean {
  return timeFormat !== null && dateTimeFormat !== null;
}

/** Makes both formatters now. The first locale formatter of a page starts the browser's locale
 *  data, which takes tens of milliseconds: a caller about to show event times can run this in a
 *  task of its own instead of inside the render. */
export function prepareTimeFormats(): void {
  timeFormat ??= makeTimeFormat();
  dateTimeFormat ??= makeDateTimeFormat();
}

// A security event as the pages read it from the store: daemon text may be missing or of the
// wrong type, so every member is optional and read through `text`.
export interface LooseEvent {
  id?: unknown;
  type?: unknown;
  skill_name?: unknown;
  target?: unknown;
  allowed?: unknown;
  timestamp?: unknown;
}
