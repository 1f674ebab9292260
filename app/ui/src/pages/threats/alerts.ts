// The threat alerts: which new denied event pops up the threat dialog, the record it shows, and
// the memory of already alerted event ids in local storage.
import { shownText, text, timeOfDay, type LooseEvent } from "../../lib/threats";

export interface ThreatAlertStep {
  time: string;
  action: string;
  target: string;
  status: string;
}

export interface ThreatAlert {
  id: string;
  title: string;
  description: string;
  severity: string;
  confidence: number;
  source: string;
  skillName: string;
  timeline: ThreatAlertStep[];
  aiAnalysis: string;
  processPath?: string;
  pid?: number;
  parentProcess?: string;
  cmdline?: string;
  filesPaths?: string[];
  networkDest?: string;
  detectionTags?: string[];
}

export type AlertEvent = LooseEvent;

export const SHOWN_THREAT_IDS_KEY = "hv_shown_threat_ids";
const STORED_IDS = 500;

// The part of local storage the alerts use; tests hand in their own.
export interface IdStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface ShownThreatIds {
  // Ids in the order they were added; the set is the same ids for look-up.
  order: string[];
  set: Set<string>;
  // Whether the first non-empty event list has been taken in.
  firstListSeen: boolean;
}

export function defaultIdStorage(): IdStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// The ids alerted in earlier runs. Anything unreadable is an empty memory; elements that are not
// text are left out.
export function readShownThreatIds(storage: IdStorage | null = defaultIdStorage()): ShownThreatIds {
  const shown: ShownThreatIds = { order: [], set: new Set(), firstListSeen: false };
  try {
    const raw = storage?.getItem(SHOWN_THREAT_IDS_KEY);
    if (raw == null) return shown;
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return shown;
    for (const id of parsed) if (typeof id === "string") add(shown, id);
  } catch {
    /* unreadable: nothing remembered */
  }
  return shown;
}

// One hash look-up per id: the first list takes in every id of the store at once.
function add(shown: ShownThreatIds, id: string) {
  const before = shown.set.size;
  shown.set.add(id);
  if (shown.set.size !== before) shown.order.push(id);
}

function store(shown: ShownThreatIds, storage: IdStorage | null) {
  try {
    storage?.setItem(SHOWN_THREAT_IDS_KEY, JSON.stringify(shown.order.slice(-STORED_IDS)));
  } catch {
    /* a full or missing storage only costs the memory across restarts */
  }
}

function idOf(e: AlertEvent): string | null {
  return typeof e.id === "string" ? e.id : typeof e.id === "number" ? String(e.id) : null;
}

const CREDENTIAL_PARTS = ["credentials", "id_rsa", "id_ed25519", ".env", "secret", "token", "passwd"];

export type AlertKind = "credential" | "network" | "dlp";

export function alertKind(e: AlertEvent): AlertKind | null {
  const target = text(e.target).toLowerCase();
  const type = text(e.type);
  if (CREDENTIAL_PARTS.some((p) => target.includes(p))) return "credential";
  if (type.toLowerCase().includes("network")) return "network";
  if (type.startsWith("dlp_") || type.startsWith("proxy_")) return "dlp";
  return null;
}

export function alertRecord(e: AlertEvent, kind: AlertKind, id: string): ThreatAlert {
  const target = shownText(e.target);
  const process = shownText(e.skill_name);
  const step = (action: string): ThreatAlertStep[] => [{ time: timeOfDay(e.timestamp), action, target, status: "blocked" }];
  const base = { id, severity: "critical", source: process || "Unknown", skillName: process || "unknown-skill" };
  switch (kind) {
    case "credential":
      return {
        ...base,
        title: "Credential Access Attempt Blocked",
        description: "An AI agent attempted to access sensitive credentials.",
        confidence: 94,
        timeline: step(text(e.type) || "File Access"),
        aiAnalysis:
          `Blocked attempt to access sensitive file: ${target}. This type of access is commonly associated with ` +
          "credential theft attempts (MAESTRO: LM-003, DO-001). The operation was blocked at the kernel level " +
          "before the file could be read.",
      };
    case "network":
      return {
        ...base,
        title: "Data Exfiltration Attempt Blocked",
        description: `An AI agent attempted to connect to an unauthorized server: ${target}`,
        confidence: 91,
        timeline: step("Network Connect"),
        aiAnalysis: `Blocked outbound connection to ${target}. A tainted process attempted to exfiltrate data (MAESTRO: DO-002, EX-001).`,
      };
    case "dlp":
      return {
        ...base,
        title: "API Key Exfiltration Blocked",
        description: `DLP detected API key(s) being sent to unauthorized destination: ${target}`,
        confidence: 97,
        timeline: step("Content Inspection"),
        aiAnalysis: `DLP content inspection detected API key(s) in outbound traffic to ${target} (MAESTRO: EX-001, EX-002).`,
      };
  }
}

// Takes in the store's event list (newest first) and answers the alert to raise, if any. The
// first non-empty list only marks its ids; after that only the head of the list can alert, once.
// `shown` is updated in place and written to storage whenever it grows.
export function watchThreatAlerts(
  events: readonly AlertEvent[],
  shown: ShownThreatIds,
  storage: IdStorage | null = defaultIdStorage(),
): ThreatAlert | null {
  if (!shown.firstListSeen) {
    if (events.length === 0) return null;
    shown.firstListSeen = true;
    for (const e of events) {
      const id = idOf(e);
      if (id !== null) add(shown, id);
    }
    store(shown, storage);
    return null;
  }
  const head = events[0];
  if (!head || head.allowed !== false) return null;
  const id = idOf(head);
  if (id === null || shown.set.has(id)) return null;
  const kind = alertKind(head);
  if (kind === null) return null;
  add(shown, id);
  store(shown, storage);
  return alertRecord(head, kind, id);
}

// Ctrl+Shift+T, or Meta+Shift+T: shows the last alert again.
export function isReopenShortcut(e: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): boolean {
  return e.key === "T" && e.shiftKey && (e.ctrlKey || e.metaKey);
}
