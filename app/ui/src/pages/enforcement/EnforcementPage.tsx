import { useEffect, useReducer, useRef } from "react";
import {
  Bot,
  BrainCircuit,
  Expand,
  Eye,
  FileOutput,
  Key,
  MessageSquareWarning,
  Package,
  Plug,
  Save,
  ShieldAlert,
  TriangleAlert,
  Upload,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { useUiStore, type EnforcementSettings } from "../../store";
import { showToast } from "../../toast";
import { cn } from "../../lib/cn";
import {
  ACTIONS,
  actionInfo,
  canSave,
  CATEGORIES,
  editorReducer,
  initialEditorState,
  savePolicy,
  settingsToSave,
  shownAction,
  UNKNOWN_TINT,
  type Action,
  type EditorEvent,
  type EditorState,
  type IconName,
} from "./policy";

const ICONS: Record<IconName, LucideIcon> = {
  key: Key,
  upload: Upload,
  "shield-alert": ShieldAlert,
  "message-warning": MessageSquareWarning,
  package: Package,
  expand: Expand,
  "file-output": FileOutput,
  "brain-circuit": BrainCircuit,
  wrench: Wrench,
  bot: Bot,
  eye: Eye,
  plug: Plug,
  "triangle-alert": TriangleAlert,
};

function ActionButtons({ current, small, onChoose }: { current: string; small?: boolean; onChoose: (a: Action) => void }) {
  return (
    <div className={cn("flex", small ? "gap-1.5" : "gap-2")}>
      {ACTIONS.map((a) => (
        <button
          key={a.action}
          type="button"
          aria-pressed={current === a.action}
          className={cn(
            "rounded-md border font-medium transition-colors",
            small ? "px-2.5 py-1 text-xs" : "flex-1 px-4 py-2 text-sm",
            current === a.action ? a.chosen : "bg-card text-muted-foreground hover:bg-muted",
          )}
          onClick={() => onChoose(a.action)}
        >
          {a.label}
        </button>
      ))}
    </div>
  );
}

// The page as drawn from the editor state.
export function EnforcementView({ state, dispatch, onSave }: { state: EditorState; dispatch: (e: EditorEvent) => void; onSave: () => void }) {
  return (
    <div className="space-y-6">
      <div>
        <h1 className="text-2xl font-bold">Enforcement Policy</h1>
        <p className="mt-1 text-sm text-muted-foreground">Configure how Halvorin responds to each threat category</p>
      </div>
      <div className="rounded-lg border bg-card p-4 shadow-sm">
        <div className="font-semibold">Default Action</div>
        <p className="mb-3 text-sm text-muted-foreground">Applies to all categories. Override individually below.</p>
        <ActionButtons current={state.defaultAction} onChoose={(action) => dispatch({ type: "default", action })} />
      </div>
      <div className="grid grid-cols-1 gap-3 lg:grid-cols-2">
        {CATEGORIES.map((c) => {
          const current = shownAction(state, c.key);
          const Icon = ICONS[c.icon];
          return (
            <div key={c.key} className="flex gap-3 rounded-lg border bg-card p-4 shadow-sm" data-category={c.key} data-action={current}>
              <div className={cn("flex h-9 w-9 shrink-0 items-center justify-center rounded-md", actionInfo(current)?.tint ?? UNKNOWN_TINT)}>
                <Icon className="h-5 w-5" aria-hidden />
              </div>
              <div className="min-w-0 flex-1 space-y-1">
                <div className="font-medium">{c.name}</div>
                <div className="text-sm text-muted-foreground">{c.description}</div>
                <div className="font-mono text-xs text-muted-foreground">{c.codes}</div>
                <div className="pt-1">
                  <ActionButtons small current={current} onChoose={(action) => dispatch({ type: "category", key: c.key, action })} />
                </div>
              </div>
            </div>
          );
        })}
      </div>
      <div className="flex items-center justify-between gap-4">
        <div className="flex flex-wrap gap-4 text-xs">
          {ACTIONS.map((a) => (
            <span key={a.action} className="flex items-center gap-1.5">
              <span className={cn("h-2 w-2 rounded-full", a.dot)} />
              <span className={cn("font-semibold", a.text)}>{a.label}</span>
              <span className="text-muted-foreground">{` — ${a.hint}`}</span>
            </span>
          ))}
        </div>
        <button
          type="button"
          className="inline-flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
          disabled={!canSave(state)}
          onClick={onSave}
        >
          <Save className="h-4 w-4" aria-hidden />
          {state.saving ? "Saving..." : "Save Policy"}
        </button>
      </div>
    </div>
  );
}

export function EnforcementPage() {
  const enforcement = useUiStore((s) => s.enforcement);
  const fetchEnforcement = useUiStore((s) => s.fetchEnforcement);
  const updateEnforcement = useUiStore((s) => s.updateEnforcement);
  // An earlier visit's copy is shown at once.
  const [state, dispatch] = useReducer(editorReducer, enforcement, (e: unknown) =>
    e ? editorReducer(initialEditorState(), { type: "take-over", settings: e }) : initialEditorState(),
  );
  const latest = useRef(state);
  latest.current = state;

  // The store's copy is taken over again whenever a load or a save replaces it.
  useEffect(() => {
    if (enforcement) dispatch({ type: "take-over", settings: enforcement });
  }, [enforcement]);

  useEffect(() => {
    void fetchEnforcement();
  }, [fetchEnforcement]);

  // The categories go back as they were taken over (values the daemon sent that are not texts included).
  const save = (settings: ReturnType<typeof settingsToSave>) => updateEnforcement(settings as EnforcementSettings);
  const onSave = () => void savePolicy(latest.current, { updateEnforcement: save, showToast, dispatch });
  return <EnforcementView state={state} dispatch={dispatch} onSave={onSave} />;
}
