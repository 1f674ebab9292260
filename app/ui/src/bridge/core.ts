// The two ways of reaching the backend and the daemon, built from their dependencies so that both
// modes can be exercised without a desktop shell. index.ts picks one of them for the running page.

export type CommandArgs = Record<string, unknown>;
export type Invoke = (command: string, args?: CommandArgs) => Promise<unknown>;

/** A fetch-like answer of a daemon route. */
export interface DaemonResponse {
  ok: boolean;
  status: number;
  json(): Promise<any>;
  text(): Promise<string>;
}

export interface DaemonFetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
}

export type DaemonFetch = (url: string, init?: DaemonFetchInit) => Promise<DaemonResponse>;

/** The message of a rejected call: the backend's or the route map's own text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

/** An id (or any other caller-supplied text) made safe to stand as one segment of a route path. */
export function encodePathSegment(id: unknown): string {
  return encodeURIComponent(String(id));
}

// ---- desktop mode -----------------------------------------------------------------------------

export interface ShellFunctions {
  invoke(command: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

/** Loads the shell's functions on first use and keeps them (a failed load is retried next time). */
export function lazyShell(load: () => Promise<ShellFunctions>): () => Promise<ShellFunctions> {
  let loaded: Promise<ShellFunctions> | null = null;
  return () => {
    if (!loaded) {
      loaded = load();
      loaded.catch(() => {
        loaded = null;
      });
    }
    return loaded;
  };
}

export function desktopInvoke(shell: () => Promise<ShellFunctions>): Invoke {
  return async (command, args) => {
    const fns = await shell();
    try {
      return await fns.invoke(command, args);
    } catch (e) {
      // The backend rejects with its error text; callers read it as the error's message.
      throw new Error(errorText(e));
    }
  };
}

const DAEMON_PREFIXES = ["http://127.0.0.1:7700", "https://127.0.0.1:7700"];

/** The daemon path that `daemon_api` is given for a URL (other URLs pass on unchanged). */
export function daemonPath(url: string): string {
  for (const prefix of DAEMON_PREFIXES) if (url.startsWith(prefix)) return url.slice(prefix.length);
  return url;
}

function requestBody(body: unknown): unknown {
  if (typeof body !== "string") return null;
  try {
    return JSON.parse(body);
  } catch {
    return body;
  }
}

export function desktopDaemonFetch(invoke: Invoke): DaemonFetch {
  return async (url, init) => {
    const args = { method: init?.method ?? "GET", path: daemonPath(url), body: requestBody(init?.body) };
    try {
      const result = await invoke("daemon_api", args);
      const value = result === undefined ? null : result;
      return { ok: true, status: 200, json: async () => value, text: async () => JSON.stringify(value) };
    } catch (e) {
      const message = errorText(e);
      return { ok: false, status: 502, json: async () => ({ error: message }), text: async () => message };
    }
  };
}

// ---- browser mode -----------------------------------------------------------------------------

export interface BrowserDeps {
  fetch: (url: string, init?: RequestInit) => Promise<Response>;
  /** Opens an address in a new browser window or tab. */
  open: (url: string) => void;
}

type Route = {
  method: "GET" | "POST";
  path: (args: CommandArgs) => string;
  result?: (body: any) => unknown;
};

function member(body: any, name: string): unknown {
  if (body !== null && typeof body === "object" && !Array.isArray(body)) {
    const v = body[name];
    if (v !== undefined && v !== null) return v;
  }
  return [];
}

function eventsPath(args: CommandArgs): string {
  const limit = args.limit === undefined || args.limit === null ? 100 : args.limit;
  const kind = typeof args.kind === "string" && args.kind !== "" ? `&kind=${args.kind}` : "";
  return `/api/v1/events?limit=${limit}${kind}`;
}

const present = (v: unknown) => v !== undefined && v !== null;

/** One daemon event (or UI event) in the Event shape of the front end. */
export function reshapeBrowserEvent(e: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of ["id", "target", "allowed", "timestamp", "reason", "ppid", "parent_process", "llm_context"])
    if (k in e) out[k] = e[k];
  out.type = present(e.kind) ? e.kind : present(e.type) ? e.type : "unknown";
  out.skill_name = present(e.process) ? e.process : present(e.skill_name) ? e.skill_name : "unknown";
  return out;
}

export function reshapeBrowserEvents(body: any): Record<string, unknown>[] {
  const list = Array.isArray(body) ? body : Array.isArray(body?.events) ? body.events : [];
  return list
    .filter((e: unknown) => e !== null && typeof e === "object" && !Array.isArray(e))
    .map(reshapeBrowserEvent);
}

export const browserCommandMap: Record<string, Route> = {
  get_status: { method: "GET", path: () => "/api/v1/status" },
  get_threats: { method: "GET", path: () => "/api/v1/threats" },
  get_skills: { method: "GET", path: () => "/api/v1/policy", result: (b) => member(b, "skills") },
  get_secrets: { method: "GET", path: () => "/api/v1/secrets", result: (b) => member(b, "secrets") },
  get_events: { method: "GET", path: eventsPath, result: reshapeBrowserEvents },
  scan_skill: { method: "POST", path: () => "/api/v1/injection-scan" },
  scan_skills_auto: { method: "POST", path: () => "/api/v1/skill-scan/auto" },
  rotate_secret: { method: "POST", path: (a) => `/api/v1/secrets/${encodePathSegment(a.id)}/trigger` },
  get_enforcement: { method: "GET", path: () => "/api/v1/enforcement" },
  update_enforcement: { method: "POST", path: () => "/api/v1/enforcement" },
};

export function browserInvoke(deps: BrowserDeps): Invoke {
  return async (command, args) => {
    if (command === "open_login_url" && args && typeof args.url === "string") deps.open(args.url);
    const route = Object.hasOwn(browserCommandMap, command) ? browserCommandMap[command] : undefined;
    if (!route) return null;
    const init: RequestInit = { method: route.method };
    if (route.method === "POST") {
      init.headers = { "Content-Type": "application/json" };
      if (args !== undefined) init.body = JSON.stringify(args);
    }
    const reply = await deps.fetch(route.path(args ?? {}), init);
    if (reply.status < 200 || reply.status > 299) throw new Error(`API error ${reply.status}`);
    const body = await reply.json();
    return route.result ? route.result(body) : body;
  };
}

export function browserDaemonFetch(fetchFn: BrowserDeps["fetch"]): DaemonFetch {
  return async (url, init) => {
    const r = await fetchFn(url, init as RequestInit | undefined);
    return { ok: r.ok, status: r.status, json: () => r.json(), text: () => r.text() };
  };
}
