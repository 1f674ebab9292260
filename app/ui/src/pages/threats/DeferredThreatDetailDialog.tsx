import { deferred, useDeferred } from "../../lib/deferred";
import type { ThreatDetailDialogProps } from "./ThreatDialogCore";

const dialog = deferred<ThreatDetailDialogProps>(() => import("./ThreatDetailDialog").then((m) => m.ThreatDetailDialog));

// The threat dialog for the main layout. Its code is not part of the start-up bundle: it is fetched
// when an alert first opens the dialog, which then stays mounted, so closing fades it out as usual.
export function DeferredThreatDetailDialog(props: ThreatDetailDialogProps) {
  const Dialog = useDeferred(dialog, props.isOpen);
  return Dialog ? <Dialog {...props} /> : null;
}
