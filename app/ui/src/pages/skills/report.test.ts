import { describe, expect, it } from "vitest";
import {
  categorySummary,
  gaugeColor,
  gaugeGeometry,
  groupBySeverity,
  installVerdict,
  injectionSignals,
  issuesHeadline,
  findingsHeadline,
  locationReport,
  ruleBadgeColour,
  scanReducer,
  scanReport,
  scoreLevel,
  severityCounts,
  skillRiskScore,
  supplyDetails,
  INITIAL_SCAN_STATE,
  type PatternFinding,
} from "./report";

const f = (severity: unknown, confidence: unknown, category = "prompt_injection"): PatternFinding => ({ severity, confidence, category });

describe("skillRiskScore", () => {
  it.each([
    ["empty", [], 0],
    ["13.5 rounds half up to 14", [f("critical", 0.5), f("high", 0.5), f("medium", 0.5), f("low", 1.0)], 14],
    ["8 critical × 1.0 caps at 100", Array.from({ length: 8 }, () => f("Critical", 1.0)), 100],
    ["12.5 gives 13", [f("high", 0.5), f("medium", 0.5), f("critical", 0.5)], 13],
    ["decimal half 3.5 (0.35 high + 0.35 medium) gives 4", [f("high", 0.35), f("medium", 0.35)], 4],
    ["capitalised severities weigh like lower case", [f("Critical", 1), f("High", 1), f("Medium", 1), f("Low", 1)], 26],
    ["missing severity counts as low", [f(undefined, 1)], 1],
    ["confidence 0 adds nothing", [f("critical", 0), f("high", 0)], 0],
  ])("%s", (_name, findings, score) => {
    expect(skillRiskScore(findings as PatternFinding[])).toBe(score);
  });

  it("survives bad confidences and severities", () => {
    expect(skillRiskScore([f("Severe", 1), f("high", 2), f("high", -1), f("high", "x"), f(7, null)])).toBe(1 + 7 + 0 + 0 + 0);
    const many = Array.from({ length: 5000 }, (_, i) => f(["low", "medium", "high", "critical"][i % 4], (i % 10) / 10));
    expect(skillRiskScore(many)).toBe(100);
  });
});

describe("levels, verdicts and gauge colours", () => {
  it.each([
    [0, "clean", "SAFE", "#10b981"],
    [1, "low", "SAFE", "#10b981"],
    [14, "low", "SAFE", "#10b981"],
    [20, "low", "SAFE", "#10b981"],
    [21, "medium", "CAUTION", "#f59e0b"],
    [50, "medium", "CAUTION", "#f59e0b"],
    [51, "high", "DO NOT INSTALL", "#ef4444"],
    [80, "high", "DO NOT INSTALL", "#ef4444"],
    [81, "critical", "DO NOT INSTALL", "#991b1b"],
    [100, "critical", "DO NOT INSTALL", "#991b1b"],
  ])("score %i", (score, level, verdict, colour) => {
    expect(scoreLevel(score)).toBe(level);
    expect(installVerdict(score).label).toBe(verdict);
    expect(gaugeColor(score)).toBe(colour);
  });
});

describe("rule badges", () => {
  it.each([
    ["PE3", "purple"],
    ["P1", "purple"],
    ["E2", "red"],
    ["EA1", "red"],
    ["AST4", "orange"],
    ["SC1", "blue"],
    ["CX", "rose"],
    ["I9", "cyan"],
    ["TM1", "grey"],
    ["", "grey"],
  ])("%s is %s", (id, colour) => {
    expect(ruleBadgeColour(id)).toBe(colour);
  });
});

describe("category summary", () => {
  it("keeps the first severity until a strictly more severe one, orders by severity then first appearance", () => {
    const chips = categorySummary([
      f("Low", 1, "supply_chain"),
      f("medium", 1, "weird_thing"),
      f("Medium", 1, "supply_chain"),
      f("high", 1, "code_execution"),
      f("Medium", 1, "prompt_injection"),
      f("low", 1, "supply_chain"),
    ]);
    expect(chips.map((c) => [c.label, c.count, c.highest])).toEqual([
      ["Code Execution", 1, "high"],
      ["Supply Chain", 3, "medium"],
      ["weird thing", 1, "medium"],
      ["Prompt Injection", 1, "medium"],
    ]);
  });

  it("counts and groups by severity keeping order", () => {
    const list = [f("High", 0.1), f("low", 0.2), f("high", 0.3), f(undefined, 0.4)];
    expect(severityCounts(list)).toEqual({ critical: 0, high: 2, medium: 0, low: 2 });
    expect(groupBySeverity(list).high.map((x) => x.confidence)).toEqual([0.1, 0.3]);
    expect(groupBySeverity(list).low.map((x) => x.confidence)).toEqual([0.2, 0.4]);
  });
});

describe("texts", () => {
  it("has singular forms", () => {
    expect(findingsHeadline(1, 1)).toBe("1 finding across 1 category");
    expect(findingsHeadline(2, 0)).toBe("2 findings across 0 categories");
    expect(issuesHeadline(1, 1)).toBe("1 issue across 1 category");
    expect(issuesHeadline(2, 0)).toBe("2 issues across 0 categories");
  });

  it("joins signals and supply findings with '; ' or says flagged", () => {
    expect(injectionSignals({ findings: [{ signals: ["a", "b"] }, { signals: ["c"] }] })).toBe("a; b; c");
    expect(injectionSignals({ findings: [{}] })).toBe("flagged");
    expect(injectionSignals({})).toBe("flagged");
    expect(supplyDetails({ findings: [{ kind: "high_entropy", detail: "x" }, { kind: "secret_detected", detail: "y" }] })).toBe(
      "high_entropy: x; secret_detected: y",
    );
    expect(supplyDetails({ findings: [] })).toBe("flagged");
  });
});

describe("reports", () => {
  it("a location with two injection reports only: 2 issues, score 0, Clean, SAFE", () => {
    const l = locationReport({ agent: "claude", kind: "skills", injection_reports: [{ path: "/a" }, { path: "/b" }] });
    expect(l.issues).toBe(2);
    expect(l.chips.length).toBe(0);
    expect(l.score).toBe(0);
    expect(l.level).toBe("clean");
    expect(l.verdict.label).toBe("SAFE");
  });

  it("reads missing lists and odd values without failing", () => {
    const r = scanReport({ roots_found: "3", results: [null, 7, { pattern_findings: "no" }] });
    expect(r.rootsFound).toBe(0);
    expect(r.locations.length).toBe(3);
    expect(r.findings.length).toBe(0);
    expect(scanReport(null).agents).toBe("--");
  });

  it("page-wide score sums all locations; agents distinct in order", () => {
    const r = scanReport({
      roots_found: 3,
      results: [
        { agent: "cursor", pattern_findings: [f("critical", 1)] },
        { agent: "claude", pattern_findings: [f("critical", 1)] },
        { agent: "cursor", pattern_findings: [] },
      ],
    });
    expect(r.score).toBe(30);
    expect(r.locations.map((l) => l.score)).toEqual([15, 15, 0]);
    expect(r.agents).toBe("cursor, claude");
  });
});

describe("gauge geometry", () => {
  it("for size 90", () => {
    const g = gaugeGeometry(90, 50);
    expect([g.width, g.height, g.radius]).toEqual([90, 55, 40]);
    expect(g.arch).toBe("M 5 50 A 40 40 0 0 1 85 50");
    expect(g.scoreAt).toEqual([45, 45]);
    expect(g.outOfAt).toEqual([45, 55]);
    expect(g.filled).toBeCloseTo(Math.PI * 20);
  });
  it("for size 72", () => {
    const g = gaugeGeometry(72, 100);
    expect([g.width, g.height, g.radius]).toEqual([72, 46, 31]);
    expect(g.arch).toBe("M 5 41 A 31 31 0 0 1 67 41");
    expect(g.scoreAt).toEqual([36, 36]);
    expect(g.outOfAt).toEqual([36, 46]);
    expect(g.filled).toBeCloseTo(Math.PI * 31);
  });
});

describe("scan lifecycle", () => {
  it("a failure keeps the earlier result; a failure without message reads Scan failed", () => {
    let s = scanReducer(INITIAL_SCAN_STATE, { type: "start" });
    expect(s).toEqual({ scanning: true, result: null, error: null });
    const first = { roots_found: 1, results: [] };
    s = scanReducer(s, { type: "done", result: first });
    s = scanReducer(s, { type: "start" });
    expect(s.result).toBe(first);
    s = scanReducer(s, { type: "failed", error: "daemon socket: connection refused" });
    expect(s).toEqual({ scanning: false, result: first, error: "daemon socket: connection refused" });
    s = scanReducer(scanReducer(s, { type: "start" }), { type: "failed", error: new Error("") });
    expect(s.error).toBe("Scan failed");
    expect(scanReducer(s, { type: "failed", error: undefined }).error).toBe("Scan failed");
    expect(scanReducer(s, { type: "start" }).error).toBeNull();
  });
});
