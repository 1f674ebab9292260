import { useCallback, useEffect, useRef, useState } from "react";
import { isReopenShortcut, readShownThreatIds, watchThreatAlerts, type AlertEvent, type ShownThreatIds, type ThreatAlert } from "./alerts";

export interface ThreatAlerts {
  // The last alert raised since start (kept after the dialog closes), and whether the dialog is open.
  alert: ThreatAlert | null;
  open: boolean;
  close: () => void;
  /** Opens the dialog on the last alert again (what the shortcut does). */
  reopen: () => void;
}

// The shell's side of the threat alerts: feeds every new event list to `watchThreatAlerts`, opens
// the dialog for what it raises, and reopens the last alert on Ctrl/Meta+Shift+T. It runs behind
// the sign-in screen too, so an alert raised there is marked at once and shows with the main layout.
// `ownShortcut` false leaves the shortcut to a caller that keeps its own listener and calls `reopen`.
export function useThreatAlerts(events: readonly AlertEvent[], ownShortcut = true): ThreatAlerts {
  const shown = useRef<ShownThreatIds | null>(null);
  const [alert, setAlert] = useState<ThreatAlert | null>(null);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    shown.current ??= readShownThreatIds();
    const raised = watchThreatAlerts(events, shown.current);
    if (raised) {
      setAlert(raised);
      setOpen(true);
    }
  }, [events]);

  useEffect(() => {
    if (!ownShortcut) return;
    const onKey = (e: KeyboardEvent) => {
      if (!isReopenShortcut(e)) return;
      e.preventDefault();
      setOpen(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [ownShortcut]);

  const close = useCallback(() => setOpen(false), []);
  const reopen = useCallback(() => setOpen(true), []);
  return { alert, open, close, reopen };
}
