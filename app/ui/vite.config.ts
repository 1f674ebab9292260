/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { contentSecurityPolicy } from "./csp.config";
import { accountBuildSettings } from "./account.config";
import { cloudApiBase } from "./cloud.config";
import { compileHints, fontPreloads, startupChunk } from "./startup.config";

const account = accountBuildSettings(process.env);
const cloudUrl = cloudApiBase(process.env);

// The built page carries its policy before any script; the dev server (port 1420) stays without one.
function cspMeta(): Plugin {
  return {
    name: "halvorin-csp",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const meta = `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy({ ...process.env, HV_ACCOUNT_URL: account.url, HV_CLOUD_URL: cloudUrl })}">`;
        return html.replace(/(<meta charset="UTF-8"\s*\/?>)/i, `$1\n    ${meta}`);
      },
    },
  };
}

export default defineConfig({
  plugins: [tailwindcss(), cspMeta(), compileHints(), fontPreloads()],
  define: { __HV_ACCOUNT__: JSON.stringify(account), __HV_CLOUD_URL__: JSON.stringify(cloudUrl) },
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  // Every file stays a file of its own (the SVG images too): no data: URLs in the bundle.
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: { output: { manualChunks: startupChunk } },
  },
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx", "*.test.ts"] },
});
