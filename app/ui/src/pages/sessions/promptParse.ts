// Replay of captured language-model traffic: the user's own message out of a captured request
// (a "[user] " transcript, or the request body as JSON text that may be cut short), and the row
// texts of the three language-model event kinds.
import { visible } from "../../lib/threats";
import { textOf, type SecurityEvent } from "./detailRules";

export interface ParsedPrompt {
  userMsg: string;
  model: string;
  fullText: string;
}

const REMINDER = /<system-reminder>[\s\S]*?<\/system-reminder>/g;
const MODEL = /"model"\s*:\s*"([^"]+)"/;

export function stripSystemReminders(text: string): string {
  return text.replace(REMINDER, "").trim();
}

// The last "[user] " line whose text, without reminders, is longer than one character. Only that
// one line: continuation lines of a multi-line message are not part of it.
export function lastUserLine(text: string): string {
  const lines = text.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    if (!lines[i].startsWith("[user] ")) continue;
    const msg = stripSystemReminders(lines[i].slice(7));
    if (msg.length > 1) return msg;
  }
  return "";
}

function modelSearch(text: string): string | null {
  const m = MODEL.exec(text);
  return m ? m[1] : null;
}

// The user message of a JSON request body: the newest user message whose text (or, for a part
// list, newest text part) is not empty once reminders are gone.
function userMessageOfDocument(doc: unknown): string {
  if (doc === null || typeof doc !== "object") return "";
  const messages = (doc as { messages?: unknown }).messages;
  if (!Array.isArray(messages)) return "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m === null || typeof m !== "object" || (m as { role?: unknown }).role !== "user") continue;
    const content = (m as { content?: unknown }).content;
    if (typeof content === "string") {
      const msg = stripSystemReminders(content);
      if (msg !== "") return msg;
    } else if (Array.isArray(content)) {
      for (let j = content.length - 1; j >= 0; j--) {
        const part = content[j];
        if (part === null || typeof part !== "object") continue;
        const p = part as { type?: unknown; text?: unknown };
        if (p.type !== "text" || typeof p.text !== "string") continue;
        const msg = stripSystemReminders(p.text);
        if (msg !== "") return msg;
      }
    }
  }
  return "";
}

// The fallback for request text that is not JSON: the same result as taking the last match of
//   /"role"\s*:\s*"user"[^}]*"content"\s*:\s*"([^"]{1,200})"/g
// but found in one pass. That pattern backtracks over the whole rest of the text for every user
// turn that has no "}" after it, which on a large capture cut short takes seconds.
const ROLE_USER = /"role"\s*:\s*"user"/y;
const CONTENT = /"content"\s*:\s*"([^"]{1,200})"/y;

interface ContentHit {
  at: number;
  end: number;
  value: string;
}

function contentHits(text: string): ContentHit[] {
  const hits: ContentHit[] = [];
  for (let at = text.indexOf('"content"'); at !== -1; at = text.indexOf('"content"', at + 1)) {
    CONTENT.lastIndex = at;
    const m = CONTENT.exec(text);
    if (m) hits.push({ at, end: at + m[0].length, value: m[1] });
  }
  return hits;
}

export function lastUserContent(text: string): string | null {
  const hits = contentHits(text);
  if (hits.length === 0) return null;
  let found: string | null = null;
  let pos = 0;
  let brace = -1; // the first "}" at or after the current role's end; only moves forward
  let from = text.indexOf('"role"', pos);
  while (from !== -1) {
    ROLE_USER.lastIndex = from;
    const role = ROLE_USER.exec(text);
    if (!role) {
      from = text.indexOf('"role"', from + 1);
      continue;
    }
    const q = from + role[0].length;
    if (brace < q) {
      brace = text.indexOf("}", q);
      if (brace === -1) brace = text.length;
    }
    // The greedy run stops at the brace: the match takes the rightmost content hit before it.
    let lo = 0;
    let hi = hits.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (hits[mid].at < brace) lo = mid + 1;
      else hi = mid;
    }
    const hit = lo > 0 ? hits[lo - 1] : undefined;
    if (hit && hit.at >= q) {
      found = hit.value;
      pos = hit.end;
      from = text.indexOf('"role"', pos);
    } else {
      from = text.indexOf('"role"', from + 1);
    }
  }
  return found;
}

export function parsePromptText(text: string): ParsedPrompt {
  let userMsg = "";
  let model = "";
  if (text.includes("[user] ")) {
    userMsg = lastUserLine(text);
    model = modelSearch(text) ?? model;
    if (userMsg !== "") return { userMsg, model, fullText: text };
  }
  let doc: unknown;
  let isJson = true;
  try {
    doc = JSON.parse(text);
  } catch {
    isJson = false;
  }
  if (isJson) {
    const m = doc !== null && typeof doc === "object" ? (doc as { model?: unknown }).model : undefined;
    model = typeof m === "string" ? m : "";
    userMsg = userMessageOfDocument(doc);
  } else {
    const content = lastUserContent(text);
    if (content !== null) userMsg = stripSystemReminders(content);
    if (userMsg === "") {
      model = modelSearch(text) ?? model;
      userMsg = stripSystemReminders(text.slice(0, 300));
    }
  }
  userMsg = userMsg.replace(/^\[user\]\s*/, "").trim();
  if (userMsg === "") userMsg = "(empty prompt)";
  return { userMsg, model, fullText: text };
}

export const LLM_KINDS: ReadonlySet<string> = new Set(["llm_request", "llm_response", "llm_tool_call"]);

export function isLlmKind(kind: unknown): boolean {
  return typeof kind === "string" && LLM_KINDS.has(kind);
}

export function responseTextOf(e: SecurityEvent): string {
  const ctx = e.llm_context;
  return ctx !== null && typeof ctx === "object" ? textOf(ctx.response_text) : "";
}

export function canOpen(e: SecurityEvent): boolean {
  return isLlmKind(e.kind) && responseTextOf(e) !== "";
}

// The model label of a language-model row, or null when none is shown. A context model of
// "unknown" is final: the target is not consulted then.
export function modelLabel(e: SecurityEvent, parsed: ParsedPrompt | null): string | null {
  if (!isLlmKind(e.kind)) return null;
  let label = parsed?.model ?? "";
  if (label === "") {
    const ctx = e.llm_context;
    label = ctx !== null && typeof ctx === "object" ? textOf(ctx.model) : "";
  }
  if (label === "") {
    const target = textOf(e.target);
    label = target.slice(target.lastIndexOf(":") + 1);
  }
  return label === "" || label === "unknown" ? null : label;
}

export function eventSummary(e: SecurityEvent, parsed: ParsedPrompt | null): string {
  const text = responseTextOf(e);
  if (e.kind === "llm_request" && text !== "") return (parsed ?? parsePromptText(text)).userMsg;
  if (e.kind === "llm_response" || e.kind === "llm_tool_call") return text === "" ? "" : text.slice(0, 120).replace(/\n/g, " ");
  return visible(textOf(e.target));
}

export function toolCallOf(e: SecurityEvent): string | null {
  if (e.kind !== "llm_tool_call") return null;
  const ctx = e.llm_context;
  const tool = ctx !== null && typeof ctx === "object" ? textOf(ctx.tool_call) : "";
  return tool === "" ? null : tool;
}

export type RowTone = "purple" | "green" | "amber" | "file" | "other";

export interface RowLook {
  badge: string;
  tone: RowTone;
}

export function rowLook(kind: unknown): RowLook {
  const k = textOf(kind);
  if (k === "llm_request") return { badge: "AI PROMPT", tone: "purple" };
  if (k === "llm_response") return { badge: "AI RESPONSE", tone: "green" };
  if (k === "llm_tool_call") return { badge: "TOOL CALL", tone: "amber" };
  if (k === "file_open") return { badge: "File Open", tone: "file" };
  if (k.startsWith("file_")) return { badge: k.replace(/_/g, " "), tone: "file" };
  return { badge: k === "" ? "event" : k.replace(/_/g, " "), tone: "other" };
}
