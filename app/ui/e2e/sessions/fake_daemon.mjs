// A fake daemon behind the page's fake bridge: answers the backend's `daemon_api` command from
// tables the test fills, records every call, and fails as the backend does ("daemon {method}
// {path} -> {status}").
const REASONS = { 400: "Bad Request", 404: "Not Found", 422: "Unprocessable Entity", 500: "Internal Server Error" };

export function session(id, fields = {}) {
  return {
    id,
    agent_type: "claude",
    actor: "ops@example.com",
    declared_scope: [],
    state: "EXPIRED",
    privileged: false,
    start_time: "2026-01-15T10:00:00Z",
    end_time: "2026-01-15T10:30:00Z",
    event_count: 0,
    ...fields,
  };
}

export class FakeDaemon {
  constructor() {
    this.calls = [];
    this.sessions = [];
    this.contained = [];
    this.policies = new Map(); // session id -> SessionPolicy
    this.violations = [];
    this.sessionEvents = new Map(); // session id -> events
    this.llmEvents = [];
    this.fail = new Map(); // "METHOD path" -> status
  }

  count(pred) {
    return this.calls.filter((c) => (typeof pred === "string" ? c.path === pred : pred(c))).length;
  }

  error(method, path, status) {
    return new Error(`daemon ${method} ${path} -> ${status} ${REASONS[status] ?? ""}`.trim());
  }

  async invoke(name, args) {
    if (name !== "daemon_api") throw new Error(`Command ${name} not found`);
    const { method, path, body } = args;
    this.calls.push({ method, path, body });
    const forced = this.fail.get(`${method} ${path}`);
    if (forced) throw this.error(method, path, forced);
    const m = /^\/api\/v1\/sessions\/([^/?]+)(\/policy|\/events)?$/.exec(path);
    if (method === "GET" && path === "/api/v1/sessions") return this.sessions;
    if (method === "POST" && path === "/api/v1/sessions") {
      const id = `new-${this.sessions.length + 1}`;
      this.sessions.unshift(session(id, { agent_type: body.agent_type, actor: body.actor, state: "ACTIVE", end_time: null }));
      return { id, state: "ACTIVE" };
    }
    if (method === "GET" && path === "/api/v1/containment/status")
      return {
        available: true,
        active_sessions: this.contained.length,
        contained_pid_count: 0,
        sessions: this.contained.map((id) => ({ session_id: id, agent_type: "claude", root_pid: 1, contained_pids: [], cgroup_path: "/x" })),
      };
    if (method === "GET" && path === "/api/v1/observer/violations?limit=100") return this.violations;
    if (method === "GET" && path === "/api/v1/events?limit=200&kind=llm_request,llm_response,llm_tool_call") return this.llmEvents;
    if (m) {
      const id = decodeURIComponent(m[1]);
      if (method === "GET" && m[2] === "/policy") {
        const p = this.policies.get(id);
        if (!p) throw this.error(method, path, 404);
        return p;
      }
      if (method === "GET" && m[2] === "/events") return { session_id: id, events: this.sessionEvents.get(id) ?? [] };
      if (method === "DELETE" && !m[2]) throw this.error(method, path, 404);
    }
    throw this.error(method, path, 404);
  }
}
