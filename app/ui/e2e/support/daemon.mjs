// The built halvorin-daemon on a temporary root with its HTTP API on a free loopback port, as
// daemon/tests/support starts it: every path below one temporary directory, as nobody when run as
// root. Stopped and removed by stop().
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BIN_DIR } from "./bridge_host.mjs";

export function daemonMissing() {
  const bin = join(BIN_DIR, "halvorin-daemon");
  return existsSync(bin) ? null : `${bin} not built`;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Daemon {
  static async start({ timeoutMs = 30000 } = {}) {
    const d = new Daemon();
    await d.#start(timeoutMs);
    return d;
  }

  async #start(timeoutMs) {
    this.dir = mkdtempSync(join(tmpdir(), "hv-ui-daemon-"));
    chmodSync(this.dir, 0o777);  // the unprivileged daemon writes here
    this.port = await freePort();
    this.socket = join(this.dir, "d.sock");
    const config = join(this.dir, "daemon.toml");
    writeFileSync(config, `[daemon]\nsocket_path = "${this.socket}"\n\n[http_api]\nbind = "127.0.0.1:${this.port}"\n`);
    chmodSync(config, 0o644);
    const env = {
      PATH: "/usr/bin:/bin",
      TMPDIR: this.dir,
      HOME: join(this.dir, "home"),
      HALVORIN_TEST_ROOT: join(this.dir, "root"),
      HALVORIN_CONFIG: config,
      HALVORIN_GATEWAY_ADDR: `127.0.0.1:${await freePort()}`,
    };
    const root = process.getuid?.() === 0;
    this.output = "";
    this.proc = spawn(join(BIN_DIR, "halvorin-daemon"), [], {
      env,
      cwd: this.dir,
      stdio: ["ignore", "pipe", "pipe"],
      ...(root ? { uid: 65534, gid: 65534 } : {}),
    });
    this.proc.stdout.on("data", (b) => (this.output += b));
    this.proc.stderr.on("data", (b) => (this.output += b));
    this.exited = new Promise((resolve) => this.proc.on("exit", resolve));
    let done = false;
    this.exited.then(() => (done = true));

    const until = Date.now() + timeoutMs;
    while (!(this.output.includes("Halvorin Security daemon ready") && this.output.includes("HTTP management API listening"))) {
      if (done || Date.now() > until) throw new Error(`daemon did not start:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    for (const p of [join(this.dir, "home/.config/halvorin/api-token"), join(this.dir, "halvorin-api-token"),
                     join(this.dir, "root/var/lib/halvorin/api-token")]) {
      if (existsSync(p)) {
        this.tokenPath = p;
        this.token = readFileSync(p, "utf8").trim();
        break;
      }
    }
    if (!this.token) throw new Error(`daemon wrote no API token:\n${this.output}`);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // One API call with the token; the reply's status and parsed body (text when not JSON).
  async call(method, path, body) {
    const r = await fetch(this.url + path, {
      method,
      headers: { authorization: `Bearer ${this.token}`, ...(body !== undefined ? { "content-type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      /* not JSON */
    }
    return { status: r.status, body: parsed };
  }

  // A session through POST /api/v1/sessions ({actor, agent_type}).
  postSession(body) {
    return this.call("POST", "/api/v1/sessions", body);
  }

  // One event of a session through POST /api/v1/sessions/:id/events.
  postSessionEvent(id, event) {
    return this.call("POST", `/api/v1/sessions/${encodeURIComponent(id)}/events`, event);
  }

  // One agent hook event through POST /api/v1/hook-event.
  postHookEvent(event) {
    return this.call("POST", "/api/v1/hook-event", event);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      const t = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(t);
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}
