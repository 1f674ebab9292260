import { useUiStore } from "../../store";
import { idTokenOf } from "./investigate";
import { ThreatDialogCore, type ThreatDetailDialogProps } from "./ThreatDialogCore";

export type { ThreatDetailDialogProps };

export function ThreatDetailDialog(props: ThreatDetailDialogProps) {
  const user: unknown = useUiStore((s) => s.user);
  return <ThreatDialogCore {...props} idToken={idTokenOf(user)} />;
}
