// The Threats page's own working state: what the user dismissed, whitelisted and trusted, and
// which event the detail view shows. It lives only while the page is shown.
import { addOnce, eventKey, fileNameOf, processLabel, type ThreatEvent } from "./rules";

export interface TriageState<E extends ThreatEvent = ThreatEvent> {
  selected: E | null;
  dismissed: ReadonlySet<string>;
  whitelisted: readonly string[];
  trusted: readonly string[];
  showLow: boolean;
}

export type TriageAction<E extends ThreatEvent = ThreatEvent> =
  | { kind: "select"; event: E }
  | { kind: "back" }
  | { kind: "dismiss"; event: E }
  | { kind: "whitelist"; event: E }
  | { kind: "trust"; event: E }
  | { kind: "toggleLow" };

export function initialTriage<E extends ThreatEvent>(): TriageState<E> {
  return { selected: null, dismissed: new Set(), whitelisted: [], trusted: [], showLow: false };
}

function dismiss<E extends ThreatEvent>(s: TriageState<E>, e: E): TriageState<E> {
  const key = eventKey(e);
  const dismissed = key === null || s.dismissed.has(key) ? s.dismissed : new Set([...s.dismissed, key]);
  const shown = s.selected !== null && (s.selected === e || (key !== null && eventKey(s.selected) === key));
  return { ...s, dismissed, selected: shown ? null : s.selected };
}

export function triage<E extends ThreatEvent>(s: TriageState<E>, a: TriageAction<E>): TriageState<E> {
  switch (a.kind) {
    case "select":
      return { ...s, selected: a.event };
    case "back":
      return { ...s, selected: null };
    case "dismiss":
      return dismiss(s, a.event);
    case "whitelist":
      return dismiss({ ...s, whitelisted: addOnce(s.whitelisted, fileNameOf(a.event.target)) }, a.event);
    case "trust":
      return dismiss({ ...s, trusted: addOnce(s.trusted, processLabel(a.event)) }, a.event);
    case "toggleLow":
      return { ...s, showLow: !s.showLow };
  }
}

// The notice that "Whitelist Path" sends to the desktop backend.
export function unblockFileNotice(e: ThreatEvent): { policy: { action: "unblock_file"; name: string } } {
  return { policy: { action: "unblock_file", name: fileNameOf(e.target) } };
}
