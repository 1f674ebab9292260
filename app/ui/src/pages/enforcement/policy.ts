// The enforcement policy being edited: one default action and one action per threat category.

export type Action = "observe" | "alert" | "block";

export interface ActionInfo {
  action: Action;
  label: string;
  hint: string;
  // Drawn colours of a chosen button, of the dot and label in the legend, of the category's icon box.
  chosen: string;
  dot: string;
  text: string;
  tint: string;
}

export const ACTIONS: readonly ActionInfo[] = [
  {
    action: "observe",
    label: "Observe",
    hint: "Monitor only — log events",
    chosen: "border-green-300 bg-green-100 text-green-800 ring-2 ring-green-400",
    dot: "bg-green-500",
    text: "text-green-700",
    tint: "bg-green-100 text-green-700",
  },
  {
    action: "alert",
    label: "Alert",
    hint: "Alert in UI — flag for review",
    chosen: "border-amber-300 bg-amber-100 text-amber-800 ring-2 ring-amber-400",
    dot: "bg-amber-500",
    text: "text-amber-700",
    tint: "bg-amber-100 text-amber-700",
  },
  {
    action: "block",
    label: "Block",
    hint: "Block at kernel level",
    chosen: "border-red-300 bg-red-100 text-red-800 ring-2 ring-red-400",
    dot: "bg-red-500",
    text: "text-red-700",
    tint: "bg-red-100 text-red-700",
  },
];

// A stored action that is none of the three is shown with no button chosen and a neutral tint.
export const UNKNOWN_TINT = "bg-gray-100 text-gray-600";

export function actionInfo(a: string): ActionInfo | undefined {
  return ACTIONS.find((x) => x.action === a);
}

export type IconName =
  | "key"
  | "upload"
  | "shield-alert"
  | "message-warning"
  | "package"
  | "expand"
  | "file-output"
  | "brain-circuit"
  | "wrench"
  | "bot"
  | "eye"
  | "plug"
  | "triangle-alert";

export interface Category {
  key: string;
  name: string;
  codes: string;
  description: string;
  icon: IconName;
}

export const CATEGORIES: readonly Category[] = [
  { key: "credential_access", name: "Credential Access", codes: "PE3, E2", description: "Access to SSH keys, API tokens, cloud credentials", icon: "key" },
  { key: "data_exfiltration", name: "Data Exfiltration", codes: "E1, E3, E4", description: "Sending data to external/unauthorized endpoints", icon: "upload" },
  { key: "privilege_escalation", name: "Privilege Escalation", codes: "PE1, PE2", description: "Sudo, root execution, permission bypass", icon: "shield-alert" },
  { key: "prompt_injection", name: "Prompt Injection", codes: "P1\u2013P5", description: "Instruction override, hidden commands", icon: "message-warning" },
  { key: "supply_chain", name: "Supply Chain", codes: "SC1\u2013SC6", description: "Vulnerable deps, remote code execution", icon: "package" },
  { key: "excessive_agency", name: "Excessive Agency", codes: "EA1\u2013EA4", description: "Unrestricted tool access, autonomous decisions", icon: "expand" },
  { key: "output_handling", name: "Output Handling", codes: "OH1\u2013OH3", description: "Unvalidated output injection, cross-context", icon: "file-output" },
  { key: "memory_poisoning", name: "Memory Poisoning", codes: "MP1\u2013MP3", description: "Persistent context injection, memory manipulation", icon: "brain-circuit" },
  { key: "tool_misuse", name: "Tool Misuse", codes: "TM1\u2013TM3", description: "Parameter abuse, chaining, unsafe defaults", icon: "wrench" },
  { key: "rogue_agent", name: "Rogue Agent", codes: "RA1, RA2", description: "Self-modification, session persistence", icon: "bot" },
  { key: "system_prompt_leakage", name: "System Prompt Leakage", codes: "P6\u2013P8", description: "Exposing system prompts or internal rules", icon: "eye" },
  { key: "mcp_tool_poisoning", name: "MCP Tool Poisoning", codes: "TP1\u2013TP3", description: "Hidden instructions in MCP tool metadata", icon: "plug" },
  { key: "harmful_content", name: "Harmful Content", codes: "P5", description: "Instructions that could cause harm", icon: "triangle-alert" },
];

export interface EnforcementSettings {
  default_action: unknown;
  categories: unknown;
}

export interface EditorState {
  defaultAction: string;
  categoryActions: Record<string, unknown>;
  saving: boolean;
  dirty: boolean;
}

export function initialEditorState(): EditorState {
  return {
    defaultAction: "observe",
    categoryActions: Object.fromEntries(CATEGORIES.map((c) => [c.key, "observe"])),
    saving: false,
    dirty: false,
  };
}

export type EditorEvent =
  | { type: "take-over"; settings: unknown }
  | { type: "category"; key: string; action: Action }
  | { type: "default"; action: Action }
  | { type: "saving"; saving: boolean }
  | { type: "saved" };

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function editorReducer(state: EditorState, e: EditorEvent): EditorState {
  switch (e.type) {
    case "take-over": {
      // The store's policy as the daemon sent it; a member that is not what it should be counts as absent.
      const s = isRecord(e.settings) ? e.settings : {};
      return {
        ...state,
        defaultAction: typeof s.default_action === "string" ? s.default_action : "observe",
        categoryActions: isRecord(s.categories) ? { ...s.categories } : {},
        dirty: false,
      };
    }
    case "category":
      return { ...state, categoryActions: { ...state.categoryActions, [e.key]: e.action }, dirty: true };
    case "default": {
      const categoryActions: Record<string, unknown> = {};
      for (const k of Object.keys(state.categoryActions)) categoryActions[k] = e.action;
      return { ...state, defaultAction: e.action, categoryActions, dirty: true };
    }
    case "saving":
      return { ...state, saving: e.saving };
    case "saved":
      return { ...state, dirty: false };
  }
}

// The action a card shows: its entry, or the default action when the entry is missing or empty.
export function shownAction(state: EditorState, key: string): string {
  const v = state.categoryActions[key];
  return typeof v === "string" && v !== "" ? v : state.defaultAction;
}

export function canSave(state: EditorState): boolean {
  return state.dirty && !state.saving;
}

export function settingsToSave(state: EditorState): { default_action: string; categories: Record<string, unknown> } {
  return { default_action: state.defaultAction, categories: state.categoryActions };
}

export const SAVED_TOAST = { variant: "success", title: "Enforcement policy saved", description: "Per-category enforcement settings updated." } as const;
export const FAILED_TOAST = { variant: "error", title: "Update failed", description: "Could not save enforcement policy." } as const;

export interface SaveDeps {
  updateEnforcement: (settings: { default_action: string; categories: Record<string, unknown> }) => Promise<unknown>;
  showToast: (t: { variant: "success" | "error"; title: string; description: string }) => void;
  dispatch: (e: EditorEvent) => void;
}

// Save: only while dirty and not saving; the choices and `dirty` stay after a failure.
export async function savePolicy(state: EditorState, deps: SaveDeps): Promise<void> {
  if (!canSave(state)) return;
  deps.dispatch({ type: "saving", saving: true });
  try {
    await deps.updateEnforcement(settingsToSave(state));
    deps.dispatch({ type: "saved" });
    deps.showToast({ ...SAVED_TOAST });
  } catch {
    deps.showToast({ ...FAILED_TOAST });
  } finally {
    deps.dispatch({ type: "saving", saving: false });
  }
}
