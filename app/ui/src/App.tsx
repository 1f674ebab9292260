import { useEffect, useState } from "react";
import { SignInScreen } from "./auth/SignInScreen";
import { HealthBanner } from "./shell/HealthBanner";
import { LightThemeProvider } from "./shell/LightThemeProvider";
import { NavigationSidebar } from "./shell/NavigationSidebar";
import { pageComponents, resolvePage } from "./shell/pages";
import { isReopenShortcut, ThreatDialogSlot } from "./shell/threatDialog";
import { useUiStore } from "./store";
import { ToastContainer } from "./toast";

const REFRESH_MS = 10_000;

export function App() {
  const authChecked = useUiStore((s) => s.authChecked);
  const user = useUiStore((s) => s.user);
  const [currentPage, setCurrentPage] = useState("dashboard");
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogThreat] = useState<unknown | null>(null);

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
      setDialogOpen(true);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearInterval(timer);
      window.removeEventListener("keydown", onKey);
    };
  }, [user]);

  let screen;
  if (!authChecked) screen = <div className="min-h-screen bg-background" data-testid="auth-pending" />;
  else if (!user) screen = <SignInScreen />;
  else {
    const { page, withNavigate } = resolvePage(currentPage);
    const Page = pageComponents[page];
    const close = () => setDialogOpen(false);
    screen = (
      <div className="flex h-screen bg-background">
        <NavigationSidebar currentPage={currentPage} navigate={setCurrentPage} />
        <div className="flex min-w-0 flex-1 flex-col">
          <HealthBanner />
          <main className="flex-1 overflow-auto" data-page-id={page}>
            <Page navigate={withNavigate ? setCurrentPage : undefined} />
          </main>
        </div>
        <ThreatDialogSlot
          isOpen={dialogOpen}
          threat={dialogThreat}
          onClose={close}
          onBlockOnce={close}
          onAllow={close}
          navigate={setCurrentPage}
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
