import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ProfilePage } from "./ProfilePage";
import { SignInScreen } from "./SignInScreen";

describe("account screens", () => {
  it("the account page renders nothing without a user", () => {
    expect(renderToStaticMarkup(createElement(ProfilePage))).toBe("");
  });

  it("the sign-in form starts with its ids, autocompletes and a disabled Google button", () => {
    const html = renderToStaticMarkup(createElement(SignInScreen));
    const input = (id: string) => html.match(new RegExp(`<input id="${id}"[^>]*>`))?.[0] ?? "";
    expect(input("email")).toContain('autoComplete="email"');
    expect(input("email")).toContain('type="email"');
    expect(input("email")).toContain("autofocus");
    expect(input("password")).toContain('autoComplete="current-password"');
    expect(input("password")).toContain('placeholder="Enter your password"');
    expect(html).toMatch(/<button type="button" tabindex="-1" aria-label="Show password"/);
    expect(html).toMatch(/disabled="">.*Continue with Google.*Coming soon/);
    expect(html).toContain("Don&#x27;t have an account?");
  });
});
