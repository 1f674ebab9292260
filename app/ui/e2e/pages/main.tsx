// A test mount of the Overview and Threats pages and the threat alerts on the real bridge and store,
// without the shell: the browser suite switches pages with window.__pages.show(id) and refreshes the
// store's events with window.__pages.refresh(). Built by e2e/support/pages.mjs, never shipped.
import { StrictMode, useEffect, useLayoutEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./pages.css";
import { OverviewPage } from "../../src/pages/overview";
import { ThreatDetailDialog, ThreatsPage, useThreatAlerts } from "../../src/pages/threats";
import { useUiStore } from "../../src/store";

declare global {
  interface Window {
    __pages: { show(id: string): void; refresh(): Promise<void>; navigated: string[]; committed: number | null };
  }
}

const navigated: string[] = [];
let show: (id: string) => void = () => {};

function Committed() {
  // The benchmark's mark: the page is committed to the document.
  useLayoutEffect(() => {
    requestAnimationFrame(() => {
      window.__pages.committed = performance.now();
    });
  }, []);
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
            <Committed />
          </>
        )}
        {page === "threats" && <ThreatsPage />}
      </main>
      <ThreatDetailDialog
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
  committed: null,
};

void window.__pages.refresh();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Host />
  </StrictMode>,
);
