// The provenance graph page alone, for bench/ui/graph.mjs (browser mode: the bench answers its routes).
import { createRoot } from "react-dom/client";
import { GraphPage } from "../../../app/ui/src/pages/graph";

createRoot(document.getElementById("root")!).render(<GraphPage />);
