// The backend's command registry without a window (build/bin/bridge_host): the page's fake bridge
// forwards invoke() here, one JSON line per call, and the host's events back to listen handlers.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const BIN_DIR = process.env.HV_BIN_DIR ?? join(new URL("../../", import.meta.url).pathname, "../../build/bin");

export function bridgeHostMissing() {
  const bin = join(BIN_DIR, "bridge_host");
  return existsSync(bin) ? null : `${bin} not built`;
}

export class BridgeHost {
  constructor({ env = {}, args = [] } = {}) {
    this.proc = spawn(join(BIN_DIR, "bridge_host"), args, {
      env: { ...process.env, ...env },
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.pending = new Map();
    this.nextId = 1;
    this.onEvent = null;
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const m = JSON.parse(line);
      if ("event" in m) return this.onEvent?.(m.event, m.payload);
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if ("err" in m) p.reject(new Error(m.err));
      else p.resolve(m.ok);
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => {
      for (const p of this.pending.values()) p.reject(new Error(`bridge_host exited (${code})`));
      this.pending.clear();
      resolve(code);
    }));
  }

  invoke(cmd, args) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + "\n");
    });
  }

  // Ends the input: the host finishes the calls in flight and exits.
  async close() {
    this.proc.stdin.end();
    return this.exited;
  }
}
