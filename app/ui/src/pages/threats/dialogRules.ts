// What the threat dialog derives from an alert record. Pure.
import type { ThreatAlert } from "./alerts";

export function confidenceColour(confidence: number): "red" | "orange" | "yellow" {
  if (confidence >= 90) return "red";
  if (confidence >= 70) return "orange";
  return "yellow";
}

// The bar's filled width in per cent, kept within the bar.
export function confidenceWidth(confidence: number): number {
  return Number.isFinite(confidence) ? Math.min(100, Math.max(0, confidence)) : 0;
}

function set(v: string | undefined): boolean {
  return v !== undefined && v !== "";
}

function nonEmpty(v: readonly string[] | undefined): boolean {
  return Array.isArray(v) && v.length > 0;
}

export function hasSignals(t: ThreatAlert): boolean {
  return (
    set(t.processPath) ||
    (t.pid !== undefined && t.pid !== 0) ||
    set(t.parentProcess) ||
    set(t.cmdline) ||
    set(t.networkDest) ||
    nonEmpty(t.filesPaths) ||
    nonEmpty(t.detectionTags)
  );
}

// The count on the closed "Deep Analysis" header; pid and parent process are not counted.
export function signalCount(t: ThreatAlert): number {
  return [set(t.processPath), set(t.cmdline), nonEmpty(t.filesPaths), set(t.networkDest), nonEmpty(t.detectionTags)].filter(Boolean)
    .length;
}

export function showsSkill(t: ThreatAlert): boolean {
  const s = t.skillName;
  return set(s) && s !== t.source && s !== "unknown-skill" && s !== "unknown";
}

export function stepIcon(action: string): "file" | "globe" | "chip" {
  const a = action.toLowerCase();
  if (a.includes("read") || a.includes("file")) return "file";
  if (a.includes("connect") || a.includes("dns") || a.includes("network")) return "globe";
  return "chip";
}

export function dialogSeverityClass(severity: string): string {
  switch (severity) {
    case "critical":
      return "border-red-200! bg-red-100! text-red-700!";
    case "high":
      return "border-orange-200! bg-orange-100! text-orange-700!";
    case "medium":
      return "border-yellow-200! bg-yellow-100! text-yellow-800!";
    default:
      return "border-blue-200! bg-blue-100! text-blue-700!";
  }
}
