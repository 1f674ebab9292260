// The file-access rule list as edited on the page: quick templates, custom rules, and rules of other
// sources that are kept and sent back unchanged.

export interface FileAccessRule {
  id: string;
  pattern: string;
  action: string; // "block" or "allow"
  source: string; // "template", "custom" or any other source, left as it is
  description?: string;
  [member: string]: unknown;
}

export interface TemplatePattern {
  pattern: string;
  description: string;
}

export interface Template {
  id: string;
  name: string;
  description: string;
  icon: "key" | "file-code" | "lock" | "folder-open";
  patterns: readonly TemplatePattern[]; // empty for the directory template
}

export const DIR_BLOCK_TAG = "[dir-block]";
export const BLOCKDIR = "blockdir";
export const DEFAULT_DIRECTORY = "~/projects";
export const RULES_URL = "http://127.0.0.1:7700/api/v1/file-access-rules";

export const TEMPLATES: readonly Template[] = [
  {
    id: "credentials",
    name: "Protect Credentials",
    description: "Block access to SSH keys, AWS credentials, Kubernetes configs, and git credentials",
    icon: "key",
    patterns: [
      { pattern: "~/.ssh/*", description: "SSH keys" },
      { pattern: "~/.aws/*", description: "AWS credentials" },
      { pattern: "~/.kube/*", description: "Kubernetes config" },
      { pattern: ".git-credentials", description: "Git credentials" },
    ],
  },
  {
    id: "environment",
    name: "Protect Environment",
    description: "Block access to environment files containing secrets and API keys",
    icon: "file-code",
    patterns: [
      { pattern: ".env*", description: "Env files" },
      { pattern: "*.env", description: "Env files (suffix)" },
      { pattern: ".env.local", description: "Local env" },
      { pattern: ".env.production", description: "Production env" },
    ],
  },
  {
    id: "keys",
    name: "Protect Keys",
    description: "Block access to private key and certificate files",
    icon: "lock",
    patterns: [
      { pattern: "*.pem", description: "PEM certificates" },
      { pattern: "*.key", description: "Private keys" },
      { pattern: "*.p12", description: "PKCS12 keystores" },
      { pattern: "*.pfx", description: "PFX certificates" },
    ],
  },
  {
    id: BLOCKDIR,
    name: "Block Directory",
    description: "Block agent access to ALL files inside a specific folder",
    icon: "folder-open",
    patterns: [],
  },
];

// One counter for the whole front end, so that two ids made in the same millisecond still differ.
let ruleCounter = 0;
export function newRuleId(now: () => number = Date.now): string {
  ruleCounter += 1;
  return `rule-${now()}-${ruleCounter}`;
}

export interface EditorState {
  rules: FileAccessRule[];
  activeTemplates: ReadonlySet<string>;
  directory: string;
  loading: boolean;
  saving: boolean;
}

export function initialState(): EditorState {
  return { rules: [], activeTemplates: new Set(), directory: DEFAULT_DIRECTORY, loading: true, saving: false };
}

function fieldText(r: unknown, member: string): string {
  if (r === null || typeof r !== "object") return "";
  const v = (r as Record<string, unknown>)[member];
  return typeof v === "string" ? v : "";
}

export const sourceOf = (r: unknown) => fieldText(r, "source");
export const descriptionOf = (r: unknown) => fieldText(r, "description");
export const patternOf = (r: unknown) => fieldText(r, "pattern");
export const actionOf = (r: unknown) => fieldText(r, "action");

const TEMPLATE_TAG = /^\[(\w+)\]/;

// The loaded rules (taken over only when there is at least one) and the template cards they switch on.
export function takeOverRules(state: EditorState, body: unknown): EditorState {
  const raw = body !== null && typeof body === "object" ? (body as { rules?: unknown }).rules : undefined;
  const rules = Array.isArray(raw) ? (raw as FileAccessRule[]) : [];
  if (rules.length === 0) return { ...state, loading: false };
  const active = new Set<string>();
  let directory = state.directory;
  for (const r of rules) {
    const desc = descriptionOf(r);
    if (sourceOf(r) !== "template" || desc === "") continue;
    if (desc.includes(DIR_BLOCK_TAG)) {
      active.add(BLOCKDIR);
      const p = patternOf(r);
      const dir = p.endsWith("/*") ? p.slice(0, -2) : p;
      if (dir !== "") directory = dir;
    } else {
      const m = TEMPLATE_TAG.exec(desc);
      if (m) active.add(m[1]);
    }
  }
  return { ...state, rules, activeTemplates: active, directory, loading: false };
}

function isTemplateRuleOf(r: FileAccessRule, templateId: string): boolean {
  if (sourceOf(r) !== "template") return false;
  const desc = descriptionOf(r);
  return templateId === BLOCKDIR ? desc.includes(DIR_BLOCK_TAG) : desc.startsWith(`[${templateId}]`);
}

export function templateRules(templateId: string, directory: string, makeId: () => string = newRuleId): FileAccessRule[] {
  if (templateId === BLOCKDIR)
    return [{ id: makeId(), pattern: `${directory}/*`, action: "block", source: "template", description: `${DIR_BLOCK_TAG} Block: all files in directory` }];
  const t = TEMPLATES.find((x) => x.id === templateId);
  return (t?.patterns ?? []).map((p) => ({
    id: makeId(),
    pattern: p.pattern,
    action: "block",
    source: "template",
    description: `[${templateId}] ${p.description}`,
  }));
}

export type EditorEvent =
  | { type: "loaded"; body: unknown }
  | { type: "load-failed" }
  | { type: "template"; id: string; on: boolean }
  | { type: "directory"; value: string }
  | { type: "add-rule" }
  | { type: "pattern"; id: string; value: string }
  | { type: "flip"; id: string }
  | { type: "remove"; id: string }
  | { type: "saving"; saving: boolean };

export function editorReducer(state: EditorState, e: EditorEvent, makeId: () => string = newRuleId): EditorState {
  switch (e.type) {
    case "loaded":
      return takeOverRules(state, e.body);
    case "load-failed":
      return { ...state, loading: false };
    case "template": {
      const active = new Set(state.activeTemplates);
      if (e.on) {
        active.add(e.id);
        return { ...state, activeTemplates: active, rules: [...state.rules, ...templateRules(e.id, state.directory, makeId)] };
      }
      active.delete(e.id);
      return { ...state, activeTemplates: active, rules: state.rules.filter((r) => !isTemplateRuleOf(r, e.id)) };
    }
    case "directory":
      return {
        ...state,
        directory: e.value,
        rules: state.rules.map((r) =>
          sourceOf(r) === "template" && descriptionOf(r).includes(DIR_BLOCK_TAG) ? { ...r, pattern: `${e.value}/*` } : r,
        ),
      };
    case "add-rule":
      return { ...state, rules: [...state.rules, { id: makeId(), pattern: "", action: "block", source: "custom" }] };
    case "pattern":
      return { ...state, rules: state.rules.map((r) => (isCustom(r, e.id) ? { ...r, pattern: e.value } : r)) };
    case "flip":
      return {
        ...state,
        rules: state.rules.map((r) => (isCustom(r, e.id) ? { ...r, action: actionOf(r) === "block" ? "allow" : "block" } : r)),
      };
    case "remove":
      return { ...state, rules: state.rules.filter((r) => !isCustom(r, e.id)) };
    case "saving":
      return { ...state, saving: e.saving };
  }
}

function isCustom(r: FileAccessRule, id: string): boolean {
  return sourceOf(r) === "custom" && r.id === id;
}

export function protectedPaths(rules: readonly FileAccessRule[]): number {
  return rules.filter((r) => actionOf(r) === "block").length;
}

export function customRules(rules: readonly FileAccessRule[]): FileAccessRule[] {
  return rules.filter((r) => sourceOf(r) === "custom");
}

export function templateRuleList(rules: readonly FileAccessRule[]): FileAccessRule[] {
  return rules.filter((r) => sourceOf(r) === "template");
}

export function statusText(rules: readonly FileAccessRule[]): string {
  const p = protectedPaths(rules);
  const c = customRules(rules).length;
  return `${p} ${p === 1 ? "path" : "paths"} protected, ${c} custom ${c === 1 ? "rule" : "rules"} active`;
}

// A template rule's description as listed: without its leading bracketed tag and the spaces after it.
export function shownDescription(desc: string): string {
  return desc.replace(/^\[[^\]]*\]\s*/, "");
}

export interface FetchLike {
  (url: string, init?: { method?: string; headers?: Record<string, string>; body?: string }): Promise<{
    ok: boolean;
    json(): Promise<unknown>;
  }>;
}

export type Toast = { variant: "success" | "error"; title: string; description: string };

function failureMessage(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  return "Connection error";
}

// The notification for one save of the whole list; the list is not reloaded afterwards.
export async function saveRules(rules: readonly FileAccessRule[], fetch: FetchLike): Promise<Toast> {
  try {
    const res = await fetch(RULES_URL, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ rules }),
    });
    if (res.ok) return { variant: "success", title: "Rules enforced", description: `${rules.length} rules saved and pushed to kernel` };
    const body = await res.json();
    const error = body !== null && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
    return { variant: "error", title: "Save failed", description: typeof error === "string" && error !== "" ? error : "Unknown error" };
  } catch (e) {
    return { variant: "error", title: "Save failed", description: failureMessage(e) };
  }
}

export async function loadRules(fetch: FetchLike): Promise<EditorEvent> {
  try {
    const res = await fetch(RULES_URL);
    if (!res.ok) return { type: "load-failed" };
    return { type: "loaded", body: await res.json() };
  } catch {
    return { type: "load-failed" };
  }
}
