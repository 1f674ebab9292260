// Client of the hosted account service (its e-mail and password REST interface): sign-in, sign-up,
// password-reset e-mails, the kept session with its refresh, change notification and sign-out.
// The session is kept in the web view's local storage; a storage that throws only loses it.

export interface AccountUser {
  id: string;
  email?: string | null;
}

export interface AccountSession {
  access_token: string;
  refresh_token: string;
  /** Unix seconds. */
  expires_at: number;
  user: AccountUser;
}

export interface AccountError {
  message: string;
  status?: number;
}

/** What every operation answers when the service answered at all; a network failure throws. */
export interface AccountResult<T> {
  data: T | null;
  error: AccountError | null;
}

export interface AccountSettings {
  /** The service's project address, such as https://project.example.com */
  url: string;
  /** The public client key sent with every request. */
  key: string;
  /** Where confirmation and password-reset e-mails lead. */
  redirectTo: string;
}

export interface AccountStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type SessionListener = (session: AccountSession | null) => void;

export const SESSION_STORAGE_KEY = "hv_account_session";
// A session this close to its end is refreshed before it is handed out.
const REFRESH_MARGIN_S = 30;

class UnusableAnswer extends Error {}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function readSession(v: unknown, nowS: number): AccountSession | null {
  if (!isObject(v) || !isObject(v.user)) return null;
  const user = v.user;
  if (typeof v.access_token !== "string" || typeof user.id !== "string") return null;
  const expiresAt =
    typeof v.expires_at === "number"
      ? v.expires_at
      : typeof v.expires_in === "number"
        ? nowS + v.expires_in
        : nowS + 3600;
  return {
    access_token: v.access_token,
    refresh_token: typeof v.refresh_token === "string" ? v.refresh_token : "",
    expires_at: expiresAt,
    user: { id: user.id, email: typeof user.email === "string" ? user.email : null },
  };
}

function errorMessage(body: unknown, status: number): string {
  if (isObject(body)) {
    for (const k of ["msg", "message", "error_description", "error"]) {
      const v = body[k];
      if (typeof v === "string" && v !== "") return v;
    }
  }
  return `Request failed with status ${status}`;
}

export class AccountClient {
  private listeners = new Set<SessionListener>();
  private current: AccountSession | null | undefined = undefined;

  constructor(
    private readonly settings: AccountSettings,
    private readonly storage: AccountStorage | null,
    private readonly fetchFn: (url: string, init: RequestInit) => Promise<Response> = (u, i) => fetch(u, i),
    private readonly now: () => number = () => Date.now(),
  ) {}

  private endpoint(path: string, query?: Record<string, string>): string {
    const base = this.settings.url.replace(/\/+$/, "");
    const q = query ? "?" + new URLSearchParams(query).toString() : "";
    return `${base}/auth/v1/${path}${q}`;
  }

  // One request; a missing or non-JSON answer throws like a network failure (HTML error pages of a
  // proxy included), an answer outside 2xx is the service's error.
  private async request(path: string, init: { query?: Record<string, string>; body?: unknown; token?: string }) {
    if (!this.settings.url) throw new Error("account service address is not configured");
    const headers: Record<string, string> = { "Content-Type": "application/json", apikey: this.settings.key };
    if (init.token) headers.Authorization = `Bearer ${init.token}`;
    const reply = await this.fetchFn(this.endpoint(path, init.query), {
      method: "POST",
      headers,
      body: JSON.stringify(init.body ?? {}),
    });
    const text = await reply.text();
    let body: unknown = null;
    if (text.trim() !== "") {
      try {
        body = JSON.parse(text);
      } catch {
        throw new UnusableAnswer(`account service answered ${reply.status} without JSON`);
      }
    }
    if (!reply.ok) return { body: null, error: { message: errorMessage(body, reply.status), status: reply.status } };
    return { body, error: null };
  }

  private nowS(): number {
    return Math.floor(this.now() / 1000);
  }

  private loadStored(): AccountSession | null {
    try {
      const text = this.storage?.getItem(SESSION_STORAGE_KEY);
      return text ? readSession(JSON.parse(text), this.nowS()) : null;
    } catch {
      return null;
    }
  }

  private store(session: AccountSession | null) {
    this.current = session;
    try {
      if (session) this.storage?.setItem(SESSION_STORAGE_KEY, JSON.stringify(session));
      else this.storage?.removeItem(SESSION_STORAGE_KEY);
    } catch {
      /* the session lives on in memory only */
    }
    for (const fn of this.listeners) {
      try {
        fn(session);
      } catch (e) {
        console.error("account session listener failed", e);
      }
    }
  }

  async signInWithPassword(email: string, password: string): Promise<AccountResult<{ user: AccountUser; session: AccountSession }>> {
    const { body, error } = await this.request("token", { query: { grant_type: "password" }, body: { email, password } });
    if (error) return { data: null, error };
    const session = readSession(body, this.nowS());
    if (!session) throw new UnusableAnswer("account service answered without a session");
    this.store(session);
    return { data: { user: session.user, session }, error: null };
  }

  async signUp(email: string, password: string): Promise<AccountResult<{ user: AccountUser | null }>> {
    const { body, error } = await this.request("signup", {
      query: { redirect_to: this.settings.redirectTo },
      body: { email, password },
    });
    if (error) return { data: null, error };
    const b = isObject(body) ? body : {};
    const user = isObject(b.user) ? b.user : b;
    return { data: { user: typeof user.id === "string" ? { id: user.id, email: (user.email as string) ?? null } : null }, error: null };
  }

  async resetPasswordForEmail(email: string): Promise<AccountResult<Record<string, never>>> {
    const { error } = await this.request("recover", { query: { redirect_to: this.settings.redirectTo }, body: { email } });
    return error ? { data: null, error } : { data: {}, error: null };
  }

  /** The kept session, refreshed when it is about to end; null when there is none (or it cannot be renewed). */
  async getSession(): Promise<AccountSession | null> {
    if (this.current === undefined) this.current = this.loadStored();
    const s = this.current;
    if (!s) return null;
    if (s.expires_at - REFRESH_MARGIN_S > this.nowS()) return s;
    if (!s.refresh_token) {
      this.store(null);
      return null;
    }
    const { body, error } = await this.request("token", {
      query: { grant_type: "refresh_token" },
      body: { refresh_token: s.refresh_token },
    });
    const renewed = error ? null : readSession(body, this.nowS());
    this.store(renewed);
    return renewed;
  }

  onChange(fn: SessionListener): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  /** Ends the session at the service; the local session is gone whatever the service answers. */
  async signOut(): Promise<void> {
    const s = this.current ?? this.loadStored();
    try {
      if (s) await this.request("logout", { token: s.access_token });
    } finally {
      this.store(null);
    }
  }
}
