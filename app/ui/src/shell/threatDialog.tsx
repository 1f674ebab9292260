// Where the threat detail dialog and its automatic alerts plug into the shell. Until the dialog is
// put in here the shell keeps the open flag and the last alert, and nothing is drawn.
import type { ComponentType } from "react";

export interface ThreatDialogSlotProps {
  isOpen: boolean;
  /** The last alert raised (kept after closing; the shortcut shows it again). */
  threat: unknown | null;
  onClose: () => void;
  onBlockOnce: () => void;
  onAllow: () => void;
  navigate: (page: string) => void;
}

export const ThreatDialogSlot: ComponentType<ThreatDialogSlotProps> = () => null;

/** True for Ctrl+Shift+T or Meta+Shift+T. */
export function isReopenShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">): boolean {
  return (e.ctrlKey || e.metaKey) && e.shiftKey && e.key === "T";
}
