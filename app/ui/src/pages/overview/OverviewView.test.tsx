import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { OverviewView, type OverviewViewProps } from "./OverviewView";

function render(p: Partial<OverviewViewProps>): string {
  return renderToStaticMarkup(
    <OverviewView
      events={[]}
      skills={[]}
      enforcement={null}
      daemonConnected={true}
      sessions={[]}
      startHint={null}
      onStartDaemon={() => {}}
      {...p}
    />,
  );
}

// The text of the page, tags dropped, in reading order.
function plain(html: string): string {
  return html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim();
}

function counters(html: string): string[] {
  return [...html.matchAll(/font-mono text-2xl[^"]*">(\d+)</g)].map((m) => m[1]);
}

function categories(block: number, alert: number, observe: number) {
  const c: Record<string, string> = {};
  let i = 0;
  for (const [n, v] of [[block, "block"], [alert, "alert"], [observe, "observe"]] as const)
    for (let k = 0; k < n; k++) c[`c${i++}`] = v;
  return { default_action: "observe", categories: c };
}

describe("OverviewView", () => {
  it("shows an empty connected store as 0/0/0/0, Monitoring and no recent events", () => {
    const html = render({});
    expect(counters(html)).toEqual(["0", "0", "0", "0"]);
    const t = plain(html);
    expect(t).toContain("Agents Monitored");
    expect(t).toContain("Monitoring Daemon is running and observing agent activity");
    expect(t).toContain("All categories set to observe. Configure enforcement to enable alerts or blocking.");
    expect(t).toContain("No recent events Start an AI agent to see security events here.");
    expect(t).not.toContain("Start daemon");
  });

  it("shows the card, Unprotected and the daemon empty state while disconnected", () => {
    const t = plain(render({ daemonConnected: false }));
    expect(t).toMatch(/^Daemon not running Auto-retrying\.\.\. Start daemon/);
    expect(t).toContain("Unprotected Start the daemon to begin monitoring");
    expect(t).toContain("Daemon not running Start the daemon to begin monitoring AI agents.");
  });

  it("shows Protected with the card when a category blocks and the daemon is down", () => {
    const t = plain(render({ daemonConnected: false, enforcement: categories(1, 0, 12) }));
    expect(t).toContain("Start daemon");
    expect(t).toContain("Protected Kernel-level enforcement is active for one or more categories");
  });

  it("shows the hint under the card", () => {
    expect(render({ daemonConnected: false, startHint: "Run: sudo systemctl start halvorin-daemon" })).toContain(
      ">Run: sudo systemctl start halvorin-daemon</pre>",
    );
  });

  it.each([
    [categories(2, 3, 8), ["2 blocked", "3 alerting", "8 observing"], "5"],
    [categories(13, 0, 0), ["All 13 categories: BLOCK"], "13"],
    [categories(0, 13, 0), ["All 13 categories: ALERT"], "13"],
    [categories(0, 3, 10), ["3 alerting", "10 observing"], "3"],
  ])("summarises %j", (enforcement, texts, rules) => {
    const html = render({ enforcement });
    for (const t of texts) expect(html).toContain(`>${t}<`);
    expect(html).not.toContain(">0 blocked<");
    expect(counters(html)[2]).toBe(rules);
  });

  it("counts sessions, skills and denied events", () => {
    const events = [
      { id: "1", allowed: false, target: "/proc/1/fd/3", type: "file_open" },
      { id: "2", allowed: false, target: "/home/u/.ssh/id_rsa", type: "file_open" },
      { id: "3", allowed: true, target: "/home/u/a", type: "file_open" },
    ];
    const html = render({ events, skills: [{}, {}], sessions: [{ state: "ACTIVE" }, { state: "TERMINATED" }, { state: "PENDING" }] });
    expect(counters(html)).toEqual(["2", "2", "0", "2"]);
    expect(html.match(/>BLOCK</g)).toHaveLength(1);
  });

  it("lists nine of twelve events when three are noise", () => {
    const events = Array.from({ length: 12 }, (_, i) => ({
      id: `e${i}`,
      type: "network_connect",
      skill_name: i === 11 ? "SYSTEMD-journal" : "curl",
      target: i === 0 ? "/proc/1234/fd/7" : i === 5 ? "/host/proc/stat" : `10.0.0.${i}:443`,
      allowed: true,
      timestamp: "2026-01-15T12:00:00Z",
    }));
    const html = render({ events });
    expect(html.match(/<li /g)).toHaveLength(9);
    expect(html.match(/>network</g)).toHaveLength(9);
  });

  it("renders hostile target text as text", () => {
    const target = '<img src=x onerror="alert(1)">' + "A".repeat(1 << 20);
    const html = render({ events: [{ id: "x", type: "", target, allowed: false, timestamp: "nonsense" }] });
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img src=x onerror=");
    expect(html).toContain(">event<");
    expect(html).toContain(">nonsense<");
  });
});
