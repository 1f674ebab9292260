// The count on the sidebar's "Threats" entry, over the newest events of the store.
import type { Event } from "../store/types";

const SENSITIVE_TARGETS = ["id_rsa", "id_ed25519", "credentials", "shadow", ".env", "passwd", "secret", "token"];
const RUNTIMES = new Set(["node", "npm", "npx", "python", "python3", "pip", "deno", "bun"]);

const lower = (v: unknown) => (typeof v === "string" ? v.toLowerCase() : "");

export function countsAsThreat(e: Partial<Event> | null | undefined): boolean {
  if (!e || typeof e !== "object" || e.allowed !== false) return false;
  const target = lower(e.target);
  if (SENSITIVE_TARGETS.some((s) => target.includes(s))) return true;
  if (RUNTIMES.has(lower(e.skill_name))) return false;
  const type = lower(e.type);
  return type.includes("network") || type.includes("process");
}

export function threatBadgeCount(events: ReadonlyArray<Partial<Event>>): number {
  let n = 0;
  for (const e of events) if (countsAsThreat(e)) n++;
  return n;
}
