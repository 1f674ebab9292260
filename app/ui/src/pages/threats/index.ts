export { ThreatsPage } from "./ThreatsPage";
export { ThreatDetailDialog } from "./ThreatDetailDialog";
export type { ThreatDetailDialogProps } from "./ThreatDetailDialog";
export { DeferredThreatDetailDialog } from "./DeferredThreatDetailDialog";
export {
  watchThreatAlerts,
  readShownThreatIds,
  isReopenShortcut,
  SHOWN_THREAT_IDS_KEY,
} from "./alerts";
export type { ThreatAlert, ThreatAlertStep, ShownThreatIds, IdStorage } from "./alerts";
// For the shell: `const a = useThreatAlerts(events)`, then in the main layout
// <ThreatDetailDialog isOpen={a.open} threat={a.alert} onClose={a.close} onBlockOnce={a.close}
// onAllow={a.close} onInvestigate={() => navigate("threats")} />: a finished investigation shows
// the Threats page behind the dialog and leaves the dialog open so that its result stays readable.
export { useThreatAlerts } from "./useThreatAlerts";
export type { ThreatAlerts } from "./useThreatAlerts";
