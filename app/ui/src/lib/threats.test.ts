import { describe, expect, it } from "vitest";
import { shownText, visible } from "./threats";

describe("visible", () => {
  it("escapes the marks that reorder or hide text, the separators and the controls", () => {
    const cases: [string, string][] = [
      ["evil\u202egnp.exe", "evil\\u{202e}gnp.exe"],
      ["\u202a\u202b\u202c\u202d", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"],
      ["\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"],
      ["\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"],
      ["a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"],
      ["hi\u0085fake\u009b2J", "hi\\u{85}fake\\u{9b}2J"],
      ["\u001b[31m\u0000\n\u007f", "\\u{1b}[31m\\u{0}\\u{a}\\u{7f}"],
    ];
    for (const [raw, shown] of cases) expect(visible(raw)).toBe(shown);
  });

  it("leaves every other text as it is", () => {
    for (const s of ["/home/u/.ssh/id_rsa", "café 中文 😀", "\u00a0\u2010\u2027\u202f\u2065\u206a", "שלום", ""]) expect(visible(s)).toBe(s);
  });

  it("reads a member that is no text as empty", () => {
    expect(shownText(5)).toBe("");
    expect(shownText(null)).toBe("");
    expect(shownText("x\u202ey")).toBe("x\\u{202e}y");
  });
});
