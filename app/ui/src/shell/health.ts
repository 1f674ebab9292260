// The component health check behind the banner, and what the banner shows for its state.
import { inDesktopShell, invokeCommand } from "../bridge";

export interface HealthComponent {
  id: string;
  label: string;
  status: string;
  detail: string;
}

export interface HealthDocument {
  status: string;
  components: HealthComponent[];
}

export const HEALTH_URL = "http://127.0.0.1:7700/api/v1/health/components";
const BROWSER_TIMEOUT_MS = 4000;

const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

/** The health document in a shape the banner can rely on; throws for a value that is none. */
export function readHealth(v: unknown): HealthDocument {
  if (v === null || typeof v !== "object" || Array.isArray(v)) throw new Error("health answer is not an object");
  const doc = v as Record<string, unknown>;
  const list = Array.isArray(doc.components) ? doc.components : [];
  const components = list
    .filter((c): c is Record<string, unknown> => c !== null && typeof c === "object" && !Array.isArray(c))
    .map((c) => ({ id: text(c.id), label: text(c.label), status: text(c.status), detail: text(c.detail) }));
  return { status: text(doc.status), components };
}

export interface HealthDeps {
  desktop: boolean;
  invoke: (command: string) => Promise<unknown>;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
}

const defaultDeps: HealthDeps = {
  desktop: inDesktopShell,
  invoke: (c) => invokeCommand(c),
  fetch: (u, i) => fetch(u, i),
};

export async function fetchDaemonHealth(deps: HealthDeps = defaultDeps): Promise<HealthDocument> {
  if (deps.desktop) return readHealth(await deps.invoke("daemon_health"));
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), BROWSER_TIMEOUT_MS);
  try {
    const r = await deps.fetch(HEALTH_URL, { signal: controller.signal });
    if (!r.ok) throw new Error(`health check answered ${r.status}`);
    return readHealth(await r.json());
  } finally {
    clearTimeout(timer);
  }
}

export interface BannerState {
  doc: HealthDocument | null;
  reachable: boolean;
  dismissed: boolean;
}

export type BannerView =
  | { kind: "none" }
  | { kind: "unreachable" }
  | { kind: "degraded"; tone: "red" | "amber"; title: string; summary: string };

export const ENTRY_JOINER = "  •  ";

export function bannerView({ doc, reachable, dismissed }: BannerState): BannerView {
  if (!reachable) return { kind: "unreachable" };
  if (!doc || doc.status === "ok" || dismissed) return { kind: "none" };
  const listed = doc.components.filter((c) => c.status !== "ok" && c.id !== "engine");
  if (listed.length === 0) return { kind: "none" };
  const critical = doc.status === "critical";
  return {
    kind: "degraded",
    tone: critical ? "red" : "amber",
    title: critical ? "Protection degraded" : "Some components need attention",
    summary: "— " + listed.map((c) => `${c.label}: ${c.detail || c.status}`).join(ENTRY_JOINER),
  };
}

/** The banner state after a refresh: the document (or null for a failed one). */
export function afterRefresh(s: BannerState, doc: HealthDocument | null): BannerState {
  if (!doc) return { ...s, reachable: false };
  return { doc, reachable: true, dismissed: doc.status === "ok" ? false : s.dismissed };
}

export const refreshInterval = (reachable: boolean) => (reachable ? 10_000 : 5_000);
