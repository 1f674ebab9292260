import { describe, expect, it } from "vitest";
import {
  canOpen,
  eventSummary,
  lastUserContent,
  lastUserLine,
  modelLabel,
  parsePromptText,
  rowLook,
  stripSystemReminders,
  toolCallOf,
} from "./promptParse";

const R = "<system-reminder>be nice\nand short</system-reminder>";
const R1 = "<system-reminder>be nice</system-reminder>";

describe("stripSystemReminders", () => {
  it.each([
    [`  ${R} hello ${R}\n`, "hello"],
    ["<system-reminder>a</system-reminder>x<system-reminder>b</system-reminder>", "x"],
    ["<system-reminder>open only", "<system-reminder>open only"],
    ["plain", "plain"],
  ])("%j -> %j", (input, out) => {
    expect(stripSystemReminders(input)).toBe(out);
  });
});

describe("lastUserLine", () => {
  it.each([
    ["[user] first line\nsecond line", "first line"],
    ["[user] hello\n[assistant] hi\n[user] x", "hello"],
    [`[user] ${R1}`, ""],
    ["[user]no space", ""],
    ["no user here", ""],
  ])("%j -> %j", (input, out) => {
    expect(lastUserLine(input)).toBe(out);
  });
});

describe("parsePromptText", () => {
  const json = (doc: unknown) => JSON.stringify(doc);
  it.each([
    ["two-line transcript", "[user] first line\nsecond line", "first line", ""],
    ["last user line too short", "[user] hello\n[user] x", "hello", ""],
    ["transcript model search", '[user] fix it\n{"model": "claude-x"}', "fix it", "claude-x"],
    ["transcript with only a reminder", `[user] ${R1}`, "(empty prompt)", ""],
    [
      "assistant last, image and text parts",
      json({
        model: "m1",
        messages: [
          { role: "user", content: [{ type: "image", source: {} }, { type: "text", text: "describe this" }] },
          { role: "assistant", content: "sure" },
        ],
      }),
      "describe this",
      "m1",
    ],
    [
      "last user message only a reminder",
      json({ model: "m2", messages: [{ role: "user", content: "earlier ask" }, { role: "user", content: R }] }),
      "earlier ask",
      "m2",
    ],
    [
      "text parts walked from the end, empty ones skipped",
      json({ messages: [{ role: "user", content: [{ type: "text", text: "a1" }, { type: "text", text: R }, 7, null] }] }),
      "a1",
      "",
    ],
    ["JSON without messages", json({ model: "m3" }), "(empty prompt)", "m3"],
    ["JSON that is no object", "42", "(empty prompt)", ""],
    ["model that is no text", json({ model: 5, messages: [{ role: "user", content: "q" }] }), "q", ""],
    [
      "cut-off JSON with two user turns",
      '{"model":"m4","messages":[{"role":"user","content":"first turn"},{"role":"assistant","content":"ok"},{"role":"user","content":"second turn"},{"role":"assi',
      "second turn",
      "",
    ],
    ["cut-off JSON without a match", '{"model": "m5", "messages": [{"role": "system", "content": "sys"', '{"model": "m5", "messages": [{"role": "system", "content": "sys"', "m5"],
    ["leading [user] stripped at the end", '{"messages":[{"role":"user","content":"[user]   hi there"}]}', "hi there", ""],
    ["empty text", "", "(empty prompt)", ""],
  ])("%s", (_name, text, userMsg, model) => {
    expect(parsePromptText(text)).toEqual({ userMsg, model, fullText: text });
  });

  it("falls back to the first 300 characters without reminders", () => {
    const text = `${R}[assistant] ${"y".repeat(400)}`;
    expect(parsePromptText(text).userMsg).toBe(`[assistant] ${"y".repeat(300 - R.length - 12)}`);
  });

  it("survives 10,000 [user] lines and 1 MiB of invalid JSON", () => {
    const lines = Array.from({ length: 10_000 }, () => "[user] ").join("\n");
    expect(parsePromptText(lines).userMsg).toBe(lines.slice(0, 300).slice(7).trim());
    const big = "{" + '"x":"'.padEnd(1 << 20, "a");
    expect(parsePromptText(big).userMsg.length).toBeLessThanOrEqual(300);
  });
});

// The one-pass scan must find what the last match of the pattern finds.
const PATTERN = /"role"\s*:\s*"user"[^}]*"content"\s*:\s*"([^"]{1,200})"/g;
function byRegex(text: string): string | null {
  let last: string | null = null;
  for (const m of text.matchAll(PATTERN)) last = m[1];
  return last;
}

describe("lastUserContent equals the pattern's last match", () => {
  it.each([
    ['{"role":"user","content":"a"}'],
    ['{"role": "user" , "x": 1, "content" : "b"}, {"role":"user","content":"c"'],
    ['{"role":"user","content":"a","content":"b"}'],
    ['{"role":"user","content":"a"content":"b"}'],
    ['{"role":"user"} "content":"a"'],
    ['"role":"user" "role":"user","content":"x"'],
    ['{"role":"user","content":""}'],
    [`{"role":"user","content":"${"z".repeat(201)}"}`],
    [`{"role":"user","content":"${"z".repeat(200)}"}`],
    ['{"role":"user","content":"has } brace"}{"role":"user","content":"next"}'],
    ['{"role":"assistant","content":"no"}'],
    ['"role":"user","content":"a" "role":"user" } "content":"b"'],
    ['"role":"user" "content":"a" "content":"b" "role":"user" "content":"c" }'],
    [""],
  ])("%s", (text) => {
    expect(lastUserContent(text)).toBe(byRegex(text));
  });

  it("matches on a large capture of 1,000 user turns cut short", () => {
    const turns = Array.from({ length: 1000 }, (_, i) => `{"role":"user","content":"turn ${i}"},{"role":"assistant","content":"ok"}`);
    const text = `{"messages":[${turns.join(",")},{"role":"user","content":"last one","extra":"${"q".repeat(1 << 16)}`;
    expect(lastUserContent(text)).toBe(byRegex(text));
    expect(lastUserContent(text)).toBe("last one");
  });
});

describe("row texts", () => {
  const llm = (kind: string, ctx: Record<string, unknown> | undefined, target = "anthropic:claude-x") => ({
    id: "1",
    kind,
    target,
    process: "claude",
    timestamp: "2026-01-15T10:00:00Z",
    llm_context: ctx,
  });

  it.each([
    ["response, empty context model, target openai", llm("llm_response", { model: "", response_text: "r" }, "openai"), null, "openai"],
    ["response, target after the last colon", llm("llm_response", { response_text: "r" }, "a:b:claude-x"), null, "claude-x"],
    ["context model unknown is final", llm("llm_response", { model: "unknown", response_text: "r" }), null, null],
    ["context model used", llm("llm_tool_call", { model: "gpt-5" }), null, "gpt-5"],
    ["parsed model first", llm("llm_request", { model: "ctx" }), "parsed", "parsed"],
    ["empty target hides", llm("llm_response", {}, ""), null, null],
    ["target unknown hides", llm("llm_response", {}, "unknown"), null, null],
    ["file rows have none", { kind: "file_open", target: "a:b" }, null, null],
  ])("model label: %s", (_name, event, parsedModel, label) => {
    const parsed = parsedModel === null ? null : { userMsg: "x", model: parsedModel, fullText: "x" };
    expect(modelLabel(event, parsed)).toBe(label);
  });

  it("summarises each kind", () => {
    const long = "line one\nline two " + "w".repeat(200);
    expect(eventSummary(llm("llm_response", { response_text: long }), null)).toBe(long.slice(0, 120).replace(/\n/g, " "));
    expect(eventSummary(llm("llm_tool_call", { response_text: "" }), null)).toBe("");
    expect(eventSummary(llm("llm_request", { response_text: "[user] fix the build" }), null)).toBe("fix the build");
    expect(eventSummary(llm("llm_request", undefined, "api.anthropic.com"), null)).toBe("api.anthropic.com");
    expect(eventSummary({ kind: "file_write", target: "/a" }, null)).toBe("/a");
  });

  it("opens only language-model rows with text, and chips tool calls", () => {
    expect(canOpen(llm("llm_request", undefined))).toBe(false);
    expect(canOpen(llm("llm_request", { response_text: "x" }))).toBe(true);
    expect(canOpen({ kind: "file_open", llm_context: { response_text: "x" } })).toBe(false);
    expect(toolCallOf(llm("llm_tool_call", { tool_call: "Bash" }))).toBe("Bash");
    expect(toolCallOf(llm("llm_tool_call", { tool_call: "" }))).toBeNull();
    expect(toolCallOf(llm("llm_response", { tool_call: "Bash" }))).toBeNull();
  });

  it.each([
    ["llm_request", "AI PROMPT"],
    ["llm_response", "AI RESPONSE"],
    ["llm_tool_call", "TOOL CALL"],
    ["file_open", "File Open"],
    ["file_write", "file write"],
    ["file_delete", "file delete"],
  ])("%s badge %s", (kind, badge) => {
    expect(rowLook(kind).badge).toBe(badge);
  });
});
