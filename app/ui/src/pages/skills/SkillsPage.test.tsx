import { describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";

vi.mock("../../store", () => ({ useUiStore: (sel: (s: unknown) => unknown) => sel({ scanSkillsAuto: async () => null }) }));

import { SkillsPage, SkillsView } from "./SkillsPage";
import { INITIAL_SCAN_STATE, scanReport } from "./report";

// Markup as plain text: tags dropped, entities decoded.
function textOf(html: string): string {
  return html
    .replace(/<[^>]+>/g, " ")
    .replace(/&amp;/g, "&")
    .replace(/&#x27;/g, "'")
    .replace(/&quot;/g, '"')
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/\s+/g, " ");
}

const view = (state = INITIAL_SCAN_STATE, result: unknown = state.result) =>
  renderToStaticMarkup(<SkillsView state={state} report={result === null ? null : scanReport(result)} onScan={() => {}} />);

describe("Agent Skills page", () => {
  it("opens with the invitation and the scan button", () => {
    const t = textOf(renderToStaticMarkup(<SkillsPage />));
    expect(t).toContain("Agent Skills Audit");
    expect(t).toContain("Scan All Agent Skills");
    expect(t).toContain("Scan agent skills to detect security vulnerabilities before they run");
    expect(t).toContain("Covers Claude, Cursor, Windsurf, Gemini, Continue, Codex, Aider — across all users.");
  });

  it("shows the progress panel only while scanning without a result", () => {
    const t = textOf(view({ scanning: true, result: null, error: null }));
    expect(t).toContain("Scanning...");
    expect(t).toContain("Scanning agent skill surfaces...");
    const withResult = textOf(view({ scanning: true, result: { results: [] }, error: null }));
    expect(withResult).not.toContain("Scanning agent skill surfaces...");
    expect(withResult).toContain("No AI agent skill surfaces found on this host.");
  });

  it("no locations: tiles 0, '--', Total Findings in emerald, no banner", () => {
    const html = view({ scanning: false, result: { roots_found: 0, files_scanned: 0, results: [], overall_risk: "clean" }, error: null });
    const t = textOf(html);
    expect(t).toContain("Surfaces 0 --");
    expect(t).toContain("Files Scanned 0");
    expect(html).toMatch(/Total Findings<\/div><div class="text-2xl font-bold text-emerald-600">0</);
    expect(html).toMatch(/Risk Score<\/div><div class="text-2xl font-bold text-emerald-600">0\/100</);
    expect(t).toContain("No AI agent skill surfaces found on this host.");
    expect(html).not.toContain("data-summary");
  });

  it("two injection reports only: 2 issues across 0 categories, Clean, SAFE", () => {
    const result = {
      roots_found: 1,
      files_scanned: 4,
      results: [
        {
          agent: "claude",
          kind: "skills",
          path: "/home/u/.claude/skills",
          owner: "u",
          files_scanned: 4,
          injection_reports: [
            { path: "/home/u/.claude/skills/a.md", findings: [{ signals: ["ignore previous", "hidden"] }] },
            { path: "/home/u/.claude/skills/b.md", findings: [] },
          ],
        },
      ],
    };
    const html = view({ scanning: false, result, error: null });
    const t = textOf(html);
    expect(t).toContain("2 issues across 0 categories");
    expect(t).toContain("Clean");
    expect(t).toContain("SAFE");
    expect(t).toContain("Claude / skills");
    expect(t).toContain("owner: u");
    expect(t).toContain("Injection Reports");
    expect(t).toContain("a.md prompt injection ignore previous; hidden");
    expect(t).toContain("b.md prompt injection flagged");
    expect(html).not.toContain("data-summary");
  });

  it("paths show a right-to-left override as a visible escape", () => {
    const result = {
      roots_found: 1,
      files_scanned: 1,
      results: [
        {
          agent: "claude",
          kind: "skills",
          path: "/home/u/.claude/evil\u202egnp.exe",
          owner: "u",
          files_scanned: 1,
          injection_reports: [{ path: "/home/u/.claude/evil\u202egnp.exe/a\u202edm.sh", findings: [] }],
        },
      ],
    };
    const t = textOf(view({ scanning: false, result, error: null }));
    expect(t).toContain("/home/u/.claude/evil\\u{202e}gnp.exe");
    expect(t).toContain("a\\u{202e}dm.sh prompt injection");
    expect(t).not.toContain("\u202e");
  });

  it("summary banner with counts, chips and verdict; critical groups open, medium closed", () => {
    const finding = (severity: string, rule: string, category: string) => ({
      rule_id: rule,
      pattern_name: "pat-" + rule,
      category,
      severity,
      confidence: 1,
      message: "msg " + rule,
      file: "/x/y/SKILL.md",
      start_line: 3,
      matched_text: "<img src=x onerror=alert(1)>",
      explanation: "why",
      remediation: "fix",
    });
    const result = {
      roots_found: 1,
      files_scanned: 1,
      results: [{ agent: "cursor", kind: "rules", path: "/p", owner: "o", files_scanned: 1, pattern_findings: [finding("Critical", "PE3", "prompt_injection"), finding("Medium", "TM1", "tool_misuse")] }],
    };
    const html = view({ scanning: false, result, error: "earlier failure" });
    const t = textOf(html);
    expect(t).toContain("earlier failure");
    expect(t).toContain("2 findings across 2 categories");
    expect(t).toContain("1 CRITICAL");
    expect(t).toContain("1 MEDIUM");
    expect(t).toContain("Prompt Injection: 1");
    expect(t).toContain("tool misuse: 1");
    expect(t).toContain("18/100");
    expect(t).toContain("PE3 pat-PE3 msg PE3 SKILL.md:3");
    expect(t).not.toContain("pat-TM1");
    expect(html).toContain("border-purple-300 text-purple-700");
    // Finding rows start closed: the matched text is not drawn, and nothing is inserted as markup.
    expect(html).not.toContain("<img");
  });
});
