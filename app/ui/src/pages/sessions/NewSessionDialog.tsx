import { useState } from "react";
import { daemonRequest } from "./api";
import { agentTypeEmoji, createSessionBody } from "./sessionRules";

export interface NewSessionDialogProps {
  onClose: () => void;
  onCreated: () => void;
}

const FIELD = "mt-1 w-full rounded-md border border-input bg-background px-3 py-2 text-sm outline-none focus:border-ring";

export function NewSessionDialog({ onClose, onCreated }: NewSessionDialogProps) {
  const [agentType, setAgentType] = useState("claude");
  const [actor, setActor] = useState("");
  const [scope, setScope] = useState("");
  const [ttl, setTtl] = useState("");
  const [error, setError] = useState("");
  const [creating, setCreating] = useState(false);

  const create = async () => {
    const r = createSessionBody({ agentType, actor, scope, ttl });
    if ("error" in r) {
      setError(r.error);
      return;
    }
    setError("");
    setCreating(true);
    try {
      const reply = await daemonRequest("/sessions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(r.body),
      });
      if (reply.ok) {
        onCreated();
        onClose();
      } else {
        // A reply outside 2xx shows its text; a request that threw shows its name and message.
        setError(reply.threw ? reply.text : `Error: ${reply.text}`);
      }
    } finally {
      setCreating(false);
    }
  };

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50" onClick={onClose} data-testid="dialog-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="new-session-title"
        className="w-full max-w-md rounded-lg border bg-card p-6 shadow-lg"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="new-session-title" className="text-lg font-semibold">
          New Session
        </h2>
        <div className="mt-4 flex flex-col gap-3 text-sm">
          <label className="font-medium">
            Agent type
            <select className={FIELD} value={agentType} onChange={(e) => setAgentType(e.target.value)} name="agent_type">
              {agentTypeEmoji.map(([t, emoji]) => (
                <option key={t} value={t}>
                  {emoji} {t.charAt(0).toUpperCase() + t.slice(1)}
                </option>
              ))}
              <option value="custom">Custom</option>
            </select>
          </label>
          <label className="font-medium">
            Actor (user / identity)
            <input className={FIELD} value={actor} onChange={(e) => setActor(e.target.value)} placeholder="alice@example.com" name="actor" />
          </label>
          <label className="font-medium">
            Declared scope (comma-separated)
            <input className={FIELD} value={scope} onChange={(e) => setScope(e.target.value)} placeholder="read_files, query_db, send_slack" name="scope" />
          </label>
          <label className="font-medium">
            TTL (seconds, leave blank for no expiry)
            <input className={FIELD} type="number" min={60} value={ttl} onChange={(e) => setTtl(e.target.value)} placeholder="3600" name="ttl" />
          </label>
          {error !== "" && (
            <p className="break-words text-sm text-red-600" role="alert">
              {error}
            </p>
          )}
        </div>
        <div className="mt-6 flex justify-end gap-2">
          <button type="button" className="rounded-md border px-4 py-2 text-sm font-medium hover:bg-muted" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground disabled:opacity-60"
            onClick={() => void create()}
            disabled={creating}
          >
            {creating ? "Creating…" : "Create Session"}
          </button>
        </div>
      </div>
    </div>
  );
}
