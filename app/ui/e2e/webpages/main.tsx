// The Skills, Enforcement, File Access and graph pages one at a time (by the address's #page), for
// e2e/webpages.test.mjs, until the shell shows them.
import { createRoot } from "react-dom/client";
import "./harness.css";
import { SkillsPage } from "../../src/pages/skills";
import { EnforcementPage } from "../../src/pages/enforcement";
import { FileAccessPage } from "../../src/pages/file-access";
import { GraphPage } from "../../src/pages/graph";
import { ToastContainer } from "../../src/toast";

const pages = { skills: SkillsPage, enforcement: EnforcementPage, "file-access": FileAccessPage, graph: GraphPage };
const Page = pages[location.hash.slice(1) as keyof typeof pages] ?? SkillsPage;
createRoot(document.getElementById("root")!).render(
  <main className="min-h-screen p-6">
    <Page />
    <ToastContainer />
  </main>,
);
