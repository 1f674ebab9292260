import { describe, expect, it } from "vitest";
import { COMPILE_HINT, reactChunkCode } from "./startup.config";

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
