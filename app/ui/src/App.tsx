import { useEffect, useState } from "react";
import { SignInScreen } from "./auth/SignInScreen";
import { HealthBanner } from "./shell/HealthBanner";
import { LightThemeProvider } from "./shell/LightThemeProvider";
import { NavigationSidebar } from "./shell/NavigationSidebar";
import { pageComponents, resolvePage } from "./shell/pages";
// From the files themselves, not the page's index: the Threats page and the dialog are chunks of
// their own (see shell/pages.tsx and DeferredThreatDetailDialog).
import { isReopenShortcut } from "./pages/threats/alerts";
import { DeferredThreatDetailDialog } from "./pages/threats/DeferredThreatDetailDialog";
import { useThreatAlerts } from "./pages/threats/useThreatAlerts";

import { useUiStore } from "./store";
import { ToastContainer } from "./toast";

const REFRESH_MS = 10_000;

export function App() {
  const authChecked = useUiStore((s) => s.authChecked);
  const user = useUiStore((s) => s.user);
  const [currentPage, setCurrentPage] = useState("dashboard");
  const events = useUiStore((s) => s.events);
  // Alerts are raised (and marked) behind the sign-in screen too; the dialog shows with the main layout.
  const alerts = useThreatAlerts(events, false);
  const reopen = alerts.reopen;

  useEffect(() => {
    const s = useUiStore.getState();
    void s.checkAuth();
    s.initEventListener();
  }, []);

  // The store's refresh runs behind the sign-in screen too, and starts over for every user.
  useEffect(() => {
    const s = useUiStore.getState();
    void s.fetchStatus();
    void s.fetchThreats();
    void s.fetchSkills();
    void s.fetchSecrets();
    void s.fetchEvents();
    const timer = setInterval(() => {
      const now = useUiStore.getState();
      void now.fetchStatus();
      void now.fetchThreats();
      void now.fetchEvents();
    }, REFRESH_MS);
    const onKey = (e: KeyboardEvent) => {
      if (!isReopenShortcut(e)) return;
      e.preventDefault();
      reopen();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearInterval(timer);
      window.removeEventListener("keydown", onKey);
    };
  }, [user, reopen]);

  let screen;
  if (!authChecked) screen = <div className="min-h-screen bg-background" data-testid="auth-pending" />;
  else if (!user) screen = <SignInScreen />;
  else {
    const { page, withNavigate } = resolvePage(currentPage);
    const Page = pageComponents[page];
    screen = (
      <div className="flex h-screen bg-background">
        <NavigationSidebar currentPage={currentPage} navigate={setCurrentPage} />
        <div className="flex min-w-0 flex-1 flex-col">
          <HealthBanner />
          <main className="flex-1 overflow-auto" data-page-id={page}>
            <Page navigate={withNavigate ? setCurrentPage : undefined} />
          </main>
        </div>
        <DeferredThreatDetailDialog
          isOpen={alerts.open}
          threat={alerts.alert}
          onClose={alerts.close}
          onBlockOnce={alerts.close}
          onAllow={alerts.close}
          onInvestigate={() => setCurrentPage("threats")}
        />
      </div>
    );
  }

  return (
    <LightThemeProvider>
      {screen}
      <ToastContainer />
    </LightThemeProvider>
  );
}
