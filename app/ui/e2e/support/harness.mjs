// A page harness: one HTML entry under e2e/ that mounts a single page component, built with the
// project's own Vite configuration (theme, policy, Tailwind) into build/ui-harness/<name>, so a
// page can be tested in Chromium before the shell routes to it. Serve it with
// openApp(browser, { dist: h.dist, path: h.path }).
import { existsSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { UI_DIR } from "./browser.mjs";

export const HARNESS_ROOT = resolve(process.env.HV_UI_HARNESS ?? join(UI_DIR, "../../build/ui-harness"));

export async function buildHarness(name, entryHtml) {
  const { build } = await import("vite");
  const outDir = join(HARNESS_ROOT, name);
  await build({
    root: UI_DIR,
    configFile: join(UI_DIR, "vite.config.ts"),
    logLevel: "error",
    build: { outDir, emptyOutDir: true, rollupOptions: { input: entryHtml } },
  });
  const path = "/" + relative(UI_DIR, entryHtml);
  if (!existsSync(join(outDir, path))) throw new Error(`harness ${name}: ${path} not built`);
  return { dist: outDir, path };
}
