import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { alertRecord } from "./alerts";
import { idTokenOf, investigateThreat } from "./investigate";

// A loopback stand-in for the cloud analysis service: each test sets the reply, every request is kept.
let server: Server;
let base = "";
let reply: { status: number; type: string; body: string } | "stall" = { status: 200, type: "application/json", body: "{}" };
const seen: Array<{ method?: string; url?: string; headers: IncomingHttpHeaders; body: string }> = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (reply === "stall") return;
      res.writeHead(reply.status, { "content-type": reply.type });
      res.end(reply.body);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/api`;
});

afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

const record = alertRecord(
  { id: "e1", type: "file_open", target: "/home/u/.aws/credentials", skill_name: "cat", allowed: false, timestamp: "2026-01-15T12:00:00Z" },
  "credential",
  "e1",
);

const json = (status: number, body: unknown) => ({ status, type: "application/json", body: JSON.stringify(body) });

describe("investigateThreat", () => {
  it("posts the record as {threat} without Authorization when the user has no id token", async () => {
    reply = json(200, { analysis: "Looks like credential theft.\nRotate the keys." });
    seen.length = 0;
    await expect(investigateThreat(record, idTokenOf({ email: "a@b.c", userId: "u1" }), base)).resolves.toEqual({
      analysis: "Looks like credential theft.\nRotate the keys.",
    });
    expect(seen).toHaveLength(1);
    expect(seen[0].method).toBe("POST");
    expect(seen[0].url).toBe("/api/investigate");
    expect(seen[0].headers["content-type"]).toBe("application/json");
    expect(seen[0].headers.authorization).toBeUndefined();
    expect(JSON.parse(seen[0].body)).toEqual({ threat: record });
  });

  it("sends the user's id token as a bearer token", async () => {
    reply = json(200, { analysis: "ok" });
    seen.length = 0;
    await investigateThreat(record, idTokenOf({ email: "a@b.c", userId: "u1", id_token: "tok.en.sig" }), base);
    expect(seen[0].headers.authorization).toBe("Bearer tok.en.sig");
  });

  it.each([
    [json(429, { error: "quota exceeded" }), { error: "quota exceeded" }],
    [json(500, {}), { error: "Investigation failed" }],
    [json(503, { error: 7 }), { error: "Investigation failed" }],
    [json(200, {}), { analysis: null }],
    [json(200, { analysis: ["x"] }), { analysis: null }],
  ])("answers %j as %j", async (r, expected) => {
    reply = r;
    await expect(investigateThreat(record, null, base)).resolves.toEqual(expected);
  });

  it.each([
    ["HTML", { status: 502, type: "text/html", body: "<html><body>Bad gateway</body></html>" }],
    ["200 not JSON", { status: 200, type: "text/plain", body: "all good" }],
  ])("reports the reading failure for %s", async (_, r) => {
    reply = r;
    const result = await investigateThreat(record, null, base);
    expect("error" in result && result.error.length > 0).toBe(true);
    expect(result).not.toHaveProperty("analysis");
  });

  it("fails without a configured service or connection", async () => {
    await expect(investigateThreat(record, null, "")).resolves.toEqual({ error: "Investigation failed" });
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, "127.0.0.1", r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((r) => closed.close(r));
    const result = await investigateThreat(record, null, `http://127.0.0.1:${port}`);
    expect("error" in result && result.error !== "").toBe(true);
  });

  it("stays pending on a stalled reply", async () => {
    reply = "stall";
    const pending = investigateThreat(record, null, base);
    const first = await Promise.race([pending.then(() => "settled"), new Promise((r) => setTimeout(() => r("pending"), 200))]);
    expect(first).toBe("pending");
    server.closeAllConnections();
    await expect(pending).resolves.toHaveProperty("error");
  });
});
