import { useEffect, useReducer, useRef } from "react";
import { FileCode, FolderOpen, Key, Lock, Plus, Save, Shield, Trash2, type LucideIcon } from "lucide-react";
import { daemonFetch } from "../../bridge";
import { showToast } from "../../toast";
import { cn } from "../../lib/cn";
import {
  actionOf,
  BLOCKDIR,
  customRules,
  descriptionOf,
  editorReducer,
  initialState,
  loadRules,
  patternOf,
  saveRules,
  shownDescription,
  statusText,
  TEMPLATES,
  templateRuleList,
  type EditorEvent,
  type EditorState,
  type FetchLike,
  type Template,
} from "./rules";

const ICONS: Record<Template["icon"], LucideIcon> = { key: Key, "file-code": FileCode, lock: Lock, "folder-open": FolderOpen };

function ActionPill({ action, onClick }: { action: string; onClick?: () => void }) {
  const block = action === "block";
  const className = cn(
    "inline-flex shrink-0 items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs font-semibold uppercase",
    block ? "border-red-200 bg-red-50 text-red-700" : "border-green-200 bg-green-50 text-green-700",
  );
  const content = (
    <>
      <span className={cn("h-1.5 w-1.5 rounded-full", block ? "bg-red-500" : "bg-green-500")} />
      {action.toUpperCase()}
    </>
  );
  return onClick ? (
    <button type="button" className={className} onClick={onClick}>
      {content}
    </button>
  ) : (
    <span className={className}>{content}</span>
  );
}

function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={cn("relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors", on ? "bg-primary" : "bg-gray-300")}
      onClick={() => onChange(!on)}
    >
      <span className={cn("inline-block h-4 w-4 rounded-full bg-white shadow transition-transform", on ? "translate-x-4" : "translate-x-0.5")} />
    </button>
  );
}

// The page as drawn from its state.
export function FileAccessView({ state, dispatch, onSave }: { state: EditorState; dispatch: (e: EditorEvent) => void; onSave: () => void }) {
  if (state.loading) return <div className="flex h-64 items-center justify-center text-muted-foreground">Loading file access rules...</div>;
  const custom = customRules(state.rules);
  const templated = templateRuleList(state.rules);
  return (
    <div className="space-y-6">
      <div>
        <h1 className="text-2xl font-bold">File Access Control</h1>
        <p className="mt-1 text-sm text-muted-foreground">Control which files AI agents can access. Rules are enforced at the kernel level via eBPF.</p>
      </div>
      <div className="flex items-center justify-between rounded-lg border bg-card px-4 py-3 shadow-sm">
        <div className="flex items-center gap-2 text-sm font-medium">
          <Shield className="h-4 w-4 text-primary" aria-hidden />
          <span data-status>{statusText(state.rules)}</span>
        </div>
        <button
          type="button"
          className="inline-flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
          disabled={state.saving}
          onClick={onSave}
        >
          <Save className="h-4 w-4" aria-hidden />
          {state.saving ? "Saving..." : "Save"}
        </button>
      </div>
      <div className="space-y-2">
        <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">Quick Templates</h2>
        <div className="grid grid-cols-2 gap-3">
          {TEMPLATES.map((t) => {
            const on = state.activeTemplates.has(t.id);
            const Icon = ICONS[t.icon];
            return (
              <div key={t.id} className={cn("rounded-lg border p-4 shadow-sm", on ? "border-primary bg-primary/5" : "bg-card")} data-template={t.id} data-on={on}>
                <div className="flex items-start gap-3">
                  <div className={cn("flex h-9 w-9 shrink-0 items-center justify-center rounded-md", on ? "bg-primary text-primary-foreground" : "bg-muted text-muted-foreground")}>
                    <Icon className="h-5 w-5" aria-hidden />
                  </div>
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center justify-between gap-2">
                      <span className="font-medium">{t.name}</span>
                      <Switch on={on} label={t.name} onChange={(v) => dispatch({ type: "template", id: t.id, on: v })} />
                    </div>
                    <p className="text-sm text-muted-foreground">{t.description}</p>
                  </div>
                </div>
                {on && t.id === BLOCKDIR && (
                  <label className="mt-3 block text-xs font-medium">
                    Directory to block
                    <input
                      className="mt-1 w-full rounded-md border bg-background px-2 py-1.5 font-mono text-sm"
                      value={state.directory}
                      placeholder="/home/user/my-project"
                      onChange={(e) => dispatch({ type: "directory", value: e.target.value })}
                    />
                  </label>
                )}
                {on && t.id !== BLOCKDIR && (
                  <div className="mt-3 flex flex-wrap gap-1.5">
                    {t.patterns.map((p) => (
                      <span key={p.pattern} className="rounded bg-muted px-1.5 py-0.5 font-mono text-xs">
                        {p.pattern}
                      </span>
                    ))}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      </div>
      <div className="space-y-2">
        <div className="flex items-center justify-between">
          <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">Custom Rules</h2>
          <button type="button" className="inline-flex items-center gap-1.5 rounded-md border px-3 py-1.5 text-sm font-medium hover:bg-muted" onClick={() => dispatch({ type: "add-rule" })}>
            <Plus className="h-4 w-4" aria-hidden />
            Add Rule
          </button>
        </div>
        {custom.length === 0 ? (
          <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed p-8 text-center">
            <FolderOpen className="h-8 w-8 text-muted-foreground" aria-hidden />
            <div className="font-medium">No custom rules defined</div>
            <div className="text-sm text-muted-foreground">
              Add rules to block or allow specific files or folders (use glob patterns like <code className="font-mono">~/.config/*</code>)
            </div>
          </div>
        ) : (
          <div className="space-y-2">
            {custom.map((r, i) => (
              <div key={`${r.id}-${i}`} className="flex items-center gap-2 rounded-lg border bg-card px-3 py-2" data-custom-rule>
                <input
                  className="min-w-0 flex-1 rounded-md border bg-background px-2 py-1.5 font-mono text-sm"
                  value={patternOf(r)}
                  placeholder="e.g. ~/.config/secrets/*"
                  onChange={(e) => dispatch({ type: "pattern", id: r.id, value: e.target.value })}
                />
                <ActionPill action={actionOf(r)} onClick={() => dispatch({ type: "flip", id: r.id })} />
                <button type="button" aria-label="Delete rule" className="rounded-md p-1.5 text-muted-foreground hover:bg-red-50 hover:text-red-600" onClick={() => dispatch({ type: "remove", id: r.id })}>
                  <Trash2 className="h-4 w-4" aria-hidden />
                </button>
              </div>
            ))}
          </div>
        )}
      </div>
      {templated.length > 0 && (
        <div className="space-y-2">
          <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">Active Template Rules</h2>
          <div className="divide-y rounded-lg border bg-card">
            {templated.map((r, i) => (
              <div key={`${r.id}-${i}`} className="flex items-center gap-3 px-3 py-2 text-sm" data-template-rule>
                <span className="shrink-0 font-mono">{patternOf(r)}</span>
                <span className="min-w-0 flex-1 truncate text-muted-foreground">{shownDescription(descriptionOf(r))}</span>
                <ActionPill action={actionOf(r)} />
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

const reduce = (s: EditorState, e: EditorEvent) => editorReducer(s, e);

export function FileAccessPage() {
  const [state, dispatch] = useReducer(reduce, undefined, initialState);
  const latest = useRef(state);
  latest.current = state;

  useEffect(() => {
    let live = true;
    void loadRules(daemonFetch as FetchLike).then((e) => {
      if (live) dispatch(e);
    });
    return () => {
      live = false;
    };
  }, []);

  const onSave = async () => {
    if (latest.current.saving) return;
    dispatch({ type: "saving", saving: true });
    const toast = await saveRules(latest.current.rules, daemonFetch as FetchLike);
    showToast(toast);
    dispatch({ type: "saving", saving: false });
  };
  return <FileAccessView state={state} dispatch={dispatch} onSave={() => void onSave()} />;
}
