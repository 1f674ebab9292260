import { describe, expect, it } from "vitest";
import { badgeClass } from "./badge";

describe("badgeClass", () => {
  it.each([
    ["default", "bg-primary"],
    ["secondary", "bg-secondary"],
    ["destructive", "bg-destructive"],
    ["outline", "border-border"],
    ["success", "bg-green-100"],
    ["warning", "bg-yellow-100"],
    ["danger", "bg-red-100"],
  ] as const)("%s carries %s", (variant, cls) => {
    expect(badgeClass(variant).split(" ")).toContain(cls);
  });
  it("keeps the caller's own colours", () => {
    expect(badgeClass("default", "bg-teal-50")).toMatch(/ bg-teal-50$/);
  });
});
