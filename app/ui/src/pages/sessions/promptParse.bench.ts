// parsePromptText on a 1 MiB capture cut short (not JSON): 1,000 user turns and no "}" after the
// last one. Goal: at most 50 ms. Beside it, the fallback pattern run as a plain global regex.
import { bench, describe } from "vitest";
import { parsePromptText } from "./promptParse";

function capture(): string {
  const turns: string[] = [];
  for (let i = 0; i < 1000; i++) turns.push(`{"role":"user","content":"turn ${i}"},{"role":"assistant","content":"ok ${i}"}`);
  let text = `{"model":"claude-x","messages":[${turns.join(",")},{"role":"user","content":[{"type":"text","text":"`;
  text += "x ".repeat(((1 << 20) - text.length) >> 1);
  return text;
}

const TEXT = capture();
const PATTERN = /"role"\s*:\s*"user"[^}]*"content"\s*:\s*"([^"]{1,200})"/g;

describe("parsePromptText, 1 MiB invalid JSON", () => {
  bench("parsePromptText", () => {
    parsePromptText(TEXT);
  });
  bench("baseline: last match of the global pattern", () => {
    let last = "";
    for (const m of TEXT.matchAll(PATTERN)) last = m[1];
    if (last === "") throw new Error("no match");
  });
});

// No "}" anywhere: every user turn's greedy run reaches the end of the text before it backtracks.
function braceless(): string {
  const turns: string[] = [];
  for (let i = 0; i < 1000; i++) turns.push(`{"role":"user","content":[{"type":"text","text":"turn ${i}"`);
  let text = `{"model":"claude-x","messages":[${turns.join(",")}`;
  text += " y".repeat(((1 << 20) - text.length) >> 1);
  return text;
}

const BRACELESS = braceless();

describe("parsePromptText, 1 MiB without any closing brace", () => {
  bench("parsePromptText", () => {
    parsePromptText(BRACELESS);
  });
  bench(
    "baseline: last match of the global pattern",
    () => {
      let n = 0;
      for (const _m of BRACELESS.matchAll(PATTERN)) n++;
      if (n < 0) throw new Error("unreachable");
    },
    { iterations: 2, time: 0 },
  );
});
