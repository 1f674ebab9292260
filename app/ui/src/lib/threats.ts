// Reading daemon-supplied event members for display, shared by the Overview and Threats pages
// and the threat alerts. A member that is missing or of the wrong type reads as empty text.

export function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Controls (C0, DEL, C1 with NEL), the line and paragraph separators and the marks that reorder
// or hide text: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
const UNSAFE_TO_SHOW = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A text that names something an agent touched (a target, a path, a command line), as shown:
// every character that could reorder or hide what is shown, or break the line, is written as a
// visible escape, the one the daemon's log and `hv` write (\u{202e}, \u{1b}), so that
// "evil\u202egnp.exe" does not read "evilexe.png". Free prose (a prompt, a reply) is shown as it
// is, where such marks may be meant.
export function visible(s: string): string {
  return s.replace(UNSAFE_TO_SHOW, (c) => "\\u{" + c.charCodeAt(0).toString(16) + "}");
}

// `text` of a daemon member that names something an agent touched, made `visible`.
export function shownText(v: unknown): string {
  return visible(text(v));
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
