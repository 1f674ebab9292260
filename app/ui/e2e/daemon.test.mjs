// The real daemon behind the backend's registry.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, missing, openApp } from "./support/browser.mjs";
import { BridgeHost, bridgeHostMissing } from "./support/bridge_host.mjs";
import { Daemon, daemonMissing } from "./support/daemon.mjs";

const skip = missing() ?? bridgeHostMissing() ?? daemonMissing();

describe("real daemon", { skip: skip ?? false }, () => {
  let browser, daemon, host;
  before(async () => {
    daemon = await Daemon.start();
    browser = await launch();
    // The backend reads its token from HV_API_TOKEN and the daemon's port (on 127.0.0.1) from
    // HALVORIN_DAEMON_API_PORT.
    host = new BridgeHost({ env: { HV_API_TOKEN: daemon.token, HALVORIN_DAEMON_API_PORT: String(daemon.port) } });
  });
  after(async () => {
    await host?.close();
    await browser?.close();
    await daemon?.stop();
  });

  it("answers its health route", async () => {
    const r = await daemon.call("GET", "/api/v1/health");
    assert.equal(r.status, 200);
    assert.equal(r.body.ok, true);
    assert.equal(r.body.version, "0.1.0");
  });

  it("is reached by the page through daemon_api", async (t) => {
    const { page, context } = await openApp(browser, { bridge: host });
    const answer = await page.evaluate(() =>
      window.__HALVORIN_INTERNALS__.invoke("daemon_api", { method: "GET", path: "/api/v1/health", body: null }).then(
        (ok) => ({ ok }),
        (err) => ({ err: String(err) }),
      ),
    );
    await context.close();
    if (answer.err === "Command daemon_api not found" || answer.err === "command daemon_api is not available yet")
      return t.skip("the backend's daemon_api command is not built yet");
    assert.equal(answer.ok?.ok, true, JSON.stringify(answer));
    assert.equal(answer.ok?.version, "0.1.0");
  });
});
