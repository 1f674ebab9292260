import { useCallback, useReducer } from "react";
import { inDesktopShell, invokeCommand } from "../../bridge";
import { useUiStore } from "../../store";
import type { ThreatEvent } from "./rules";
import { initialTriage, triage, unblockFileNotice, type TriageAction } from "./triage";
import { ThreatsView } from "./ThreatsView";

// "Whitelist Path" tells the desktop backend and reads nothing back; outside the desktop window
// there is nobody to tell.
function sendUnblockNotice(e: ThreatEvent) {
  if (!inDesktopShell) return;
  try {
    void invokeCommand("update_policy", unblockFileNotice(e)).catch(() => {});
  } catch {
    /* a notice only */
  }
}

export function ThreatsPage() {
  const events = useUiStore((s) => s.events) as readonly ThreatEvent[];
  const [state, apply] = useReducer(triage<ThreatEvent>, undefined, initialTriage<ThreatEvent>);
  const dispatch = useCallback((a: TriageAction<ThreatEvent>) => {
    if (a.kind === "whitelist") sendUnblockNotice(a.event);
    apply(a);
  }, []);
  return <ThreatsView events={events} state={state} dispatch={dispatch} />;
}
