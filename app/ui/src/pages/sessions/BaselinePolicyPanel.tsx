import { useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, CircleX, Eye, FileText, Globe, Lock, ShieldAlert, ShieldCheck, ShieldOff, Terminal } from "lucide-react";
import { cn } from "../../lib/cn";
import { visible } from "../../lib/threats";
import {
  classViolations,
  policyActionStyle,
  policyRules,
  scopedPatterns,
  tallyViolations,
  textOf,
  timeOfDay,
  titleCaseWords,
  type ActionColor,
  type BaselineViolation,
  type SessionPolicy,
} from "./detailRules";

export const ACCENT = "#01696F";

const ACTION_CLASSES: Record<ActionColor, string> = {
  green: "bg-green-100 text-green-800",
  amber: "bg-amber-100 text-amber-800",
  red: "bg-red-100 text-red-800",
  blue: "bg-blue-100 text-blue-800",
  grey: "bg-gray-100 text-gray-700",
};

export function activityClassIcon(cls: unknown): ReactNode {
  const c = "h-4 w-4 text-muted-foreground";
  switch (cls) {
    case "file_read":
    case "file_write":
      return <FileText className={c} />;
    case "file_delete":
      return <CircleX className={c} />;
    case "process_exec":
    case "process_fork":
      return <Terminal className={c} />;
    case "network_connect":
    case "network_send":
    case "dns_query":
      return <Globe className={c} />;
    case "credential_access":
      return <Lock className={c} />;
    case "privilege_escalation":
      return <ShieldAlert className={c} />;
    default:
      return <Eye className={c} />;
  }
}

export interface BaselinePolicyPanelProps {
  policy: SessionPolicy | null;
  violations: readonly BaselineViolation[];
}

export function BaselinePolicyPanel({ policy, violations }: BaselinePolicyPanelProps) {
  const [open, setOpen] = useState(false);
  if (!policy) {
    return (
      <div className="flex items-center gap-2 rounded-lg border bg-card p-4 text-sm text-muted-foreground shadow-sm" data-testid="policy-panel">
        <ShieldOff className="h-4 w-4" />
        No baseline policy assigned
      </div>
    );
  }
  const rules = policyRules(policy);
  const { blocked, warned } = tallyViolations(violations);
  return (
    <div className="rounded-lg border bg-card shadow-sm" data-testid="policy-panel">
      <button type="button" className="flex w-full items-center gap-3 p-4 text-left" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        <ShieldCheck className="h-5 w-5 shrink-0" style={{ color: ACCENT }} />
        <div className="min-w-0 flex-1">
          <div className="font-semibold" data-testid="profile-label">{textOf(policy.profile_label)}</div>
          <div className="text-xs text-muted-foreground">{textOf(policy.profile_description)}</div>
        </div>
        {blocked > 0 && <span className="text-xs font-semibold text-red-600">{blocked} blocked</span>}
        {warned > 0 && <span className="text-xs font-semibold text-amber-600">{warned} warned</span>}
        <span className="text-xs text-gray-500">{rules.length} rules</span>
        {open ? <ChevronDown className="h-4 w-4 text-muted-foreground" /> : <ChevronRight className="h-4 w-4 text-muted-foreground" />}
      </button>
      {open && (
        <div className="border-t px-4 py-3">
          <ul className="flex flex-col gap-2 text-sm">
            {rules.map((rule, i) => {
              const style = policyActionStyle(rule.action);
              const patterns = scopedPatterns(rule.action);
              const cv = classViolations(violations, rule.class);
              return (
                <li key={i} className="flex items-center gap-2" data-rule={textOf(rule.class)}>
                  {activityClassIcon(rule.class)}
                  <span className="w-44 shrink-0 font-medium">{titleCaseWords(rule.class)}</span>
                  <span className={cn("rounded-md px-2 py-0.5 text-xs font-semibold", ACTION_CLASSES[style.color])}>{style.label}</span>
                  <span className="min-w-0 flex-1 truncate text-muted-foreground">{textOf(rule.description)}</span>
                  {patterns && (
                    <span className="text-xs text-blue-700" title={patterns.join(", ")}>
                      {patterns.length} patterns
                    </span>
                  )}
                  {cv.count > 0 && (
                    <span className={cn("rounded-full px-2 py-0.5 text-xs font-semibold", cv.blocked ? "bg-red-100 text-red-700" : "bg-amber-100 text-amber-700")}>
                      {cv.count}
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
          {violations.length > 0 && (
            <div className="mt-4">
              <h4 className="mb-2 text-xs font-semibold uppercase text-muted-foreground">Recent Violations</h4>
              <ul className="flex max-h-[200px] flex-col gap-1 overflow-y-auto text-xs">
                {violations.slice(0, 20).map((v, i) => {
                  const isBlocked = v.action_taken === "blocked";
                  return (
                    <li key={i} className={cn("flex items-center gap-2 rounded-md px-2 py-1", isBlocked ? "bg-red-50" : "bg-amber-50")}>
                      <span className={cn("rounded px-1.5 py-0.5 font-semibold", isBlocked ? "bg-red-100 text-red-700" : "bg-amber-100 text-amber-700")}>
                        {textOf(v.action_taken).toUpperCase()}
                      </span>
                      <span className="font-medium">{titleCaseWords(v.activity_class)}</span>
                      <span className="min-w-0 flex-1 truncate font-mono">{visible(textOf(v.target))}</span>
                      <span className="tabular-nums text-muted-foreground">{timeOfDay(v.timestamp)}</span>
                    </li>
                  );
                })}
              </ul>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
