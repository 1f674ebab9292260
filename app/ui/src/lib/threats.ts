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

// Hour, minute and second of two digits each in the user's locale; the raw text when it is no time.
export function timeOfDay(ts: unknown): string {
  const d = dateOf(ts);
  return d ? d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" }) : text(ts);
}

// Full date and time in the user's locale; the raw text when it is no time.
export function dateTime(ts: unknown): string {
  const d = dateOf(ts);
  return d ? d.toLocaleString() : text(ts);
}
