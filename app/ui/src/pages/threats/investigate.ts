// "Investigate": asks the cloud analysis service for an assessment of one alert record.
import type { ThreatAlert } from "./alerts";

declare const __HV_CLOUD_URL__: string | undefined;

// The cloud analysis service's base address, a build setting (HV_CLOUD_URL, see cloud.config.ts).
export const cloudApiBase: string = (typeof __HV_CLOUD_URL__ === "string" ? __HV_CLOUD_URL__ : "").replace(/\/+$/, "");

export const INVESTIGATION_FAILED = "Investigation failed";

export type Investigation = { analysis: string | null } | { error: string };

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

function member(body: unknown, name: string): unknown {
  return body !== null && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>)[name] : undefined;
}

function nonEmptyText(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

// The id token of the signed-in user record, when it carries one.
export function idTokenOf(user: unknown): string | null {
  return nonEmptyText(member(user, "id_token"));
}

export async function investigateThreat(
  threat: ThreatAlert,
  idToken: string | null,
  base: string = cloudApiBase,
  fetchFn: Fetch = (url, init) => fetch(url, init),
): Promise<Investigation> {
  if (base === "") return { error: INVESTIGATION_FAILED };
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (idToken) headers.Authorization = `Bearer ${idToken}`;
  try {
    const r = await fetchFn(`${base}/investigate`, { method: "POST", headers, body: JSON.stringify({ threat }) });
    const body: unknown = await r.json();
    if (!r.ok) return { error: nonEmptyText(member(body, "error")) ?? INVESTIGATION_FAILED };
    const analysis = member(body, "analysis");
    return { analysis: typeof analysis === "string" ? analysis : null };
  } catch (e) {
    const message = e instanceof Error ? e.message : "";
    return { error: message || INVESTIGATION_FAILED };
  }
}
