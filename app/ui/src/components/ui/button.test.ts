import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Button, buttonClass } from "./button";

describe("Button", () => {
  it.each([
    ["default", "bg-primary"],
    ["destructive", "bg-destructive"],
    ["outline", "border-input"],
    ["secondary", "bg-secondary"],
    ["ghost", "hover:bg-accent"],
    ["link", "underline-offset-4"],
  ] as const)("variant %s carries %s", (variant, cls) => {
    expect(buttonClass(variant).split(" ")).toContain(cls);
  });

  it.each([
    ["default", "h-9"],
    ["sm", "h-8"],
    ["lg", "h-10"],
    ["icon", "w-9"],
  ] as const)("size %s carries %s", (size, cls) => {
    expect(buttonClass("default", size).split(" ")).toContain(cls);
  });

  it("draws a button, or lends its look to the child with asChild", () => {
    expect(renderToStaticMarkup(createElement(Button, { variant: "ghost" }, "Go"))).toMatch(/^<button type="button" class="[^"]*hover:bg-accent[^"]*">Go<\/button>$/);
    const html = renderToStaticMarkup(createElement(Button, { asChild: true, size: "sm" }, createElement("a", { href: "/x", className: "mine" }, "Link")));
    expect(html).toMatch(/^<a href="\/x" class="[^"]*h-8[^"]* mine">Link<\/a>$/);
  });
});
