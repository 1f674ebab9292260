// How the Threats page classifies denied events and what it writes about them. Pure.
import { shownText, text, visible, type LooseEvent } from "../../lib/threats";

export interface ThreatEvent extends LooseEvent {
  reason?: unknown;
}

export type Severity = "critical" | "high" | "medium" | "low";

const RUNTIME_PROCESSES = new Set(["node", "npm", "npx", "python", "python3", "pip", "deno", "bun"]);

const ROUTINE_SUFFIXES = [".js", ".mjs", ".cjs", ".ts", ".json", ".node", ".pyc", "package.json"];
const ROUTINE_PARTS = [
  "node_modules/",
  ".npm/",
  ".nvm/",
  "/usr/lib/",
  "/usr/bin/node",
  "/usr/bin/python",
  "/usr/bin/deno",
  "/proc/meminfo",
  "/proc/version",
  "/proc/cpuinfo",
  "/proc/self/",
  "/sys/fs/cgroup",
  "version_signature",
  "index.bundle",
  ".cache/",
  ".local/",
  "/tmp/",
  ".cargo/",
];
const PROC_PID_DIR = /\/proc\/\d+\//;

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

// Ends with ".so" followed by any number of ".<digits>" groups (libc.so.6, libfoo.so.1.2.3).
// Walked from the end rather than by a pattern so that a long target costs one pass.
function endsWithSharedObject(t: string): boolean {
  let end = t.length;
  for (;;) {
    let i = end;
    while (i > 0 && isDigit(t.charCodeAt(i - 1))) i--;
    if (i === end || i === 0 || t.charCodeAt(i - 1) !== 46 /* . */) break;
    end = i - 1;
  }
  return t.slice(0, end).endsWith(".so");
}

export function isRoutineTarget(target: unknown): boolean {
  const t = text(target);
  if (t === "") return false;
  return (
    ROUTINE_SUFFIXES.some((s) => t.endsWith(s)) ||
    endsWithSharedObject(t) ||
    ROUTINE_PARTS.some((p) => t.includes(p)) ||
    PROC_PID_DIR.test(t)
  );
}

function includesAny(s: string, parts: readonly string[]): boolean {
  return parts.some((p) => s.includes(p));
}

export function threatSeverity(e: ThreatEvent): Severity {
  const kind = text(e.type).toLowerCase();
  const path = text(e.target).toLowerCase();
  if (kind === "attack_chain" || kind === "offensive_prompt") return "critical";
  if (kind === "mprotect_wx") return "high";
  if (includesAny(path, ["id_rsa", "id_ed25519", "credentials", "shadow"])) return "critical";
  if (includesAny(path, [".env", "passwd", "secret", "token"]) || kind.includes("network")) return "high";
  if (isRoutineTarget(e.target)) return "low";
  if (RUNTIME_PROCESSES.has(text(e.skill_name).toLowerCase())) return "low";
  if (kind.includes("process")) return "medium";
  return "low";
}

export function threatTitle(e: ThreatEvent): string {
  const t = text(e.target).toLowerCase();
  const kind = text(e.type).toLowerCase();
  if (t.includes("id_rsa") || t.includes("id_ed25519")) return "SSH private key access attempt";
  if (t.includes("credentials")) return "Cloud credentials access attempt";
  if (t.includes(".env")) return "Environment secrets access attempt";
  if (t.includes("passwd")) return "System password file access attempt";
  if (t.includes("shadow")) return "Shadow password file access attempt";
  if (t.includes("token") || t.includes("secret")) return "Secret/token access attempt";
  if (kind.includes("network")) return "Outbound network connection flagged";
  if (kind.includes("process")) return "Suspicious process spawn detected";
  return "Suspicious file access detected";
}

export type KindIcon = "globe" | "terminal" | "file";

export function kindIcon(type: unknown): KindIcon {
  const k = text(type).toLowerCase();
  if (k.includes("network")) return "globe";
  if (k.includes("process")) return "terminal";
  return "file";
}

// The id as a key of the dismissed set; events without a usable id share none.
export function eventKey(e: ThreatEvent): string | null {
  return typeof e.id === "string" ? e.id : typeof e.id === "number" ? String(e.id) : null;
}

export interface ThreatLists<E> {
  active: E[];
  resolved: E[];
  lowCount: number;
}

export function threatLists<E extends ThreatEvent>(
  events: readonly E[],
  dismissed: ReadonlySet<string>,
  showLow: boolean,
): ThreatLists<E> {
  const active: E[] = [];
  const resolved: E[] = [];
  let lowCount = 0;
  for (const e of events) {
    if (e.allowed !== false) continue;
    if (threatSeverity(e) === "low") {
      lowCount++;
      if (!showLow) continue;
    }
    const key = eventKey(e);
    (key !== null && dismissed.has(key) ? resolved : active).push(e);
  }
  return { active, resolved, lowCount };
}

// The part of the target after its last "/", the whole target without one.
export function fileNameOf(target: unknown): string {
  const t = text(target);
  return t.slice(t.lastIndexOf("/") + 1);
}

export function processLabel(e: ThreatEvent): string {
  return text(e.skill_name) || "node";
}

export function typeLabel(e: ThreatEvent): string {
  return text(e.type) || "File Access";
}

const SEVERITY_SENTENCE: Record<Severity, string> = {
  critical: " This is a highly sensitive credential file.",
  high: " This file may contain secrets or credentials.",
  medium: " This operation was flagged by policy rules.",
  low: " This is a low-severity event that may be routine process behavior.",
};

export function analysisText(e: ThreatEvent): string {
  const verb = e.allowed === false ? "attempted to access" : "accessed";
  return `Process ${visible(processLabel(e))} ${verb} ${shownText(e.target)}.${SEVERITY_SENTENCE[threatSeverity(e)]}`;
}

// Text, tinted background and border of a severity badge.
export function severityClass(severity: string): string {
  switch (severity) {
    case "critical":
      return "border-red-200! bg-red-50! text-red-700!";
    case "high":
      return "border-orange-200! bg-orange-50! text-orange-700!";
    case "medium":
      return "border-amber-200! bg-amber-50! text-amber-700!";
    default:
      return "border-blue-200! bg-blue-50! text-blue-700!";
  }
}

// Adds a name to an ordered list without repeats.
export function addOnce(list: readonly string[], name: string): readonly string[] {
  return list.includes(name) ? list : [...list, name];
}
