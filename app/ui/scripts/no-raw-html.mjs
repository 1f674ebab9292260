// `npm run check`: the page never inserts raw HTML (it shows daemon-supplied text).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = new URL("../src/", import.meta.url).pathname;
const banned = /\b(dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML)\b/;
const found = [];
function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(tsx?|jsx?)$/.test(name))
      readFileSync(p, "utf8").split("\n").forEach((line, i) => {
        if (banned.test(line)) found.push(`${relative(root, p)}:${i + 1}: ${line.trim()}`);
      });
  }
}
walk(root);
if (found.length) {
  console.error("raw HTML insertion is not allowed under src/:\n" + found.join("\n"));
  process.exit(1);
}
