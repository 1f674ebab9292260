import { cn } from "../../lib/cn";
import { sessionStateStyle } from "./sessionRules";

export function StateBadge({ state, className }: { state: unknown; className?: string }) {
  const s = sessionStateStyle(state);
  return (
    <span className={cn("inline-flex items-center gap-1.5 rounded-md px-2 py-0.5 text-xs font-semibold", s.color, s.bg, className)}>
      <span className={cn("h-1.5 w-1.5 rounded-full", s.dot)} />
      {s.label}
    </span>
  );
}
