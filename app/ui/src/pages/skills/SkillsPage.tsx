import { useMemo, useReducer, useState } from "react";
import {
  Ban,
  ChevronDown,
  ChevronRight,
  CircleCheck,
  Loader2,
  ScanSearch,
  ShieldCheck,
  TriangleAlert,
} from "lucide-react";
import { useUiStore } from "../../store";
import { cn } from "../../lib/cn";
import { visible } from "../../lib/threats";
import { RiskGauge } from "./RiskGauge";
import {
  BADGE_CLASS,
  baseName,
  capitalise,
  categoryChipClass,
  confidencePercent,
  findingsHeadline,
  INITIAL_SCAN_STATE,
  injectionSignals,
  issuesHeadline,
  LEVEL_TEXT,
  LEVEL_TINT,
  ruleBadgeColour,
  scanReducer,
  scanReport,
  SEVERITIES,
  SEVERITY_STYLE,
  severityOf,
  supplyDetails,
  text,
  type CategoryChip,
  type LocationReport,
  type PatternFinding,
  type ScanReport,
  type ScanState,
  type Severity,
  type VerdictInfo,
} from "./report";

function VerdictPill({ verdict }: { verdict: VerdictInfo }) {
  const Icon = verdict.verdict === "safe" ? ShieldCheck : verdict.verdict === "caution" ? TriangleAlert : Ban;
  return (
    <span className={cn("inline-flex shrink-0 items-center gap-1 rounded-full border px-2.5 py-0.5 text-xs font-bold uppercase", verdict.className)}>
      <Icon className="h-3.5 w-3.5" aria-hidden />
      {verdict.label}
    </span>
  );
}

function CategoryChips({ chips }: { chips: CategoryChip[] }) {
  if (chips.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-1.5">
      {chips.map((c) => (
        <span key={c.id} className={cn("rounded-md border px-2 py-0.5 text-xs font-medium", categoryChipClass(c.id, c.highest))}>
          {`${c.label}: ${c.count}`}
        </span>
      ))}
    </div>
  );
}

function FindingRow({ finding, severity }: { finding: PatternFinding; severity: Severity }) {
  const [open, setOpen] = useState(false);
  const ruleId = text(finding.rule_id);
  const file = text(finding.file);
  const line = text(finding.start_line);
  const matched = text(finding.matched_text);
  const pct = confidencePercent(finding);
  const bar = SEVERITY_STYLE[severity].bar;
  return (
    <div className="border-t first:border-t-0">
      <button type="button" className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-muted/50" onClick={() => setOpen((o) => !o)}>
        <span className={cn("shrink-0 rounded border px-1.5 py-0.5 font-mono text-[10px] font-semibold", BADGE_CLASS[ruleBadgeColour(ruleId)])}>{ruleId}</span>
        <span className="shrink-0 font-medium">{text(finding.pattern_name)}</span>
        <span className="min-w-0 flex-1 truncate text-muted-foreground">{text(finding.message)}</span>
        <span className="shrink-0 font-mono text-xs text-muted-foreground">{`${visible(baseName(file))}:${line}`}</span>
        <span className="flex shrink-0 items-center gap-1">
          <span className="h-1.5 w-12 overflow-hidden rounded-full bg-muted">
            <span className={cn("block h-full", bar)} style={{ width: `${pct}%` }} />
          </span>
          <span className="w-9 text-right font-mono text-xs">{`${pct}%`}</span>
        </span>
        {open ? <ChevronDown className="h-4 w-4 shrink-0" aria-hidden /> : <ChevronRight className="h-4 w-4 shrink-0" aria-hidden />}
      </button>
      {open && (
        <div className="space-y-2 px-3 pb-3 text-sm">
          <div className="font-mono text-xs text-muted-foreground">{`${visible(file)} line ${line}`}</div>
          {matched !== "" && (
            <div>
              <div className="text-xs font-semibold uppercase text-muted-foreground">Matched Text</div>
              <pre className="whitespace-pre-wrap break-all rounded bg-muted p-2 font-mono text-xs">{matched}</pre>
            </div>
          )}
          <div className="rounded border border-amber-200 bg-amber-50 p-2">
            <div className="text-xs font-semibold text-amber-800">Why this is dangerous</div>
            <div>{text(finding.explanation)}</div>
          </div>
          <div className="rounded border border-green-200 bg-green-50 p-2">
            <div className="text-xs font-semibold text-green-800">Remediation</div>
            <div>{text(finding.remediation)}</div>
          </div>
          <div>
            <div className="flex justify-between text-xs">
              <span className="font-semibold uppercase text-muted-foreground">Confidence</span>
              <span className="font-mono">{`${pct}%`}</span>
            </div>
            <div className="mt-1 h-1.5 w-full overflow-hidden rounded-full bg-muted">
              <div className={cn("h-full", bar)} style={{ width: `${pct}%` }} />
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function SeverityGroup({ severity, findings }: { severity: Severity; findings: PatternFinding[] }) {
  const style = SEVERITY_STYLE[severity];
  const [open, setOpen] = useState(style.openAtFirst);
  return (
    <div className="overflow-hidden rounded-md border">
      <button type="button" className={cn("flex w-full items-center gap-2 border-b px-3 py-1.5 text-xs font-bold", style.group)} onClick={() => setOpen((o) => !o)}>
        <TriangleAlert className="h-3.5 w-3.5" aria-hidden />
        <span>{style.heading}</span>
        <span className="rounded border border-current px-1.5 text-[10px] font-semibold">{findings.length}</span>
        <span className="flex-1" />
        {open ? <ChevronDown className="h-4 w-4" aria-hidden /> : <ChevronRight className="h-4 w-4" aria-hidden />}
      </button>
      {open && (
        <div>
          {findings.map((f, i) => (
            <FindingRow key={i} finding={f} severity={severityOf(f)} />
          ))}
        </div>
      )}
    </div>
  );
}

export function LocationCard({ location }: { location: LocationReport }) {
  const [open, setOpen] = useState(true);
  const l = location;
  return (
    <div className="rounded-lg border bg-card shadow-sm" data-location={l.path}>
      <button type="button" className="flex w-full items-center gap-4 p-4 text-left" onClick={() => setOpen((o) => !o)}>
        <RiskGauge score={l.score} size={72} />
        <div className="min-w-0 flex-1 space-y-1">
          <div className="flex items-center gap-2">
            <span className="font-semibold">{capitalise(l.agent)}</span>
            <span className="text-muted-foreground">/</span>
            <span>{l.kind}</span>
            <VerdictPill verdict={l.verdict} />
          </div>
          <div className="truncate font-mono text-xs text-muted-foreground">{visible(l.path)}</div>
          {l.issues > 0 ? (
            <div className="text-sm">{issuesHeadline(l.issues, l.chips.length)}</div>
          ) : (
            <div className="flex items-center gap-1 text-sm text-green-700">
              <CircleCheck className="h-4 w-4" aria-hidden />
              {`No issues found — ${l.filesScanned} files scanned`}
            </div>
          )}
        </div>
        <div className="shrink-0 text-right text-xs text-muted-foreground">
          <div>{`${l.filesScanned} files`}</div>
          <div>{`owner: ${l.owner}`}</div>
        </div>
        {open ? <ChevronDown className="h-4 w-4 shrink-0" aria-hidden /> : <ChevronRight className="h-4 w-4 shrink-0" aria-hidden />}
      </button>
      {open && l.issues > 0 && (
        <div className="space-y-3 border-t p-4">
          <CategoryChips chips={l.chips} />
          {SEVERITIES.filter((s) => l.groups[s].length > 0).map((s) => (
            <SeverityGroup key={s} severity={s} findings={l.groups[s]} />
          ))}
          {l.injections.length > 0 && (
            <div className="space-y-1">
              <div className="text-xs font-semibold uppercase text-muted-foreground">Injection Reports</div>
              {l.injections.map((r, i) => (
                <div key={i} className="rounded border px-3 py-2 text-sm">
                  <div>
                    <span className="font-mono">{visible(baseName(text(r.path)))}</span> <span className="text-red-600">prompt injection</span>
                  </div>
                  <div className="text-xs text-muted-foreground">{injectionSignals(r)}</div>
                </div>
              ))}
            </div>
          )}
          {l.supply.length > 0 && (
            <div className="space-y-1">
              <div className="text-xs font-semibold uppercase text-muted-foreground">Supply Chain Findings</div>
              {l.supply.map((r, i) => (
                <div key={i} className="rounded border px-3 py-2 text-sm">
                  <div>
                    <span className="font-mono">{visible(baseName(text(r.path)))}</span>{" "}
                    <span className="text-amber-600">{`supply-chain [${text(r.risk_level)}]`}</span>
                  </div>
                  <div className="text-xs text-muted-foreground">{supplyDetails(r)}</div>
                </div>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function Tile({ caption, children }: { caption: string; children: React.ReactNode }) {
  return (
    <div className="rounded-lg border bg-card p-4 shadow-sm">
      <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{caption}</div>
      {children}
    </div>
  );
}

export function ScanResultView({ report }: { report: ScanReport }) {
  const r = report;
  return (
    <div className="space-y-4">
      {r.findings.length > 0 && (
        <div className={cn("flex items-center gap-6 rounded-lg border p-4", LEVEL_TINT[r.level])} data-summary>
          <RiskGauge score={r.score} size={90} />
          <div className="min-w-0 flex-1 space-y-2">
            <div className="font-semibold">{findingsHeadline(r.findings.length, r.chips.length)}</div>
            <div className="flex flex-wrap gap-3 text-xs font-bold">
              {SEVERITIES.filter((s) => r.counts[s] > 0).map((s) => (
                <span key={s} className={SEVERITY_STYLE[s].text}>{`${r.counts[s]} ${SEVERITY_STYLE[s].heading}`}</span>
              ))}
            </div>
            <CategoryChips chips={r.chips} />
          </div>
          <VerdictPill verdict={r.verdict} />
        </div>
      )}
      <div className="grid grid-cols-4 gap-4">
        <Tile caption="Surfaces">
          <div className="text-2xl font-bold">{r.rootsFound}</div>
          <div className="truncate text-xs text-muted-foreground">{r.agents}</div>
        </Tile>
        <Tile caption="Files Scanned">
          <div className="text-2xl font-bold">{r.filesScanned}</div>
        </Tile>
        <Tile caption="Total Findings">
          <div className={cn("text-2xl font-bold", r.findings.length > 0 ? LEVEL_TEXT[r.level] : "text-emerald-600")}>{r.findings.length}</div>
        </Tile>
        <Tile caption="Risk Score">
          <div className={cn("text-2xl font-bold", LEVEL_TEXT[r.level])}>{`${r.score}/100`}</div>
        </Tile>
      </div>
      {r.locations.length === 0 ? (
        <div className="rounded-lg border border-dashed p-8 text-center text-muted-foreground">No AI agent skill surfaces found on this host.</div>
      ) : (
        <div className="space-y-3">
          <h2 className="text-lg font-semibold">Security Report by Skill</h2>
          {r.locations.map((l, i) => (
            <LocationCard key={i} location={l} />
          ))}
        </div>
      )}
    </div>
  );
}

// The page as drawn from its state; `report` is the computed form of `state.result`.
export function SkillsView({ state, report, onScan }: { state: ScanState; report: ScanReport | null; onScan: () => void }) {
  return (
    <div className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="flex items-center gap-2 text-2xl font-bold">
            <ScanSearch className="h-6 w-6 text-primary" aria-hidden />
            Agent Skills Audit
          </h1>
          <p className="mt-1 text-sm text-muted-foreground">
            Discover every installed AI agent's skills, plugins, rules and MCP configs, and scan them for prompt injection &amp; supply-chain risk.
          </p>
        </div>
        <button
          type="button"
          className="inline-flex shrink-0 items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground disabled:opacity-60"
          disabled={state.scanning}
          onClick={onScan}
        >
          {state.scanning ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <ScanSearch className="h-4 w-4" aria-hidden />}
          {state.scanning ? "Scanning..." : "Scan All Agent Skills"}
        </button>
      </div>
      {state.error !== null && (
        <div className="rounded-md border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-700" role="alert">
          {state.error}
        </div>
      )}
      {report !== null ? (
        <ScanResultView report={report} />
      ) : state.scanning ? (
        <div className="flex flex-col items-center gap-3 rounded-lg border p-12 text-center">
          <Loader2 className="h-10 w-10 animate-spin text-primary" aria-hidden />
          <div className="font-medium">Scanning agent skill surfaces...</div>
          <div className="text-sm text-muted-foreground">Enumerating skills, plugins, MCP configs and running Brackenscope patterns</div>
        </div>
      ) : (
        <div className="rounded-lg border border-dashed p-12 text-center">
          <div className="font-medium">Scan agent skills to detect security vulnerabilities before they run</div>
          <div className="mt-1 text-sm text-muted-foreground">Covers Claude, Cursor, Windsurf, Gemini, Continue, Codex, Aider — across all users.</div>
        </div>
      )}
    </div>
  );
}

export function SkillsPage() {
  const scanSkillsAuto = useUiStore((s) => s.scanSkillsAuto);
  const [state, dispatch] = useReducer(scanReducer, INITIAL_SCAN_STATE);
  // Score, level, counts and chips once per result, not on every redraw.
  const report = useMemo(() => (state.result === null ? null : scanReport(state.result)), [state.result]);
  const scan = async () => {
    dispatch({ type: "start" });
    try {
      const result = await scanSkillsAuto();
      dispatch({ type: "done", result });
    } catch (e) {
      dispatch({ type: "failed", error: e });
    }
  };
  return <SkillsView state={state} report={report} onScan={() => void scan()} />;
}
