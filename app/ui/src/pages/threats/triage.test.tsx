import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { ThreatEvent } from "./rules";
import { initialTriage, triage, unblockFileNotice, type TriageAction, type TriageState } from "./triage";
import { ThreatsView } from "./ThreatsView";

const plain = (html: string) => html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim();

function view(events: ThreatEvent[], state: TriageState): string {
  return plain(renderToStaticMarkup(<ThreatsView events={events} state={state} dispatch={() => {}} />));
}

function run(actions: TriageAction[]): TriageState {
  return actions.reduce(triage, initialTriage());
}

const secret = { id: "s", type: "file_open", target: "/etc/app/conf.d/secret.yaml", skill_name: "cat", allowed: false, timestamp: "2026-01-15T12:00:00Z" };
const indexJs = { id: "i", type: "file_open", target: "/home/u/app/index.js", skill_name: "cat", allowed: false, timestamp: "2026-01-15T12:00:01Z" };

describe("Threats page", () => {
  it("shows the empty state and no show-low button without denied events", () => {
    const t = view([{ ...secret, allowed: true }], initialTriage());
    expect(t).toContain("0 active · 0 resolved");
    expect(t).toContain("No threats detected Security events will appear here");
    expect(t).not.toContain("low severity");
  });

  it("hides index.js until Show 1 low severity", () => {
    const events = [secret, indexJs];
    const before = view(events, initialTriage());
    expect(before).toContain("1 active · 0 resolved Show 1 low severity");
    expect(before).not.toContain("/home/u/app/index.js");
    const after = view(events, run([{ kind: "toggleLow" }]));
    expect(after).toContain("2 active · 0 resolved Hide 1 low severity");
    expect(after).toContain("/home/u/app/index.js");
  });

  it("shows a right-to-left override in a target and a process name as an escape", () => {
    const rlo = { ...secret, id: "r", target: "/home/u/.ssh/id_rsa\u202egnp.exe", skill_name: "cat\u202ekcod" };
    const list = view([rlo], initialTriage());
    expect(list).toContain("/home/u/.ssh/id_rsa\\u{202e}gnp.exe");
    expect(list).not.toContain("\u202e");
    const detail = view([], { ...initialTriage(), selected: rlo });
    expect(detail).toContain("/home/u/.ssh/id_rsa\\u{202e}gnp.exe");
    expect(detail).toContain("cat\\u{202e}kcod");
    expect(detail).not.toContain("\u202e");
  });

  it("moves a dismissed event to Resolved and closes its detail view", () => {
    const s = run([{ kind: "select", event: secret }, { kind: "dismiss", event: secret }]);
    expect(s.selected).toBeNull();
    expect(view([secret], s)).toBe("Threats 0 active · 1 resolved Resolved Secret/token access attempt /etc/app/conf.d/secret.yaml");
    // The page starts over when it is shown again.
    expect(view([secret], initialTriage())).toContain("1 active · 0 resolved");
  });

  it("whitelists a file name once and trusts node for a nameless process", () => {
    const again = { ...secret, id: "s2" };
    const s = run([
      { kind: "whitelist", event: secret },
      { kind: "whitelist", event: again },
      { kind: "trust", event: { ...indexJs, skill_name: "" } },
    ]);
    expect(s.whitelisted).toEqual(["secret.yaml"]);
    expect(s.trusted).toEqual(["node"]);
    expect([...s.dismissed]).toEqual(["s", "s2", "i"]);
    expect(unblockFileNotice(secret)).toEqual({ policy: { action: "unblock_file", name: "secret.yaml" } });
    const detail = view([], { ...s, selected: indexJs });
    expect(detail).toContain("Whitelisted paths: secret.yaml Trusted processes: node");
  });

  it("keeps the selected event after it leaves the store", () => {
    const t = view([], run([{ kind: "select", event: secret }]));
    expect(t).toContain("Back to Threats");
    expect(t).toContain("Target /etc/app/conf.d/secret.yaml Process cat Type file_open");
    expect(t).toContain("Action Taken Blocked by security policy");
    expect(t).toContain("Analysis Process cat attempted to access /etc/app/conf.d/secret.yaml. This file may contain secrets or credentials.");
    expect(t).toContain("Whitelist Path Trust Process Dismiss");
    expect(t).not.toContain("Reason");
  });

  it("falls back for an event without process or type, and shows its reason", () => {
    const e = { id: "x", target: '<img src=x onerror="alert(1)">', allowed: true, reason: "policy: deny ~/.ssh" };
    const html = renderToStaticMarkup(<ThreatsView events={[]} state={{ ...initialTriage(), selected: e }} dispatch={() => {}} />);
    expect(html).not.toContain("<img");
    const t = plain(html);
    expect(t).toContain("Process node Type File Access");
    expect(t).toContain("Flagged — allowed by policy");
    expect(t).toContain("Reason policy: deny ~/.ssh");
  });
});
