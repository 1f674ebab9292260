// The store's state and actions over the ways it reaches the backend, the daemon, the account
// service and the notifications; index.ts binds them to the running page.
import type { StateCreator } from "zustand";
import type { DaemonFetch } from "../bridge/core";
import { nextTask } from "../lib/tasks";
import { prepareTimeFormats, timeFormatsReady } from "../lib/threats";
import type { ToastInput } from "../toast/stack";
import { withEvent } from "./events";
import type { EngineerReply, SkillScanResult, UiStore, User } from "./types";

export interface AuthAccess {
  getSession(): Promise<{ user: { id: string; email?: string | null } } | null>;
  onChange(fn: (session: { user: { id: string; email?: string | null } } | null) => void): () => void;
  signOut(): Promise<void>;
}

export interface StoreDeps {
  desktop: boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  daemonFetch: DaemonFetch;
  listen: (name: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  toast: (t: ToastInput) => void;
  auth: AuthAccess;
}

export const THREATS_CAP = 200;
export const SKILLS_CAP = 500;
export const SECRETS_CAP = 200;
export const EVENTS_LIMIT = 100;
export const LLM_EVENTS_LIMIT = 200;
export const LLM_KINDS = "llm_request,llm_response,llm_tool_call";
const SESSION_CHECK_MS = 3000;
const BROWSER_POLL_MS = 5000;

export const NO_SCAN_RESULT: SkillScanResult = { roots_found: 0, files_scanned: 0, results: [], overall_risk: "clean" };
export const NO_ENGINEER_REPLY: EngineerReply = { reply: "(no response — is the local AI engine running?)", proposals: [] };

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function userOf(session: unknown): User | null {
  if (!isObject(session) || !isObject(session.user) || typeof session.user.id !== "string") return null;
  const email = session.user.email;
  return { email: typeof email === "string" ? email : "", userId: session.user.id };
}

function listOf<T>(what: string, v: unknown): T[] {
  if (!Array.isArray(v)) throw new Error(`${what}: the answer is not a list`);
  return v as T[];
}

// A non-empty event list is set in a task after the one its answer arrived in (a large answer has
// been decoded there already), and the time formats its rows show are made in a task before that:
// the pages render the list at once, and neither cost then adds to the render's task.
async function takeInOwnTasks(events: readonly unknown[]): Promise<void> {
  if (events.length === 0) return;
  if (!timeFormatsReady()) {
    await nextTask();
    prepareTimeFormats();
  }
  await nextTask();
}

export function uiStoreState(deps: StoreDeps): StateCreator<UiStore> {
  let unsubscribeAuth: (() => void) | null = null;
  let listening = false;

  return (set, get) => ({
    status: { connected: false },
    threats: [],
    skills: [],
    secrets: [],
    events: [],
    llmEvents: [],
    loading: false,
    daemonConnected: false,
    user: null,
    authChecked: false,
    enforcement: null,

    async fetchStatus() {
      try {
        const r = await deps.invoke("get_status");
        const status = isObject(r) ? r : {};
        const connected = deps.desktop ? (status.connected === undefined ? true : status.connected === true) : true;
        set({ status: { ...status, connected }, daemonConnected: connected });
      } catch (e) {
        console.error("fetchStatus failed", e);
        set({ daemonConnected: false });
        deps.toast({ variant: "error", title: "Daemon unreachable", description: "Could not connect to halvorin-daemon" });
      }
    },

    async fetchThreats() {
      try {
        set({ threats: listOf<UiStore["threats"][number]>("get_threats", await deps.invoke("get_threats")).slice(0, THREATS_CAP) });
      } catch (e) {
        console.error("fetchThreats failed", e);
      }
    },

    async fetchSkills() {
      try {
        const r = await deps.invoke("get_skills");
        set({ skills: Array.isArray(r) ? r.slice(0, SKILLS_CAP) : [] });
      } catch (e) {
        console.error("fetchSkills failed", e);
      }
    },

    async fetchSecrets() {
      try {
        set({ secrets: listOf<UiStore["secrets"][number]>("get_secrets", await deps.invoke("get_secrets")).slice(0, SECRETS_CAP) });
      } catch (e) {
        console.error("fetchSecrets failed", e);
      }
    },

    async fetchEvents() {
      try {
        const events = listOf<UiStore["events"][number]>("get_events", await deps.invoke("get_events", { limit: EVENTS_LIMIT }));
        await takeInOwnTasks(events);
        set({ events });
      } catch (e) {
        console.error("fetchEvents failed", e);
      }
    },

    async fetchLlmEvents() {
      try {
        const r = await deps.invoke("get_events", { limit: LLM_EVENTS_LIMIT, kind: LLM_KINDS });
        set({ llmEvents: listOf("get_events", r) });
      } catch (e) {
        console.error("fetchLlmEvents failed", e);
      }
    },

    async scanSkill(path) {
      set({ loading: true });
      try {
        await deps.invoke("scan_skill", { path });
        set({ threats: listOf("get_threats", await deps.invoke("get_threats")) });
      } catch (e) {
        console.error("scanSkill failed", e);
        deps.toast({ variant: "error", title: "Scan failed", description: "Could not scan skill for threats" });
      } finally {
        set({ loading: false });
      }
    },

    async scanSkillsAuto() {
      const r = await deps.invoke("scan_skills_auto");
      return r === null || r === undefined ? { ...NO_SCAN_RESULT, results: [] } : (r as SkillScanResult);
    },

    async engineerChat(message) {
      const r = await deps.invoke("engineer_chat", { message });
      return r === null || r === undefined ? { ...NO_ENGINEER_REPLY, proposals: [] } : (r as EngineerReply);
    },

    async applyAction(kind, target) {
      return (await deps.invoke("apply_action", { kind, target })) as string;
    },

    async rotateSecret(id) {
      try {
        await deps.invoke("rotate_secret", { id });
        set({ secrets: listOf("get_secrets", await deps.invoke("get_secrets")) });
      } catch (e) {
        console.error("rotateSecret failed", e);
        deps.toast({ variant: "error", title: "Rotation failed", description: "Could not trigger secret rotation" });
      }
    },

    addEvent(raw) {
      set({ events: withEvent(get().events, raw) });
    },

    setDaemonConnected(flag) {
      set({ daemonConnected: flag });
    },

    async checkAuth() {
      let timer: ReturnType<typeof setTimeout> | undefined;
      try {
        const timeout = new Promise<null>((resolve) => {
          timer = setTimeout(() => resolve(null), SESSION_CHECK_MS);
        });
        const session = await Promise.race([deps.auth.getSession(), timeout]);
        set({ user: userOf(session), authChecked: true });
      } catch (e) {
        console.error("session check failed", e);
        set({ user: null, authChecked: true });
      } finally {
        clearTimeout(timer);
      }
      if (!unsubscribeAuth) {
        try {
          unsubscribeAuth = deps.auth.onChange((session) => set({ user: userOf(session), authChecked: true }));
        } catch (e) {
          console.error("session subscription failed", e);
        }
      }
    },

    async logout() {
      try {
        await deps.auth.signOut();
      } catch (e) {
        console.error("sign-out at the account service failed", e);
      }
      set({ user: null });
    },

    setUser(user) {
      set({ user, authChecked: true });
    },

    async openLoginUrl(url) {
      try {
        await deps.invoke("open_login_url", { url });
      } catch (e) {
        console.error("openLoginUrl failed", e);
      }
    },

    async saveAuth(data) {
      try {
        await deps.invoke("save_auth", { data });
      } catch (e) {
        console.error("saveAuth failed", e);
      }
    },

    async fetchEnforcement() {
      try {
        const r = await deps.daemonFetch("/api/v1/enforcement");
        if (r.ok) set({ enforcement: await r.json() });
      } catch (e) {
        console.error("fetchEnforcement failed", e);
      }
    },

    async updateEnforcement(settings) {
      let ok = false;
      try {
        const r = await deps.daemonFetch("/api/v1/enforcement", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(settings),
        });
        ok = r.ok;
      } catch (e) {
        console.error("updateEnforcement failed", e);
      }
      if (!ok) throw new Error("Failed to save enforcement config");
      set({ enforcement: settings });
    },

    initEventListener() {
      if (listening) return;
      listening = true;
      if (deps.desktop) {
        deps
          .listen("daemon-connected", ({ payload }) => get().setDaemonConnected(payload === true))
          .catch((e) => console.error("daemon-connected subscription failed", e));
        return;
      }
      // Browser mode has no pushed events: poll, one action after the other, for the page's life.
      setInterval(async () => {
        try {
          await get().fetchStatus();
          await get().fetchEvents();
          await get().fetchLlmEvents();
        } catch {
          /* each action reports its own failures */
        }
      }, BROWSER_POLL_MS);
    },
  });
}
