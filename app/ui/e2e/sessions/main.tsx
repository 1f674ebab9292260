// Mounts the Sessions page alone in a scrolling main area, as the shell does.
import { createRoot } from "react-dom/client";
import "../../src/styles/index.css";
import { SessionsPage } from "../../src/pages/sessions";

createRoot(document.getElementById("root")!).render(
  <main id="main" className="h-screen overflow-y-auto">
    <SessionsPage />
  </main>,
);
