import { describe, expect, it } from "vitest";
import { isReopenShortcut, readShownThreatIds, SHOWN_THREAT_IDS_KEY, watchThreatAlerts, type IdStorage } from "./alerts";

class MemoryStorage implements IdStorage {
  items = new Map<string, string>();
  writes = 0;
  failWrites = false;
  constructor(initial?: string) {
    if (initial !== undefined) this.items.set("hv_shown_threat_ids", initial);
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.writes++;
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.items.set(k, v);
  }
  stored(): unknown {
    return JSON.parse(this.items.get("hv_shown_threat_ids") ?? "null");
  }
}

const denied = (id: string, type: string, target: string, skill_name = "cat") => ({
  id,
  type,
  target,
  skill_name,
  allowed: false,
  timestamp: "2026-01-15T12:00:00Z",
});

// A watcher that has taken in a first list.
function started(storage = new MemoryStorage()) {
  const shown = readShownThreatIds(storage);
  expect(watchThreatAlerts([denied("old", "file_open", "/home/u/.aws/credentials")], shown, storage)).toBeNull();
  return { shown, storage };
}

describe("watchThreatAlerts", () => {
  it("marks the first non-empty list without alerting", () => {
    const storage = new MemoryStorage();
    const shown = readShownThreatIds(storage);
    expect(watchThreatAlerts([], shown, storage)).toBeNull();
    expect(storage.writes).toBe(0);
    const events = Array.from({ length: 100 }, (_, i) => denied(`e${i}`, "file_open", `/home/u/.ssh/id_rsa${i}`));
    expect(watchThreatAlerts(events, shown, storage)).toBeNull();
    expect(storage.stored()).toHaveLength(100);
    expect(watchThreatAlerts(events, shown, storage)).toBeNull();
  });

  it("raises the credential record for a new denied read at the head, once", () => {
    const { shown, storage } = started();
    const e = denied("n1", "file_open", "/home/u/.aws/credentials");
    const alert = watchThreatAlerts([e], shown, storage);
    expect(alert).toMatchObject({
      id: "n1",
      title: "Credential Access Attempt Blocked",
      description: "An AI agent attempted to access sensitive credentials.",
      severity: "critical",
      confidence: 94,
      source: "cat",
      skillName: "cat",
      aiAnalysis:
        "Blocked attempt to access sensitive file: /home/u/.aws/credentials. This type of access is commonly associated with credential theft attempts (MAESTRO: LM-003, DO-001). The operation was blocked at the kernel level before the file could be read.",
    });
    expect(alert?.timeline).toEqual([{ time: expect.any(String), action: "file_open", target: "/home/u/.aws/credentials", status: "blocked" }]);
    expect(Object.keys(alert ?? {}).sort()).toEqual(
      ["aiAnalysis", "confidence", "description", "id", "severity", "skillName", "source", "timeline", "title"].sort(),
    );
    expect(watchThreatAlerts([e], shown, storage)).toBeNull();
    expect(storage.stored()).toEqual(["old", "n1"]);
  });

  it.each([
    [denied("n", "network_connect", "203.0.113.5:443"), "Data Exfiltration Attempt Blocked", 91, "Network Connect",
      "An AI agent attempted to connect to an unauthorized server: 203.0.113.5:443",
      "Blocked outbound connection to 203.0.113.5:443. A tainted process attempted to exfiltrate data (MAESTRO: DO-002, EX-001)."],
    [denied("n", "proxy_block", "api.example.com"), "API Key Exfiltration Blocked", 97, "Content Inspection",
      "DLP detected API key(s) being sent to unauthorized destination: api.example.com",
      "DLP content inspection detected API key(s) in outbound traffic to api.example.com (MAESTRO: EX-001, EX-002)."],
    [denied("n", "dlp_match", "x"), "API Key Exfiltration Blocked", 97, "Content Inspection",
      "DLP detected API key(s) being sent to unauthorized destination: x",
      "DLP content inspection detected API key(s) in outbound traffic to x (MAESTRO: EX-001, EX-002)."],
    [denied("n", "Network_Send", "/home/u/.env"), "Credential Access Attempt Blocked", 94, "Network_Send",
      "An AI agent attempted to access sensitive credentials.",
      "Blocked attempt to access sensitive file: /home/u/.env. This type of access is commonly associated with credential theft attempts (MAESTRO: LM-003, DO-001). The operation was blocked at the kernel level before the file could be read."],
    [denied("n", "", "/etc/PASSWD", ""), "Credential Access Attempt Blocked", 94, "File Access",
      "An AI agent attempted to access sensitive credentials.",
      "Blocked attempt to access sensitive file: /etc/PASSWD. This type of access is commonly associated with credential theft attempts (MAESTRO: LM-003, DO-001). The operation was blocked at the kernel level before the file could be read."],
  ])("%j raises %s", (e, title, confidence, action, description, aiAnalysis) => {
    const { shown, storage } = started();
    const alert = watchThreatAlerts([e], shown, storage);
    expect(alert).toMatchObject({ title, confidence, description, aiAnalysis, severity: "critical" });
    expect(alert?.timeline[0].action).toBe(action);
  });

  it("names an unknown source", () => {
    const { shown, storage } = started();
    expect(watchThreatAlerts([denied("n", "file_open", "/x/token", "")], shown, storage)).toMatchObject({
      source: "Unknown",
      skillName: "unknown-skill",
    });
  });

  it.each([
    ["an allowed credential read", { ...denied("n", "file_open", "/home/u/.aws/credentials"), allowed: true }],
    ["a denied exec", denied("n", "process_exec", "/usr/bin/ls")],
    ["a dlp kind in capitals", denied("n", "DLP_match", "x")],
    ["an event without id", { ...denied("", "file_open", "/x/credentials"), id: undefined }],
  ])("raises nothing and marks nothing for %s", (_, e) => {
    const { shown, storage } = started();
    expect(watchThreatAlerts([e], shown, storage)).toBeNull();
    expect(shown.set.has("n")).toBe(false);
    expect(storage.stored()).toEqual(["old"]);
  });

  it("alerts only the newer of two new events", () => {
    const { shown, storage } = started();
    const newer = denied("n2", "file_open", "/home/u/.ssh/id_rsa");
    const older = denied("n1", "file_open", "/home/u/.aws/credentials");
    expect(watchThreatAlerts([newer, older], shown, storage)?.id).toBe("n2");
    expect(watchThreatAlerts([newer, older], shown, storage)).toBeNull();
    expect(shown.set.has("n1")).toBe(false);
  });

  it("writes the last 500 ids and keeps all in memory", () => {
    const { shown, storage } = started();
    for (let i = 0; i < 600; i++) expect(watchThreatAlerts([denied(`n${i}`, "file_open", "/x/secret")], shown, storage)).not.toBeNull();
    const stored = storage.stored() as string[];
    expect(stored).toHaveLength(500);
    expect(stored[0]).toBe("n100");
    expect(stored[499]).toBe("n599");
    expect(shown.set.size).toBe(601);
    // After a restart the ids no longer stored alert again.
    const again = readShownThreatIds(storage);
    again.firstListSeen = true;
    expect(watchThreatAlerts([denied("n50", "file_open", "/x/secret")], again, storage)?.id).toBe("n50");
    expect(watchThreatAlerts([denied("n550", "file_open", "/x/secret")], again, storage)).toBeNull();
  });

  it("still alerts when the storage cannot be written", () => {
    const { shown, storage } = started();
    storage.failWrites = true;
    expect(watchThreatAlerts([denied("n", "file_open", "/x/secret")], shown, storage)?.id).toBe("n");
    expect(watchThreatAlerts([denied("n", "file_open", "/x/secret")], shown, null)).toBeNull();
  });
});

describe("readShownThreatIds", () => {
  it.each([
    ["{", 0],
    ["7", 0],
    ['"e1"', 0],
    ['{"0":"e1"}', 0],
    ["null", 0],
    ['["e1", 7, null, {"id":"e2"}, "e3", "e1"]', 2],
  ])("reads %s as %d ids", (raw, n) => {
    const shown = readShownThreatIds(new MemoryStorage(raw));
    expect(shown.set.size).toBe(n);
    expect(shown.firstListSeen).toBe(false);
  });

  it("reads 100,000 ids and writes back the last 500", () => {
    const ids = Array.from({ length: 100_000 }, (_, i) => `id${i}`);
    const storage = new MemoryStorage(JSON.stringify(ids));
    const shown = readShownThreatIds(storage);
    expect(shown.set.size).toBe(100_000);
    watchThreatAlerts([denied("id5", "file_open", "/x/secret")], shown, storage);
    expect(storage.stored()).toEqual(ids.slice(-500));
    // Well under a second alone; the default 5 s ran out beside the browser suite on a loaded machine.
  }, 30_000);

  it("is empty without storage or when reading throws", () => {
    expect(readShownThreatIds(null).set.size).toBe(0);
    const throwing: IdStorage = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {},
    };
    expect(readShownThreatIds(throwing).set.size).toBe(0);
    expect(SHOWN_THREAT_IDS_KEY).toBe("hv_shown_threat_ids");
  });
});

describe("isReopenShortcut", () => {
  it.each([
    [{ key: "T", shiftKey: true, ctrlKey: true, metaKey: false }, true],
    [{ key: "T", shiftKey: true, ctrlKey: false, metaKey: true }, true],
    [{ key: "t", shiftKey: false, ctrlKey: true, metaKey: false }, false],
    [{ key: "T", shiftKey: true, ctrlKey: false, metaKey: false }, false],
    [{ key: "R", shiftKey: true, ctrlKey: true, metaKey: false }, false],
  ])("%j → %s", (e, yes) => {
    expect(isReopenShortcut(e)).toBe(yes);
  });
});
