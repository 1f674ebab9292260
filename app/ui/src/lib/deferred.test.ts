import { describe, expect, it } from "vitest";
import { deferred } from "./deferred";

const Page = () => null;

describe("deferred", () => {
  it("fetches once however often it is wanted, and keeps what arrived", async () => {
    let fetches = 0;
    const d = deferred(async () => {
      fetches++;
      return Page;
    });
    expect(d.loaded()).toBe(null);
    const [a, b] = await Promise.all([d.load(), d.load()]);
    expect(a).toBe(Page);
    expect(b).toBe(Page);
    expect(await d.load()).toBe(Page);
    expect(fetches).toBe(1);
    expect(d.loaded()).toBe(Page);
  });

  it("fetches again after a failed fetch", async () => {
    let fetches = 0;
    const d = deferred(async () => {
      if (++fetches === 1) throw new Error("chunk missing");
      return Page;
    });
    await expect(d.load()).rejects.toThrow("chunk missing");
    expect(d.loaded()).toBe(null);
    expect(await d.load()).toBe(Page);
    expect(fetches).toBe(2);
  });
});
