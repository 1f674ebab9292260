import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { COMPILE_HINT, fontPreloadTags, reactChunkCode } from "./startup.config";

describe("reactChunkCode", () => {
  it("starts with the compile hint, runs without error stacks and hands the page's limit back", () => {
    const code = reactChunkCode("seen.stack = new Error('signal').stack; seen.ran = true;");
    expect(code.split("\n")[0]).toBe(COMPILE_HINT);
    expect(reactChunkCode(code)).toBe(code);
    const before = Error.stackTraceLimit;
    Error.stackTraceLimit = 17;
    try {
      const seen: { stack?: string; ran?: boolean } = {};
      new Function("seen", code)(seen);
      expect(seen).toEqual({ stack: undefined, ran: true });
      expect(Error.stackTraceLimit).toBe(17);
      expect(new Error("after").stack).toContain("after");
    } finally {
      Error.stackTraceLimit = before;
    }
  });
});

describe("fontPreloadTags", () => {
  const files = [
    "assets/index-C1.js",
    "assets/index-C2.css",
    "assets/geist-latin-ext-wght-normal-DC-KSUi6.woff2",
    "assets/geist-mono-latin-wght-normal-XN7g48iV.woff2",
    "assets/geist-mono-cyrillic-wght-normal-DiZS0aHC.woff2",
    "assets/geist-latin-wght-normal-BgDaEnEv.woff2",
  ];

  it.each([
    ["/", ["/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "/assets/geist-mono-latin-wght-normal-XN7g48iV.woff2"]],
    ["./", ["./assets/geist-latin-wght-normal-BgDaEnEv.woff2", "./assets/geist-mono-latin-wght-normal-XN7g48iV.woff2"]],
  ])("base %s", (base, hrefs) => {
    const tags = fontPreloadTags(files, base);
    expect(tags.map((t) => t.attrs?.href)).toEqual(hrefs);
    for (const t of tags) {
      expect(t).toMatchObject({ tag: "link", injectTo: "head" });
      expect(t.attrs).toMatchObject({ rel: "preload", as: "font", type: "font/woff2", crossorigin: "" });
    }
  });

  it("names the style sheet's faces for basic Latin, one per family", () => {
    const css = readFileSync(new URL("./src/styles/fonts.css", import.meta.url), "utf8");
    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    const file = (face: string) => /url\("[^"]*\/([\w-]+)\.woff2"\)/.exec(face)![1];
    const latin = faces.filter((f) => /unicode-range:\s*U\+0000-00FF,/.test(f)).map(file);
    expect(latin).toHaveLength(2);
    const built = faces.map((f) => `assets/${file(f)}-Hash1234.woff2`);
    expect(fontPreloadTags(built, "/").map((t) => t.attrs?.href)).toEqual(latin.sort().map((f) => `/assets/${f}-Hash1234.woff2`));
  });
});
