import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { alertRecord, type ThreatAlert } from "./alerts";
import { confidenceColour, hasSignals, showsSkill, signalCount, stepIcon } from "./dialogRules";
import { DeepAnalysisBody, ThreatDialogCore } from "./ThreatDialogCore";

const plain = (html: string) => html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim();
const noop = () => {};

const credential = alertRecord(
  { id: "e1", type: "file_open", target: "/home/u/.aws/credentials", skill_name: "cat", allowed: false, timestamp: "2026-01-15T12:00:00Z" },
  "credential",
  "e1",
);

function dialog(threat: ThreatAlert | null, isOpen = true): string {
  return renderToStaticMarkup(
    <ThreatDialogCore isOpen={isOpen} threat={threat} idToken={null} onClose={noop} onInvestigate={noop} onBlockOnce={noop} onAllow={noop} />,
  );
}

describe("ThreatDetailDialog", () => {
  it("draws the credential alert with its red bar and blocked step", () => {
    const html = dialog(credential);
    const t = plain(html);
    expect(t).toContain("Threat Blocked CRITICAL Credential Access Attempt Blocked");
    expect(t).toMatch(/Attack Timeline \d\d:\d\d:\d\d(?: [AP]M)? file_open \/home\/u\/\.aws\/credentials BLOCKED/);
    expect(html).toContain('<ol class="relative ml-3 border-l-2');
    expect(html).toContain('data-colour="red"');
    expect(html).toContain("width:94%");
    expect(t).toContain("Source cat Confidence 94%");
    expect(t).not.toContain("Skill");
    expect(t).not.toContain("PID");
    expect(t).toContain("AI Analysis Blocked attempt to access sensitive file: /home/u/.aws/credentials.");
    expect(t).toContain("Report False Positive Allow (Risky) Block Once Investigate");
    // An alert record carries no signals: the header is dimmed and has no badge.
    expect(html).toContain("opacity-50");
    expect(t).not.toContain("signals");
    expect(html).toContain("border-amber-400");
  });

  it("draws nothing while closed or without a record", () => {
    expect(dialog(credential, false)).toBe("");
    expect(dialog(null)).toBe("");
  });

  it("shows Skill and PID only when they say something", () => {
    const t = plain(dialog({ ...credential, skillName: "evil-skill", pid: 4242 }));
    expect(t).toContain("Source cat Skill evil-skill PID 4242 Confidence");
    for (const skillName of ["cat", "unknown", "unknown-skill", ""]) expect(showsSkill({ ...credential, skillName })).toBe(false);
    expect(plain(dialog({ ...credential, pid: 0 }))).not.toContain("PID");
  });

  it("counts signals without pid and parent process", () => {
    const full: ThreatAlert = {
      ...credential,
      processPath: "/usr/bin/cat",
      pid: 7,
      parentProcess: "bash",
      cmdline: "cat ~/.aws/credentials",
      filesPaths: ["/home/u/.aws/credentials"],
      networkDest: "203.0.113.5:443",
      detectionTags: ["credential-read"],
    };
    expect(signalCount(full)).toBe(5);
    expect(plain(dialog(full))).toContain("Deep Analysis 5 signals");
    expect(hasSignals({ ...credential, pid: 7 })).toBe(true);
    expect(signalCount({ ...credential, pid: 7, parentProcess: "bash" })).toBe(0);
    expect(hasSignals({ ...credential, filesPaths: [], detectionTags: [] })).toBe(false);
    expect(plain(dialog({ ...credential, cmdline: "ls" }))).toContain("Deep Analysis 1 signals");

    const body = plain(renderToStaticMarkup(<DeepAnalysisBody threat={full} investigating={false} analysis={null} investigateError={null} />));
    expect(body).toBe(
      "Process path /usr/bin/cat parent bash $ cat ~/.aws/credentials Files Accessed /home/u/.aws/credentials " +
        "Network Destination 203.0.113.5:443 Detection Signals credential-read",
    );
    // A command line alone makes no "Process" group.
    expect(plain(renderToStaticMarkup(<DeepAnalysisBody threat={{ ...credential, cmdline: "ls" }} investigating={false} analysis={null} investigateError={null} />))).toBe("");
  });

  it.each([
    [{ investigating: true, analysis: null, investigateError: null }, "Analyzing with Claude..."],
    [{ investigating: false, analysis: null, investigateError: "quota exceeded" }, "quota exceeded"],
    [{ investigating: false, analysis: null, investigateError: "Investigation failed" }, "Investigation failed"],
    [{ investigating: false, analysis: "line one\nline two", investigateError: null }, "Claude Investigation line one line two"],
    [{ investigating: false, analysis: null, investigateError: null }, ""],
  ])("shows the investigation box for %j", (state, text) => {
    const html = renderToStaticMarkup(<DeepAnalysisBody threat={credential} {...state} />);
    expect(plain(html)).toBe(text);
    if (state.investigateError) expect(html).toContain("bg-red-50");
    if (state.analysis) expect(html).toContain("whitespace-pre-wrap");
  });

  it.each([
    [95, "red"],
    [90, "red"],
    [89, "orange"],
    [70, "orange"],
    [69, "yellow"],
    [0, "yellow"],
  ])("confidence %d is %s", (c, colour) => {
    expect(confidenceColour(c)).toBe(colour);
  });

  it.each([
    ["file_open", "file"],
    ["Read", "file"],
    ["File Access", "file"],
    ["Network Connect", "globe"],
    ["dns_query", "globe"],
    ["Content Inspection", "chip"],
  ])("step %s gets the %s icon", (action, icon) => {
    expect(stepIcon(action)).toBe(icon);
  });

  it("shows an empty timeline and hostile text as text", () => {
    const html = dialog({ ...credential, timeline: [], title: '<img src=x onerror="alert(1)">', severity: "weird" });
    expect(html).not.toContain("<img");
    expect(plain(html)).toContain("Threat Blocked WEIRD &lt;img src=x");
    expect(html).not.toContain("<li");
    expect(html).not.toContain("border-amber-400");
  });
});
