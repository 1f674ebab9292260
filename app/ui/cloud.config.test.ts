import { describe, expect, it } from "vitest";
import { cloudApiBase } from "./cloud.config";

describe("cloudApiBase", () => {
  it.each([
    [{}, "https://cloud.halvorin.security/api"],
    [{ HV_CLOUD_URL: "" }, "https://cloud.halvorin.security/api"],
    [{ HV_CLOUD_URL: "not a url" }, "https://cloud.halvorin.security/api"],
    [{ HV_CLOUD_URL: "javascript:alert(1)" }, "https://cloud.halvorin.security/api"],
    [{ HV_CLOUD_URL: "http://127.0.0.1:9000/v1/" }, "http://127.0.0.1:9000/v1"],
    [{ HV_CLOUD_URL: "https://cloud.example.com" }, "https://cloud.example.com"],
  ])("%j → %s", (env, base) => {
    expect(cloudApiBase(env)).toBe(base);
  });
});
