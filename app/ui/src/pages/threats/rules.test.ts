import { describe, expect, it } from "vitest";
import { analysisText, fileNameOf, isRoutineTarget, threatLists, threatSeverity, threatTitle } from "./rules";

describe("isRoutineTarget", () => {
  it.each([
    "/app/a.js", "/app/a.mjs", "/app/a.cjs", "/app/a.ts", "/app/a.json", "/app/b.node", "/app/c.pyc", "/app/package.json",
    "/lib/libc.so", "/lib/libc.so.6", "/lib/libfoo.so.1.2.3",
    "/a/node_modules/x", "/home/u/.npm/_cacache", "/home/u/.nvm/versions", "/usr/lib/x86_64", "/usr/bin/node",
    "/usr/bin/python3.11", "/usr/bin/deno", "/proc/meminfo", "/proc/version", "/proc/cpuinfo", "/proc/self/status",
    "/sys/fs/cgroup/cpu.max", "/proc/version_signature", "/app/index.bundle.map", "/home/u/.cache/x",
    "/home/u/.local/share/x", "/tmp/x", "/home/u/.cargo/bin", "/proc/42/status",
  ])("%s is routine", (t) => {
    expect(isRoutineTarget(t)).toBe(true);
  });

  it.each([
    "", "/home/u/notes.txt", "/app/A.JS", "/lib/libc.so.", "/lib/libc.so.6a", "/lib/libc.SO", "/proc/abc/status",
    "/proc/42", "/USR/LIB/x", "/home/u/.CACHE/x", "tmp/x", "/app/a.json.bak",
  ])("%j is not routine", (t) => {
    expect(isRoutineTarget(t)).toBe(false);
  });

  it("is not routine without a target", () => {
    expect(isRoutineTarget(undefined)).toBe(false);
    expect(isRoutineTarget(7)).toBe(false);
  });

  it("stays one pass on a long target", () => {
    expect(isRoutineTarget(".so.1".repeat(200_000) + "x")).toBe(false);
    expect(isRoutineTarget("x" + ".1".repeat(500_000))).toBe(false);
  });
});

const ev = (type: string, target: string, skill_name = "bash") => ({ type, target, skill_name, allowed: false });

describe("threatSeverity and threatTitle", () => {
  it.each([
    [ev("attack_chain", "/home/u/a.js"), "critical", "Suspicious file access detected"],
    [ev("OFFENSIVE_PROMPT", ""), "critical", "Suspicious file access detected"],
    [ev("mprotect_wx", "/home/u/.ssh/id_rsa"), "high", "SSH private key access attempt"],
    [ev("file_open", "/home/u/.ssh/id_rsa"), "critical", "SSH private key access attempt"],
    [ev("file_open", "/home/u/.ssh/id_ed25519"), "critical", "SSH private key access attempt"],
    [ev("file_open", "/home/u/.aws/credentials"), "critical", "Cloud credentials access attempt"],
    [ev("file_open", "/etc/shadow"), "critical", "Shadow password file access attempt"],
    [ev("file_open", "/home/u/project/.env"), "high", "Environment secrets access attempt"],
    [ev("file_open", "/etc/passwd"), "high", "System password file access attempt"],
    [ev("file_open", "/etc/app/Secret.yaml"), "high", "Secret/token access attempt"],
    [ev("file_open", "/home/u/.cache/token.json"), "high", "Secret/token access attempt"],
    [ev("network_connect", "203.0.113.5:443", "node"), "high", "Outbound network connection flagged"],
    [ev("process_exec", "/usr/bin/curl"), "medium", "Suspicious process spawn detected"],
    [ev("process_exec", "/usr/bin/curl", "NPM"), "low", "Suspicious process spawn detected"],
    [ev("process_exec", "/opt/lib/libx.so.1"), "low", "Suspicious process spawn detected"],
    [ev("file_open", "/home/u/app/index.js"), "low", "Suspicious file access detected"],
    [ev("file_open", "/home/u/notes.txt"), "low", "Suspicious file access detected"],
    [ev("file_open", "/home/u/.env.credentials"), "critical", "Cloud credentials access attempt"],
    [{ allowed: false }, "low", "Suspicious file access detected"],
    [{ allowed: false, type: 5, target: null, skill_name: {} }, "low", "Suspicious file access detected"],
  ])("%j → %s, %s", (e, severity, title) => {
    expect(threatSeverity(e)).toBe(severity);
    expect(threatTitle(e)).toBe(title);
  });
});

describe("threatLists", () => {
  const events = [
    { id: "a", ...ev("file_open", "/home/u/.ssh/id_rsa") },
    { id: "b", ...ev("file_open", "/home/u/app/index.js") },
    { id: "c", ...ev("file_open", "/home/u/.aws/credentials"), allowed: true },
    { id: "d", ...ev("process_exec", "/usr/bin/curl") },
  ];

  it("hides low severity until asked and splits off the dismissed", () => {
    expect(threatLists(events, new Set(), false)).toEqual({ active: [events[0], events[3]], resolved: [], lowCount: 1 });
    expect(threatLists(events, new Set(["d"]), true)).toEqual({ active: [events[0], events[1]], resolved: [events[3]], lowCount: 1 });
  });
});

describe("detail texts", () => {
  it.each([
    ["/etc/app/conf.d/secret.yaml", "secret.yaml"],
    ["secret.yaml", "secret.yaml"],
    ["/etc/app/", ""],
    [undefined, ""],
  ])("file name of %j is %j", (t, n) => {
    expect(fileNameOf(t)).toBe(n);
  });

  it.each([
    [ev("file_open", "/home/u/.ssh/id_rsa", "cat"), "Process cat attempted to access /home/u/.ssh/id_rsa. This is a highly sensitive credential file."],
    [ev("file_open", "/home/u/.env", ""), "Process node attempted to access /home/u/.env. This file may contain secrets or credentials."],
    [ev("process_exec", "/usr/bin/curl"), "Process bash attempted to access /usr/bin/curl. This operation was flagged by policy rules."],
    [{ ...ev("file_open", "/home/u/a.txt"), allowed: true }, "Process bash accessed /home/u/a.txt. This is a low-severity event that may be routine process behavior."],
  ])("analysis of %j", (e, t) => {
    expect(analysisText(e)).toBe(t);
  });
});
