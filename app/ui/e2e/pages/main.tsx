// A test mount of the Overview and Threats pages and the threat alerts on the real bridge and store,
// without the shell: the browser suite switches pages with window.__pages.show(id) and refreshes the
// store's events with window.__pages.refresh(). Built by e2e/support/pages.mjs, never shipped.
import { StrictMode, useEffect, useLayoutEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./pages.css";
import { deferredPage } from "../../src/lib/deferred";
import { OverviewPage } from "../../src/pages/overview";
// As the shell has them: the Threats page and the dialog are chunks of their own.
import { DeferredThreatDetailDialog } from "../../src/pages/threats/DeferredThreatDetailDialog";
import { useThreatAlerts } from "../../src/pages/threats/useThreatAlerts";
import { useUiStore } from "../../src/store";

declare global {
  interface Window {
    __pages: {
      show(id: string): void;
      refresh(): Promise<void>;
      navigated: string[];
      // Per committed Overview render with a new event list: its length, whether it came from a
      // fetch (not the store's initial list), and the time of the next frame.
      frames: Array<{ events: number; fetched: boolean; at: number }>;
    };
  }
}

const ThreatsPage = deferredPage(() => import("../../src/pages/threats/ThreatsPage").then((m) => m.ThreatsPage));

const navigated: string[] = [];
let show: (id: string) => void = () => {};

// The benchmark's mark: a layout effect when the Overview is committed with a new event list, then
// the next animation frame.
const initialEvents = useUiStore.getState().events;

function Committed({ events }: { events: readonly unknown[] }) {
  useLayoutEffect(() => {
    const entry = { events: events.length, fetched: events !== initialEvents };
    requestAnimationFrame(() => {
      window.__pages.frames.push({ ...entry, at: performance.now() });
    });
  }, [events]);
  return null;
}

function Host() {
  const [page, setPage] = useState(() => location.hash.slice(1) || "dashboard");
  const events = useUiStore((s) => s.events);
  const alerts = useThreatAlerts(events);
  useEffect(() => {
    show = setPage;
  }, []);
  const navigate = (id: string) => {
    navigated.push(id);
    setPage(id);
  };
  return (
    <>
      <main data-page={page}>
        {page === "dashboard" && (
          <>
            <OverviewPage onNavigate={navigate} />
            <Committed events={events} />
          </>
        )}
        {page === "threats" && <ThreatsPage />}
      </main>
      <DeferredThreatDetailDialog
        isOpen={alerts.open}
        threat={alerts.alert}
        onClose={alerts.close}
        onBlockOnce={alerts.close}
        onAllow={alerts.close}
        onInvestigate={() => navigate("threats")}
      />
    </>
  );
}

window.__pages = {
  show: (id) => show(id),
  // What the shell fetches at mount and every 10 s.
  refresh: async () => {
    const s = useUiStore.getState();
    await Promise.all([s.fetchStatus(), s.fetchEvents(), s.fetchSkills()]);
  },
  navigated,
  frames: [],
};

void window.__pages.refresh();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Host />
  </StrictMode>,
);
