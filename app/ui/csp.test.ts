import { describe, expect, it } from "vitest";
import { contentSecurityPolicy } from "./csp.config";

describe("contentSecurityPolicy", () => {
  it.each([
    [{}, "connect-src 'self' http://127.0.0.1:7700;"],
    [
      { HV_ACCOUNT_URL: "https://acct.example.com/auth/v1", HV_CLOUD_URL: "https://cloud.example.com:8443/x" },
      "connect-src 'self' http://127.0.0.1:7700 https://acct.example.com https://cloud.example.com:8443;",
    ],
    [{ HV_ACCOUNT_URL: "javascript:alert(1)", HV_CLOUD_URL: "not a url" }, "connect-src 'self' http://127.0.0.1:7700;"],
  ])("connect-src for %j", (env, expected) => {
    expect(contentSecurityPolicy(env)).toContain(expected);
  });

  it("starts with default-src and ends with form-action", () => {
    const p = contentSecurityPolicy({});
    expect(p.startsWith("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';")).toBe(true);
    expect(p.endsWith("object-src 'none'; base-uri 'none'; form-action 'none'")).toBe(true);
  });
});
