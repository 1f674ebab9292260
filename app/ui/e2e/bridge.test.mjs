// The page's bridge forwarded to the backend's registry (bridge_host).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, missing, openApp } from "./support/browser.mjs";
import { BridgeHost, bridgeHostMissing } from "./support/bridge_host.mjs";

const skip = missing() ?? bridgeHostMissing();

describe("bridge to the backend", { skip: skip ?? false }, () => {
  let browser, host;
  before(async () => {
    browser = await launch();
    host = new BridgeHost();
  });
  after(async () => {
    await host?.close();
    await browser?.close();
  });

  it("rejects an unknown command with the registry's text", async () => {
    const { page, context } = await openApp(browser, { bridge: host });
    const err = await page.evaluate(() =>
      window.__HALVORIN_INTERNALS__.invoke("no_such", {}).then(
        () => null,
        (e) => String(e),
      ),
    );
    assert.equal(err, "Command no_such not found");
    await context.close();
  });
});
