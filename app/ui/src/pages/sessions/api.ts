// The daemon routes of the Sessions page and the session detail, through the bridge's daemonFetch
// (the generic daemon call inside the desktop window, a plain fetch in a browser).
import { useEffect, useRef } from "react";
import { daemonFetch, encodePathSegment } from "../../bridge";

export const API_BASE = "http://127.0.0.1:7700/api/v1";

// Session ids come from daemon data: percent-encoded, an id holding "/" or "?" stays one path
// segment and cannot name another route.
export function sessionPath(id: unknown, rest = ""): string {
  return `/sessions/${encodePathSegment(id)}${rest}`;
}

export type Reply = { ok: true; body: unknown; text: string } | { ok: false; text: string; threw: boolean };

// One request; a reply outside 2xx and a request that throws both come back as not ok, the
// latter with the error's name and message.
export async function daemonRequest(path: string, init?: { method?: string; headers?: Record<string, string>; body?: string }): Promise<Reply> {
  try {
    const r = await daemonFetch(API_BASE + path, init);
    const text = await r.text();
    if (!r.ok) return { ok: false, text, threw: false };
    let body: unknown = null;
    try {
      body = text === "" ? null : JSON.parse(text);
    } catch {
      body = null;
    }
    return { ok: true, body, text };
  } catch (e) {
    return { ok: false, text: e instanceof Error ? `${e.name}: ${e.message}` : String(e), threw: true };
  }
}

// GET of a JSON route: the parsed body, or undefined when the request failed.
export async function getJson(path: string): Promise<unknown> {
  const r = await daemonRequest(path);
  return r.ok ? r.body : undefined;
}

// Runs `tick` at once and then every `ms` while mounted; a change of `key` starts afresh.
export function usePoll(tick: () => unknown, ms: number, key: unknown = null): void {
  const latest = useRef(tick);
  useEffect(() => {
    latest.current = tick;
  });
  useEffect(() => {
    const run = () => {
      try {
        const p = latest.current();
        if (p instanceof Promise) p.catch((e) => console.error(e));
      } catch (e) {
        console.error(e);
      }
    };
    run();
    const timer = setInterval(run, ms);
    return () => clearInterval(timer);
  }, [ms, key]);
}
