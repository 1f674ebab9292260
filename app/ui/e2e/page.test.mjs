// The page document, theme, fonts and policy of the built front end in Chromium.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DIST, launch, missing, openApp, screen } from "./support/browser.mjs";

const skip = missing();

describe("built page document", { skip: skip ?? false }, () => {
  it("carries the policy before any script, the module script and stylesheet with crossorigin, the title", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    const csp = html.indexOf('<meta http-equiv="Content-Security-Policy" content="default-src \'self\'; script-src \'self\';');
    const script = html.search(/<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/);
    const style = html.search(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/);
    assert.ok(csp > 0, "policy meta");
    assert.ok(script > csp, "module script after the policy");
    assert.ok(style > script, "stylesheet after the script");
    assert.ok(html.includes("connect-src 'self' http://127.0.0.1:7700"));
    assert.ok(html.includes("object-src 'none'; base-uri 'none'; form-action 'none'"));
    assert.match(html, /<title>Halvorin Security<\/title>/);
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<div id="root"><\/div>/);
  });
});

describe("page in Chromium", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  it("stays light with a dark desktop preference and sets Geist first", async () => {
    const { page, context } = await openApp(browser, { colorScheme: "dark" });
    await page.waitForSelector("#root main");
    const body = await page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return { bg: s.backgroundColor, color: s.color, font: s.fontFamily };
    });
    assert.equal(body.bg, "rgb(250, 250, 250)");
    assert.equal(body.color, "rgb(10, 10, 10)");
    assert.match(body.font, /^Geist,/);
    const mono = await page.evaluate(() => {
      const c = document.createElement("code");
      document.body.append(c);
      return getComputedStyle(c).fontFamily;
    });
    assert.match(mono, /^"Geist Mono",/);
    const share = await screen(page, "page-dark-preference");
    assert.ok(share >= 0.02, `only ${share} of the pixels differ from the background`);
    await context.close();
  });

  it("loads only the Cyrillic subset of Geist for Cyrillic text", async () => {
    const { page, context, requests } = await openApp(browser);
    await page.waitForSelector("#root main");
    await page.evaluate(() => document.fonts.ready);
    const before = requests.filter((u) => u.endsWith(".woff2")).length;
    await page.evaluate(() => {
      const p = document.createElement("p");
      p.textContent = "Привет";
      document.querySelector("main").append(p);
    });
    await page.waitForFunction(() => document.fonts.check('16px Geist', "Привет") && document.fonts.status === "loaded");
    await page.evaluate(() => document.fonts.ready);
    const fonts = requests.filter((u) => u.endsWith(".woff2")).slice(before).map((u) => u.split("/").pop());
    assert.equal(fonts.length, 1, fonts.join(", "));
    assert.match(fonts[0], /^geist-cyrillic-wght-normal-[\w-]+\.woff2$/);
    await context.close();
  });

  it("runs no inline script and reports the violation", async () => {
    const { page, context } = await openApp(browser);
    await page.waitForSelector("#root main");
    const result = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__ran = false;
          document.addEventListener("securitypolicyviolation", (e) =>
            resolve({ ran: window.__ran, directive: e.effectiveDirective }),
          );
          const s = document.createElement("script");
          s.textContent = "window.__ran = true;";
          document.body.append(s);
        }),
    );
    assert.deepEqual(result, { ran: false, directive: "script-src-elem" });
    await context.close();
  });
});
