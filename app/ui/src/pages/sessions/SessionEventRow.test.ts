import { describe, expect, it } from "vitest";
import { sameEventRow } from "./SessionEventRow";

const event = (text: string, extra: Record<string, unknown> = {}) => ({
  id: "e1",
  kind: "llm_request",
  process: "claude",
  target: "anthropic:claude-x",
  timestamp: "2026-01-15T10:00:00Z",
  llm_context: { response_text: text, model: "m" },
  ...extra,
});

describe("sameEventRow", () => {
  it("skips the repaint for a fresh copy of an unchanged event", () => {
    expect(sameEventRow({ event: event("[user] hi") }, { event: event("[user] hi") })).toBe(true);
    expect(
      sameEventRow(
        { event: event("x"), violation: { action_taken: "warned", rule_description: "r" } },
        { event: event("x"), violation: { action_taken: "warned", rule_description: "r" } },
      ),
    ).toBe(true);
  });
  it.each([
    ["the captured text", event("[user] other")],
    ["the target", event("[user] hi", { target: "openai" })],
    ["the context model", event("[user] hi", { llm_context: { response_text: "[user] hi", model: "n" } })],
  ])("repaints when %s changes", (_what, next) => {
    expect(sameEventRow({ event: event("[user] hi") }, { event: next })).toBe(false);
  });
  it("repaints when a violation comes or changes", () => {
    expect(sameEventRow({ event: event("x") }, { event: event("x"), violation: { action_taken: "warned" } })).toBe(false);
    expect(
      sameEventRow({ event: event("x"), violation: { action_taken: "warned" } }, { event: event("x"), violation: { action_taken: "blocked" } }),
    ).toBe(false);
  });
});
