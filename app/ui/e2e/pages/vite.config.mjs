// The browser suite's page mount (e2e/pages): the real pages, store and bridge, built apart from
// the shipped front end. The cloud analysis service is the suite's fake at http://cloud.test/api.
import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { compileHints, fontPreloads, startupChunk } from "../../startup.config";

export default defineConfig({
  root: new URL(".", import.meta.url).pathname,
  plugins: [tailwindcss(), compileHints(), fontPreloads()],
  logLevel: "error",
  define: {
    __HV_ACCOUNT__: JSON.stringify({ url: "http://account.test", key: "", redirectTo: "http://account.test/" }),
    __HV_CLOUD_URL__: JSON.stringify("http://cloud.test/api"),
  },
  build: {
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    // Cut as the shipped front end is (startup.config.ts).
    rollupOptions: { output: { manualChunks: startupChunk } },
  },
});
