import { useEffect, useRef, useState } from "react";
import {
  ChevronDown,
  ChevronUp,
  Clock,
  Cpu,
  FileWarning,
  Fingerprint,
  Folder,
  Globe,
  Loader2,
  Network,
  Search,
  Shield,
  ShieldAlert,
  Terminal,
  TriangleAlert,
  X,
} from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { cn } from "../../lib/cn";
import type { ThreatAlert, ThreatAlertStep } from "./alerts";
import {
  confidenceColour,
  confidenceWidth,
  dialogSeverityClass,
  hasSignals,
  showsSkill,
  signalCount,
  stepIcon,
} from "./dialogRules";
import { investigateThreat, type Investigation } from "./investigate";

const FADE_MS = 300;

export interface ThreatDetailDialogProps {
  isOpen: boolean;
  threat: ThreatAlert | null;
  onClose: () => void;
  onInvestigate: () => void;
  onBlockOnce: () => void;
  onAllow: () => void;
}

const BAR: Record<ReturnType<typeof confidenceColour>, string> = {
  red: "bg-red-500",
  orange: "bg-orange-500",
  yellow: "bg-yellow-400",
};

function StepIcon({ action }: { action: string }) {
  const cls = "h-4 w-4";
  switch (stepIcon(action)) {
    case "file":
      return <FileWarning className={cls} />;
    case "globe":
      return <Globe className={cls} />;
    default:
      return <Cpu className={cls} />;
  }
}

function Timeline({ steps }: { steps: readonly ThreatAlertStep[] }) {
  return (
    <ol className="relative ml-3 border-l-2 border-amber-200">
      {steps.map((s, i) => {
        const blocked = s.status === "blocked";
        return (
          <li key={i} className="relative pb-3 pl-6 last:pb-0">
            <span
              className={cn(
                "absolute -left-[13px] top-1.5 flex h-6 w-6 items-center justify-center rounded-full border-2 bg-card",
                blocked ? "border-amber-400 text-amber-600" : "border-gray-300 text-gray-500",
              )}
            >
              <StepIcon action={s.action} />
            </span>
            <div
              className={cn(
                "flex min-w-0 items-center gap-3 rounded-md px-3 py-2 text-sm",
                blocked ? "border border-amber-200 bg-amber-50/60" : "bg-muted",
              )}
            >
              <span className="shrink-0 font-mono text-xs text-muted-foreground">{s.time}</span>
              <span className="shrink-0 font-medium">{s.action}</span>
              <code className="ml-auto min-w-0 truncate rounded bg-gray-100 px-1.5 py-0.5 font-mono text-xs" title={s.target}>
                {s.target}
              </code>
              {blocked && <Badge className="shrink-0! border-amber-300! bg-amber-100! text-amber-800!">BLOCKED</Badge>}
            </div>
          </li>
        );
      })}
    </ol>
  );
}

export interface DeepAnalysisProps {
  threat: ThreatAlert;
  investigating: boolean;
  analysis: string | null;
  investigateError: string | null;
}

// The open "Deep Analysis" section: the investigation box, then the record's signals.
export function DeepAnalysisBody({ threat, investigating, analysis, investigateError }: DeepAnalysisProps) {
  const showBox = investigating || analysis || investigateError;
  return (
    <div className="flex flex-col gap-3 border-t px-4 py-3 text-sm">
      {showBox && (
        <div
          className={cn(
            "rounded-md p-3",
            investigating ? "bg-blue-50" : investigateError ? "bg-red-50 text-red-700" : "bg-blue-50",
          )}
        >
          {investigating ? (
            <span className="flex items-center gap-2">
              <Loader2 className="h-4 w-4 animate-spin" />
              Analyzing with Claude...
            </span>
          ) : investigateError ? (
            <span className="[overflow-wrap:anywhere]">{investigateError}</span>
          ) : (
            <>
              <div className="text-xs font-semibold">Claude Investigation</div>
              <p className="mt-1 whitespace-pre-wrap [overflow-wrap:anywhere]">{analysis}</p>
            </>
          )}
        </div>
      )}
      {(threat.processPath || threat.parentProcess) && (
        <div>
          <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold">
            <Terminal className="h-3.5 w-3.5" />
            Process
          </div>
          <div className="flex flex-col gap-0.5 font-mono text-xs [overflow-wrap:anywhere]">
            {threat.processPath && <div>{`path ${threat.processPath}`}</div>}
            {threat.parentProcess && <div>{`parent ${threat.parentProcess}`}</div>}
            {threat.cmdline && <div>{`$ ${threat.cmdline}`}</div>}
          </div>
        </div>
      )}
      {Array.isArray(threat.filesPaths) && threat.filesPaths.length > 0 && (
        <div>
          <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold">
            <Folder className="h-3.5 w-3.5" />
            Files Accessed
          </div>
          {threat.filesPaths.map((f, i) => (
            <div key={i} className="font-mono text-xs text-red-600 [overflow-wrap:anywhere]">
              {f}
            </div>
          ))}
        </div>
      )}
      {threat.networkDest && (
        <div>
          <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold">
            <Network className="h-3.5 w-3.5" />
            Network Destination
          </div>
          <div className="font-mono text-xs text-orange-600 [overflow-wrap:anywhere]">{threat.networkDest}</div>
        </div>
      )}
      {Array.isArray(threat.detectionTags) && threat.detectionTags.length > 0 && (
        <div>
          <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold">
            <Fingerprint className="h-3.5 w-3.5" />
            Detection Signals
          </div>
          <div className="flex flex-wrap gap-1">
            {threat.detectionTags.map((t, i) => (
              <Badge key={i} variant="outline">
                {t}
              </Badge>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function Rule() {
  return <span className="h-8 w-px shrink-0 bg-border" />;
}

// The dialog without the store: `idToken` is the signed-in user's, when the user record has one.
export function ThreatDialogCore({
  isOpen,
  threat,
  onClose,
  onInvestigate,
  onBlockOnce,
  onAllow,
  idToken,
}: ThreatDetailDialogProps & { idToken: string | null }) {
  const [mounted, setMounted] = useState(isOpen);
  const [shown, setShown] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [investigating, setInvestigating] = useState(false);
  const [analysis, setAnalysis] = useState<string | null>(null);
  const [investigateError, setInvestigateError] = useState<string | null>(null);

  const removal = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef(threat);
  const previous = useRef(threat);
  const onInvestigateRef = useRef(onInvestigate);
  current.current = threat;
  onInvestigateRef.current = onInvestigate;

  useEffect(() => {
    if (removal.current !== null) {
      clearTimeout(removal.current);
      removal.current = null;
    }
    if (isOpen) {
      setMounted(true);
      setExpanded(false);
      setAnalysis(null);
      setInvestigateError(null);
      const frame = requestAnimationFrame(() => setShown(true));
      return () => cancelAnimationFrame(frame);
    }
    setShown(false);
    removal.current = setTimeout(() => {
      removal.current = null;
      setMounted(false);
    }, FADE_MS);
  }, [isOpen]);

  // A new record while the dialog is open starts collapsed, without the last record's result.
  useEffect(() => {
    if (previous.current === threat) return;
    previous.current = threat;
    setExpanded(false);
    setAnalysis(null);
    setInvestigateError(null);
  }, [threat]);

  useEffect(
    () => () => {
      if (removal.current !== null) clearTimeout(removal.current);
    },
    [],
  );

  const investigate = async () => {
    if (!threat || investigating) return;
    const record = threat;
    setInvestigating(true);
    setInvestigateError(null);
    setExpanded(true);
    let result: Investigation;
    try {
      result = await investigateThreat(record, idToken);
    } catch {
      result = { error: "Investigation failed" };
    }
    // A result belongs to the record it was asked for; it is not shown under another one.
    if (current.current === record) {
      if ("error" in result) setInvestigateError(result.error);
      else setAnalysis(result.analysis);
    }
    setInvestigating(false);
    onInvestigateRef.current();
  };

  if (!mounted || !threat) return null;

  const signals = hasSignals(threat);
  const count = signalCount(threat);
  const colour = confidenceColour(threat.confidence);
  const steps = Array.isArray(threat.timeline) ? threat.timeline : [];
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-4" role="dialog" aria-modal="true" aria-label="Threat Blocked">
      <div
        className={cn("absolute inset-0 bg-black/40 backdrop-blur-sm transition-opacity duration-300", shown ? "opacity-100" : "opacity-0")}
        onClick={onClose}
      />
      <div
        className={cn(
          "relative flex max-h-[90vh] w-full max-w-2xl flex-col overflow-y-auto rounded-xl border bg-card shadow-2xl transition-all duration-300",
          shown ? "scale-100 opacity-100" : "scale-95 opacity-0",
          threat.severity === "critical" && "border-amber-400",
        )}
      >
        <div className="flex items-start gap-3 border-b p-5">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-amber-100 text-amber-600">
            <ShieldAlert className="h-5 w-5" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <h2 className="text-lg font-semibold">Threat Blocked</h2>
              <Badge className={dialogSeverityClass(threat.severity)}>{String(threat.severity ?? "").toUpperCase()}</Badge>
            </div>
            <p className="mt-0.5 text-sm text-muted-foreground [overflow-wrap:anywhere]">{threat.title}</p>
          </div>
          <button type="button" onClick={onClose} aria-label="Close" className="rounded-md p-1 text-muted-foreground hover:bg-accent">
            <X className="h-4 w-4" />
          </button>
        </div>

        <div className="flex flex-col gap-4 p-5">
          <section>
            <h3 className="mb-2 flex items-center gap-1.5 text-sm font-semibold">
              <Clock className="h-4 w-4" />
              Attack Timeline
            </h3>
            <div className="rounded-lg border p-3">
              <Timeline steps={steps} />
            </div>
          </section>

          <div className="flex flex-wrap items-center gap-4 rounded-lg bg-muted px-4 py-3 text-sm">
            <div className="min-w-0">
              <div className="text-xs text-muted-foreground">Source</div>
              <div className="truncate font-medium">{threat.source}</div>
            </div>
            {showsSkill(threat) && (
              <>
                <Rule />
                <div className="min-w-0">
                  <div className="text-xs text-muted-foreground">Skill</div>
                  <div className="truncate font-medium text-red-600">{threat.skillName}</div>
                </div>
              </>
            )}
            {threat.pid !== undefined && threat.pid !== 0 && (
              <>
                <Rule />
                <div>
                  <div className="text-xs text-muted-foreground">PID</div>
                  <div className="font-mono">{threat.pid}</div>
                </div>
              </>
            )}
            <Rule />
            <div className="min-w-32 flex-1">
              <div className="text-xs text-muted-foreground">Confidence</div>
              <div className="flex items-center gap-2">
                <div className="h-2 flex-1 overflow-hidden rounded-full bg-gray-200">
                  <div
                    data-colour={colour}
                    className={cn("h-full rounded-full", BAR[colour])}
                    style={{ width: `${confidenceWidth(threat.confidence)}%` }}
                  />
                </div>
                <span className="font-mono text-xs">{`${threat.confidence}%`}</span>
              </div>
            </div>
          </div>

          <section className="rounded-lg border border-blue-100 bg-blue-50/50 p-4">
            <h3 className="mb-1 flex items-center gap-1.5 text-sm font-semibold">
              <Cpu className="h-4 w-4" />
              AI Analysis
            </h3>
            <p className="text-sm [overflow-wrap:anywhere]">{threat.aiAnalysis}</p>
          </section>

          <section className="rounded-lg border">
            {signals ? (
              <button
                type="button"
                onClick={() => setExpanded((x) => !x)}
                className="flex w-full items-center gap-1.5 px-4 py-3 text-left text-sm font-semibold"
              >
                <Search className="h-4 w-4" />
                Deep Analysis
                {!expanded && (
                  <Badge variant="outline" className="ml-2">
                    {`${count} signals`}
                  </Badge>
                )}
                {expanded ? <ChevronUp className="ml-auto h-4 w-4" /> : <ChevronDown className="ml-auto h-4 w-4" />}
              </button>
            ) : (
              <div className="flex items-center gap-1.5 px-4 py-3 text-sm font-semibold opacity-50">
                <Search className="h-4 w-4" />
                Deep Analysis
              </div>
            )}
            {expanded && (
              <DeepAnalysisBody threat={threat} investigating={investigating} analysis={analysis} investigateError={investigateError} />
            )}
          </section>
        </div>

        <div className="flex items-center gap-2 border-t p-4">
          <button type="button" className="inline-flex items-center gap-1.5 rounded-md px-3 py-2 text-xs text-muted-foreground hover:bg-accent">
            <TriangleAlert className="h-3.5 w-3.5" />
            Report False Positive
          </button>
          <div className="ml-auto flex gap-2">
            <button type="button" onClick={onAllow} className="rounded-md border px-3 py-2 text-sm font-medium hover:bg-accent">
              Allow (Risky)
            </button>
            <button type="button" onClick={onBlockOnce} className="inline-flex items-center gap-1.5 rounded-md bg-secondary px-3 py-2 text-sm font-medium hover:bg-gray-200">
              <Shield className="h-4 w-4" />
              Block Once
            </button>
            <button
              type="button"
              onClick={() => void investigate()}
              disabled={investigating}
              className="inline-flex items-center gap-1.5 rounded-md bg-blue-600 px-3 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:opacity-70"
            >
              {investigating ? <Loader2 className="h-4 w-4 animate-spin" /> : <Search className="h-4 w-4" />}
              {investigating ? "Analyzing..." : "Investigate"}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
