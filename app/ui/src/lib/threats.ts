// Reading daemon-supplied event members for display, shared by the Overview and Threats pages
// and the threat alerts. A member that is missing or of the wrong type reads as empty text.

import { DATE_TIME, TIME_OF_DAY } from "./timeFormatOptions";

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

const makeTimeFormat = () => new Intl.DateTimeFormat(undefined, TIME_OF_DAY);
const makeDateTimeFormat = () => new Intl.DateTimeFormat(undefined, DATE_TIME);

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

// The first formatter of a page loads the locale data on the page's thread: 50-100 ms, and more on
// a busy machine. A worker that makes the same formatters first takes that off the page's thread
// (the data stays loaded for the process). Waiting for it is bounded: past WARMUP_MS, or without
// workers, the page makes its formatters itself as before.
const WARMUP_MS = 1000;
let warmup: Promise<void> | null = null;

/** Starts the worker once (nothing when the formatters exist); resolves when it is done, failed,
 *  or WARMUP_MS passed. */
export function warmTimeFormats(): Promise<void> {
  if (timeFormatsReady()) return Promise.resolve();
  warmup ??= new Promise<void>((resolve) => {
    if (typeof Worker !== "function") {
      resolve();
      return;
    }
    let worker: Worker | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const done = () => {
      clearTimeout(timer);
      worker?.terminate();
      resolve();
    };
    try {
      worker = new Worker(new URL("./timeFormatWarmup.worker.ts", import.meta.url));
    } catch {
      resolve();
      return;
    }
    worker.onmessage = done;
    worker.onerror = done;
    timer = setTimeout(done, WARMUP_MS);
  });
  return warmup;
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
