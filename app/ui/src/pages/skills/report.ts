// The skill-scan report: score, level, verdict, severity groups and category summary, computed from the
// pattern findings of the scan (the daemon's own risk values are not used).

export type Severity = "critical" | "high" | "medium" | "low";
export const SEVERITIES: readonly Severity[] = ["critical", "high", "medium", "low"];

export interface PatternFinding {
  rule_id?: unknown;
  pattern_name?: unknown;
  category?: unknown;
  severity?: unknown;
  confidence?: unknown;
  message?: unknown;
  file?: unknown;
  start_line?: unknown;
  matched_text?: unknown;
  explanation?: unknown;
  remediation?: unknown;
}

export interface InjectionReport {
  path?: unknown;
  findings?: unknown;
}

export interface SupplyReport {
  path?: unknown;
  risk_level?: unknown;
  findings?: unknown;
}

export interface SkillRootResult {
  agent?: unknown;
  kind?: unknown;
  path?: unknown;
  owner?: unknown;
  files_scanned?: unknown;
  pattern_findings?: unknown;
  injection_reports?: unknown;
  supply_findings?: unknown;
}

export interface SkillScanAutoResult {
  roots_found?: unknown;
  files_scanned?: unknown;
  results?: unknown;
  overall_risk?: unknown;
}

// --- reading the scan's loosely typed JSON -----------------------------------------------------------

export function text(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === null || v === undefined) return "";
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

export function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

function record<T extends object>(v: unknown): T {
  return (v !== null && typeof v === "object" && !Array.isArray(v) ? v : {}) as T;
}

// The lower-cased severity text of a finding; a finding without one counts as low.
export function severityText(f: PatternFinding): string {
  return typeof f.severity === "string" && f.severity !== "" ? f.severity.toLowerCase() : "low";
}

// The group a finding falls into: one of the four; any other severity text is grouped (and weighed) as low.
export function severityOf(f: PatternFinding): Severity {
  const s = severityText(f);
  return (SEVERITIES as readonly string[]).includes(s) ? (s as Severity) : "low";
}

// Higher is more severe; an unknown severity ranks below low.
export function severityRank(s: string): number {
  const i = (SEVERITIES as readonly string[]).indexOf(s);
  return i < 0 ? -1 : SEVERITIES.length - 1 - i;
}

export const SEVERITY_WEIGHT: Record<Severity, number> = { critical: 15, high: 7, medium: 3, low: 1 };

// A confidence as a number from 0 to 1 (anything that is not a number counts as 0).
export function confidenceOf(f: PatternFinding): number {
  const c = f.confidence;
  if (typeof c !== "number" || !Number.isFinite(c)) return 0;
  return Math.min(1, Math.max(0, c));
}

export function confidencePercent(f: PatternFinding): number {
  return Math.round(confidenceOf(f) * 100);
}

// Sum of weight × confidence, rounded half up, capped at 100. The sum is kept in integer millionths of the
// confidences so that a decimal half (two findings at 0.35: 7 × 0.35 + 3 × 0.35 = 3.5) rounds up even where
// the float sum falls just short of it.
export function skillRiskScore(findings: readonly PatternFinding[]): number {
  if (findings.length === 0) return 0;
  let millionths = 0;
  for (const f of findings) millionths += SEVERITY_WEIGHT[severityOf(f)] * Math.round(confidenceOf(f) * 1_000_000);
  const score = Math.floor((millionths + 500_000) / 1_000_000);
  return Math.min(100, score);
}

export type RiskLevel = "clean" | "low" | "medium" | "high" | "critical";

export function scoreLevel(score: number): RiskLevel {
  if (score <= 0) return "clean";
  if (score <= 20) return "low";
  if (score <= 50) return "medium";
  if (score <= 80) return "high";
  return "critical";
}

export const LEVEL_LABEL: Record<RiskLevel, string> = {
  clean: "Clean",
  low: "Low",
  medium: "Medium",
  high: "High",
  critical: "Critical",
};

// Text colour of each level (emerald, sky blue, amber, orange, red).
export const LEVEL_TEXT: Record<RiskLevel, string> = {
  clean: "text-emerald-600",
  low: "text-sky-600",
  medium: "text-amber-600",
  high: "text-orange-600",
  critical: "text-red-600",
};

// Tint of the summary banner.
export const LEVEL_TINT: Record<RiskLevel, string> = {
  clean: "border-emerald-200 bg-emerald-50",
  low: "border-sky-200 bg-sky-50",
  medium: "border-amber-200 bg-amber-50",
  high: "border-orange-200 bg-orange-50",
  critical: "border-red-200 bg-red-50",
};

export type Verdict = "safe" | "caution" | "block";
export interface VerdictInfo {
  verdict: Verdict;
  label: string;
  className: string;
}

export function installVerdict(score: number): VerdictInfo {
  if (score <= 20) return { verdict: "safe", label: "SAFE", className: "bg-emerald-100 text-emerald-800 border-emerald-300" };
  if (score <= 50) return { verdict: "caution", label: "CAUTION", className: "bg-amber-100 text-amber-800 border-amber-300" };
  return { verdict: "block", label: "DO NOT INSTALL", className: "bg-red-100 text-red-800 border-red-300" };
}

export function gaugeColor(score: number): string {
  if (score <= 20) return "#10b981";
  if (score <= 50) return "#f59e0b";
  if (score <= 80) return "#ef4444";
  return "#991b1b";
}

export interface SeverityStyle {
  heading: string;
  openAtFirst: boolean;
  group: string; // heading bar and chip colours
  text: string;
  bar: string;
}

export const SEVERITY_STYLE: Record<Severity, SeverityStyle> = {
  critical: { heading: "CRITICAL", openAtFirst: true, group: "border-red-200 bg-red-50 text-red-700", text: "text-red-600", bar: "bg-red-500" },
  high: { heading: "HIGH", openAtFirst: true, group: "border-orange-200 bg-orange-50 text-orange-700", text: "text-orange-600", bar: "bg-orange-500" },
  medium: { heading: "MEDIUM", openAtFirst: false, group: "border-amber-200 bg-amber-50 text-amber-700", text: "text-amber-600", bar: "bg-amber-500" },
  low: { heading: "LOW", openAtFirst: false, group: "border-green-200 bg-green-50 text-green-700", text: "text-green-600", bar: "bg-sky-500" },
};

const CATEGORIES: Record<string, { label: string; chip: string }> = {
  prompt_injection: { label: "Prompt Injection", chip: "border-purple-200 bg-purple-50 text-purple-700" },
  data_exfiltration: { label: "Data Exfiltration", chip: "border-red-200 bg-red-50 text-red-700" },
  privilege_escalation: { label: "Privilege Escalation", chip: "border-amber-200 bg-amber-50 text-amber-700" },
  code_execution: { label: "Code Execution", chip: "border-orange-200 bg-orange-50 text-orange-700" },
  credential_theft: { label: "Credential Theft", chip: "border-rose-200 bg-rose-50 text-rose-700" },
  supply_chain: { label: "Supply Chain", chip: "border-blue-200 bg-blue-50 text-blue-700" },
  sandbox_escape: { label: "Sandbox Escape", chip: "border-indigo-200 bg-indigo-50 text-indigo-700" },
  information_disclosure: { label: "Info Disclosure", chip: "border-cyan-200 bg-cyan-50 text-cyan-700" },
};
const OTHER_CATEGORY_CHIP = "border-gray-200 bg-gray-50 text-gray-700";

export function categoryLabel(id: string): string {
  return Object.hasOwn(CATEGORIES, id) ? CATEGORIES[id].label : id.replaceAll("_", " ");
}

// A chip takes the colour of its highest severity; the category's own colour only when that is none of the four.
export function categoryChipClass(id: string, highest: string): string {
  if ((SEVERITIES as readonly string[]).includes(highest)) return SEVERITY_STYLE[highest as Severity].group;
  return Object.hasOwn(CATEGORIES, id) ? CATEGORIES[id].chip : OTHER_CATEGORY_CHIP;
}

export type BadgeColour = "purple" | "red" | "orange" | "blue" | "rose" | "cyan" | "grey";
const RULE_PREFIXES: ReadonlyArray<[string, BadgeColour]> = [
  ["P", "purple"],
  ["E", "red"],
  ["AST", "orange"],
  ["S", "blue"],
  ["C", "rose"],
  ["I", "cyan"],
];

export function ruleBadgeColour(ruleId: string): BadgeColour {
  for (const [prefix, colour] of RULE_PREFIXES) if (ruleId.startsWith(prefix)) return colour;
  return "grey";
}

export const BADGE_CLASS: Record<BadgeColour, string> = {
  purple: "border-purple-300 text-purple-700",
  red: "border-red-300 text-red-700",
  orange: "border-orange-300 text-orange-700",
  blue: "border-blue-300 text-blue-700",
  rose: "border-rose-300 text-rose-700",
  cyan: "border-cyan-300 text-cyan-700",
  grey: "border-gray-300 text-gray-600",
};

export interface CategoryChip {
  id: string;
  label: string;
  count: number;
  highest: string; // lower-cased severity text
}

// Per category: count and highest severity (the first finding's, replaced only by a strictly more severe one);
// chips most severe first, equal ones in order of first appearance.
export function categorySummary(findings: readonly PatternFinding[]): CategoryChip[] {
  const byId = new Map<string, CategoryChip>();
  for (const f of findings) {
    const id = text(f.category);
    const sev = severityText(f);
    const chip = byId.get(id);
    if (!chip) byId.set(id, { id, label: categoryLabel(id), count: 1, highest: sev });
    else {
      chip.count += 1;
      if (severityRank(sev) > severityRank(chip.highest)) chip.highest = sev;
    }
  }
  // Array.prototype.sort is stable: equal ranks keep first-appearance order.
  return [...byId.values()].sort((a, b) => severityRank(b.highest) - severityRank(a.highest));
}

export function severityCounts(findings: readonly PatternFinding[]): Record<Severity, number> {
  const counts: Record<Severity, number> = { critical: 0, high: 0, medium: 0, low: 0 };
  for (const f of findings) counts[severityOf(f)] += 1;
  return counts;
}

export function groupBySeverity(findings: readonly PatternFinding[]): Record<Severity, PatternFinding[]> {
  const groups: Record<Severity, PatternFinding[]> = { critical: [], high: [], medium: [], low: [] };
  for (const f of findings) groups[severityOf(f)].push(f);
  return groups;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function findingsHeadline(findings: number, categories: number): string {
  return `${plural(findings, "finding", "findings")} across ${plural(categories, "category", "categories")}`;
}

export function issuesHeadline(issues: number, categories: number): string {
  return `${plural(issues, "issue", "issues")} across ${plural(categories, "category", "categories")}`;
}

// The last part of a path.
export function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function capitalise(s: string): string {
  return s.length === 0 ? s : s[0].toUpperCase() + s.slice(1);
}

export function injectionSignals(r: InjectionReport): string {
  const signals: string[] = [];
  for (const f of list<{ signals?: unknown }>(r.findings))
    for (const s of list<unknown>(record<{ signals?: unknown }>(f).signals)) signals.push(text(s));
  return signals.length ? signals.join("; ") : "flagged";
}

export function supplyDetails(r: SupplyReport): string {
  const parts = list<unknown>(r.findings).map((f) => {
    const rec = record<{ kind?: unknown; detail?: unknown }>(f);
    return `${text(rec.kind)}: ${text(rec.detail)}`;
  });
  return parts.length ? parts.join("; ") : "flagged";
}

// Everything a location card shows, computed once per location.
export interface LocationReport {
  root: SkillRootResult;
  agent: string;
  kind: string;
  path: string;
  owner: string;
  filesScanned: number;
  findings: PatternFinding[];
  injections: InjectionReport[];
  supply: SupplyReport[];
  score: number;
  level: RiskLevel;
  verdict: VerdictInfo;
  chips: CategoryChip[];
  groups: Record<Severity, PatternFinding[]>;
  issues: number;
}

export function locationReport(rootValue: unknown): LocationReport {
  const root = record<SkillRootResult>(rootValue);
  const findings = list<unknown>(root.pattern_findings).map((f) => record<PatternFinding>(f));
  const injections = list<unknown>(root.injection_reports).map((r) => record<InjectionReport>(r));
  const supply = list<unknown>(root.supply_findings).map((r) => record<SupplyReport>(r));
  const score = skillRiskScore(findings);
  return {
    root,
    agent: text(root.agent),
    kind: text(root.kind),
    path: text(root.path),
    owner: text(root.owner),
    filesScanned: count(root.files_scanned),
    findings,
    injections,
    supply,
    score,
    level: scoreLevel(score),
    verdict: installVerdict(score),
    chips: categorySummary(findings),
    groups: groupBySeverity(findings),
    issues: findings.length + injections.length + supply.length,
  };
}

// The page-wide figures of one scan result, computed once per result.
export interface ScanReport {
  rootsFound: number;
  filesScanned: number;
  agents: string; // distinct agent names in order of first appearance, or "--"
  locations: LocationReport[];
  findings: PatternFinding[];
  score: number;
  level: RiskLevel;
  verdict: VerdictInfo;
  chips: CategoryChip[];
  counts: Record<Severity, number>;
}

export function scanReport(resultValue: unknown): ScanReport {
  const result = record<SkillScanAutoResult>(resultValue);
  const locations = list<unknown>(result.results).map(locationReport);
  const findings = locations.flatMap((l) => l.findings);
  const agents = [...new Set(locations.map((l) => l.agent))];
  const score = skillRiskScore(findings);
  return {
    rootsFound: count(result.roots_found),
    filesScanned: count(result.files_scanned),
    agents: agents.length ? agents.join(", ") : "--",
    locations,
    findings,
    score,
    level: scoreLevel(score),
    verdict: installVerdict(score),
    chips: categorySummary(findings),
    counts: severityCounts(findings),
  };
}

// The gauge's geometry for a box of width s: an upper half circle from (5, s/2 + 5) to (s − 5, s/2 + 5).
export interface GaugeGeometry {
  width: number;
  height: number;
  radius: number;
  arch: string; // SVG path of the whole arch
  length: number; // arch length
  filled: number; // length of the coloured part
  scoreAt: [number, number];
  outOfAt: [number, number];
}

export function gaugeGeometry(s: number, score: number): GaugeGeometry {
  const radius = (s - 10) / 2;
  const y = s / 2 + 5;
  const length = Math.PI * radius;
  const fraction = Math.min(100, Math.max(0, score)) / 100;
  return {
    width: s,
    height: s / 2 + 10,
    radius,
    arch: `M 5 ${y} A ${radius} ${radius} 0 0 1 ${s - 5} ${y}`,
    length,
    filled: length * fraction,
    scoreAt: [s / 2, s / 2],
    outOfAt: [s / 2, s / 2 + 10],
  };
}

// The failure text of a scan: its own message, else "Scan failed".
export function scanErrorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" && (e as { message: string }).message)
    return (e as { message: string }).message;
  return "Scan failed";
}

export interface ScanState {
  scanning: boolean;
  result: unknown | null;
  error: string | null;
}

export const INITIAL_SCAN_STATE: ScanState = { scanning: false, result: null, error: null };

export type ScanAction = { type: "start" } | { type: "done"; result: unknown } | { type: "failed"; error: unknown };

// Scan lifecycle: a failure keeps the earlier result under the error banner.
export function scanReducer(state: ScanState, action: ScanAction): ScanState {
  switch (action.type) {
    case "start":
      return { ...state, scanning: true, error: null };
    case "done":
      return { ...state, scanning: false, result: action.result };
    case "failed":
      return { ...state, scanning: false, error: scanErrorText(action.error) };
  }
}
