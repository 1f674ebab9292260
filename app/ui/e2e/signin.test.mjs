// The sign-in screen against a faked account host.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { accountHost } from "./support/account.mjs";
import { launch, missing, openApp, screen } from "./support/browser.mjs";

const skip = missing();
const UNREACHABLE = "Could not reach authentication servers. Check your connection.";

describe("sign-in screen", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  async function open(answer, options = {}) {
    const account = accountHost(answer);
    const app = await openApp(browser, { external: account.external, ...options });
    await app.page.getByRole("heading", { name: "Sign in" }).waitFor();
    return { ...app, account };
  }
  const error = (page) => page.locator("[data-testid=error]");
  const notice = (page) => page.locator("[data-testid=notice]");
  const submit = (page, name) => page.locator("form").getByRole("button", { name, exact: true });

  it("has the fields, ids and autocompletes of each form, and its screenshot", async () => {
    const { page, context } = await open(() => null);
    const field = (id) => page.locator(`#${id}`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "email");
    assert.deepEqual(
      [await field("email").getAttribute("autocomplete"), await field("password").getAttribute("autocomplete"), await field("password").getAttribute("placeholder")],
      ["email", "current-password", "Enter your password"],
    );
    assert.ok(await page.locator("[data-testid=brand-panel]").isVisible());
    assert.equal(await page.locator("[data-testid=small-brand]").isVisible(), false);
    assert.ok(await page.getByRole("button", { name: /Continue with Google/ }).isDisabled());
    assert.ok((await screen(page, "sign-in")) > 0.05);

    await page.getByRole("button", { name: "Create an account" }).click();
    await page.getByRole("heading", { name: "Create account" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "signup-email");
    for (const [id, ac] of [["signup-password", "new-password"], ["confirm-password", "new-password"]])
      assert.equal(await field(id).getAttribute("autocomplete"), ac);
    // Show/hide drives both password fields and is skipped by Tab.
    const toggle = page.getByRole("button", { name: "Show password" });
    assert.equal(await toggle.getAttribute("tabindex"), "-1");
    await toggle.click();
    assert.deepEqual([await field("signup-password").getAttribute("type"), await field("confirm-password").getAttribute("type")], ["text", "text"]);
    await field("signup-email").focus();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "confirm-password");

    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByRole("heading", { name: "Reset password" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "reset-email");
    assert.equal(await page.getByRole("button", { name: /Continue with Google/ }).count(), 0);
    await context.close();
  });

  it("refuses an empty password without asking the service", async () => {
    const { page, context, account } = await open(() => null);
    await page.locator("#email").fill("a@example.com");
    await submit(page, "Sign in").click();
    assert.equal(await error(page).innerText(), "Please enter your email and password.");
    assert.deepEqual(account.calls, []);
    await context.close();
  });

  it("refuses a five-character password on sign-up, passes six, and a sign-up signs nobody in", async () => {
    const { page, context, account } = await open(({ op }) => (op === "signup" ? { body: { id: "new-user", email: "n@example.com" } } : null));
    await page.getByRole("button", { name: "Create an account" }).click();
    await page.locator("#signup-email").fill("n@example.com");
    await page.locator("#signup-password").fill("abcde");
    await page.locator("#confirm-password").fill("abcde");
    await submit(page, "Create account").click();
    assert.equal(await error(page).innerText(), "Password must be at least 6 characters.");
    assert.deepEqual(account.calls, []);
    await page.locator("#signup-password").fill("abcdef");
    await page.locator("#confirm-password").fill("abcdef");
    await submit(page, "Create account").click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    assert.equal(await notice(page).innerText(), "Check your email for a confirmation link, then sign in.");
    assert.equal(await error(page).count(), 0);
    assert.equal(await page.locator("#email").inputValue(), "n@example.com");
    assert.equal(await page.locator("#password").inputValue(), "");
    assert.deepEqual(account.calls.map((c) => [c.op, c.body]), [["signup", { email: "n@example.com", password: "abcdef" }]]);
    assert.match(account.calls[0].url, /redirect_to=https%3A%2F%2Fhalvorin\.security%2F$/);
    assert.equal(await page.locator("nav[aria-label=Main]").count(), 0);
    await context.close();
  });

  it("switching to the reset form and back clears the password and notices, keeps the e-mail", async () => {
    const { page, context } = await open(() => ({ status: 400, body: { msg: "Email not confirmed" } }));
    await page.locator("#email").fill("a@example.com");
    await page.locator("#password").fill("pw");
    await submit(page, "Sign in").click();
    assert.equal(await error(page).innerText(), "Email not confirmed");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByRole("button", { name: "Back to sign in" }).click();
    assert.equal(await error(page).count(), 0);
    assert.equal(await page.locator("#email").inputValue(), "a@example.com");
    assert.equal(await page.locator("#password").inputValue(), "");
    await context.close();
  });

  it("replaces only the invalid-credentials message", async () => {
    let body = { error: "invalid_grant", error_description: "Invalid login credentials" };
    const { page, context } = await open(() => ({ status: 400, body }));
    await page.locator("#email").fill("a@example.com");
    await page.locator("#password").fill("wrong");
    await submit(page, "Sign in").click();
    await error(page).waitFor();
    assert.equal(await error(page).innerText(), "Invalid email or password. Please try again.");
    body = { code: 429, msg: "Request rate limit reached" };
    await submit(page, "Sign in").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=error]")?.textContent === "Request rate limit reached");
    await context.close();
  });

  it("shows the unreachable text on every form with the network down, and for an HTML answer", async () => {
    let answer = { abort: "failed" };
    const { page, context } = await open(() => answer);
    await page.locator("#email").fill("a@example.com");
    await page.locator("#password").fill("pw");
    await submit(page, "Sign in").click();
    await page.waitForFunction((t) => document.querySelector("[data-testid=error]")?.textContent === t, UNREACHABLE);
    assert.ok(await submit(page, "Sign in").isEnabled());

    answer = { status: 502, body: "<html><body>Bad gateway</body></html>", contentType: "text/html" };
    await submit(page, "Sign in").click();
    await page.waitForFunction(() => !document.querySelector("form button[type=submit]")?.disabled);
    assert.equal(await error(page).innerText(), UNREACHABLE);
    answer = { abort: "failed" };

    await page.getByRole("button", { name: "Create an account" }).click();
    await page.locator("#signup-password").fill("abcdef");
    await page.locator("#confirm-password").fill("abcdef");
    await submit(page, "Create account").click();
    await page.waitForFunction((t) => document.querySelector("[data-testid=error]")?.textContent === t, UNREACHABLE);
    assert.ok(await submit(page, "Create account").isEnabled());

    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await submit(page, "Send reset link").click();
    await page.waitForFunction((t) => document.querySelector("[data-testid=error]")?.textContent === t, UNREACHABLE);
    assert.ok(await submit(page, "Send reset link").isEnabled());
    await context.close();
  });

  it("signs in an account without an e-mail address; the account page shows an empty name", async () => {
    const session = { access_token: "a", refresh_token: "r", expires_in: 3600, user: { id: "no-mail-user" } };
    const { page, context } = await open(({ op }) => (op === "token?grant_type=password" ? { body: session } : null));
    await page.locator("#email").fill("phone-user");
    await page.locator("#password").fill("pw");
    await submit(page, "Sign in").click();
    await page.locator("nav[aria-label=Main]").waitFor();
    await page.locator("button[data-page=profile]").click();
    await page.getByRole("heading", { name: "Profile" }).waitFor();
    assert.equal(await page.locator("[data-testid=profile-email]").innerText(), "");
    assert.equal(await page.locator("[data-testid=avatar]").innerText(), "");
    assert.equal(await page.locator("[data-testid=profile-user-id]").innerText(), "no-mail-user");
    await context.close();
  });

  it("hides the brand panel at 900 px and shows the small heading", async () => {
    const { page, context } = await open(() => null, { viewport: { width: 900, height: 700 } });
    assert.equal(await page.locator("[data-testid=brand-panel]").isVisible(), false);
    assert.ok(await page.locator("[data-testid=small-brand]").isVisible());
    await context.close();
  });

  it("starts with a local storage that throws", async () => {
    const { page, context } = await open(() => null, {
      prepare: (ctx) =>
        ctx.addInitScript(() => {
          for (const m of ["getItem", "setItem", "removeItem"])
            Storage.prototype[m] = () => {
              throw new DOMException("denied", "SecurityError");
            };
        }),
    });
    assert.ok(await page.locator("#email").isVisible());
    await context.close();
  });
});
