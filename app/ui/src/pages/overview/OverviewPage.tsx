import { useCallback, useEffect, useRef, useState } from "react";
import { daemonFetch } from "../../bridge";
import { useUiStore } from "../../store";
import { OverviewView } from "./OverviewView";
import { okWithin, sessionsFromBody, START_HINT } from "./rules";

const API = "http://127.0.0.1:7700/api/v1";
const POLL_MS = 5000;
const START_CHECK_MS = 3000;

export interface OverviewPageProps {
  onNavigate?: (page: string) => void;
}

export function OverviewPage({ onNavigate }: OverviewPageProps) {
  const events = useUiStore((s) => s.events);
  const skills = useUiStore((s) => s.skills);
  const enforcement = useUiStore((s) => s.enforcement);
  const daemonConnected = useUiStore((s) => s.daemonConnected);
  const fetchEnforcement = useUiStore((s) => s.fetchEnforcement);
  const fetchStatus = useUiStore((s) => s.fetchStatus);

  const [sessions, setSessions] = useState<unknown[]>([]);
  const [startHint, setStartHint] = useState<string | null>(null);
  // Bumped by every press of "Start daemon" and on leaving, so an older check's answer is dropped.
  const checkRun = useRef(0);

  useEffect(() => {
    let live = true;
    const poll = async () => {
      try {
        const r = await daemonFetch(`${API}/sessions`);
        if (!r.ok) return;
        const body: unknown = await r.json();
        if (live) setSessions(sessionsFromBody(body));
      } catch (e) {
        console.warn("session list refresh failed", e);
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    void Promise.resolve()
      .then(() => fetchEnforcement())
      .catch((e: unknown) => console.warn("enforcement refresh failed", e));
    return () => {
      live = false;
      clearInterval(timer);
      checkRun.current++;
    };
  }, [fetchEnforcement]);

  useEffect(() => {
    if (daemonConnected) {
      setStartHint(null);
      return;
    }
    const timer = setInterval(() => {
      void Promise.resolve()
        .then(() => fetchStatus())
        .catch((e: unknown) => console.warn("status refresh failed", e));
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [daemonConnected, fetchStatus]);

  const onStartDaemon = useCallback(async () => {
    const run = ++checkRun.current;
    setStartHint(null);
    const ok = await okWithin(() => daemonFetch(`${API}/status`), START_CHECK_MS);
    if (run !== checkRun.current) return;
    if (ok) {
      try {
        await fetchStatus();
      } catch (e) {
        console.warn("status refresh failed", e);
      }
      return;
    }
    setStartHint(START_HINT);
  }, [fetchStatus]);

  return (
    <OverviewView
      events={events}
      skills={skills}
      enforcement={enforcement}
      daemonConnected={daemonConnected}
      sessions={sessions}
      startHint={startHint}
      onStartDaemon={() => void onStartDaemon()}
      onNavigate={onNavigate}
    />
  );
}
