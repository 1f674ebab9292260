// How the bundle is cut for a quick start. React, ReactDOM and the scheduler go into a chunk of
// their own that starts with V8's compile hint `//# allFunctionsCalledOnLoad`: nearly all of that
// code runs while the first page renders, and with the hint V8 compiles it whole on the streaming
// (background) thread instead of one function at a time on the page's main thread at first call.
// The app's own code stays lazily compiled: most of it is pages that are not shown yet.
import type { Plugin } from "vite";

export const REACT_CHUNK = "react";
export const COMPILE_HINT = "//# allFunctionsCalledOnLoad";

const REACT_MODULES = /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/;

export function startupChunk(id: string): string | undefined {
  return REACT_MODULES.test(id) ? REACT_CHUNK : undefined;
}

// Prepends the hint after minification (the minifier drops comments it does not know).
export function compileHints(): Plugin {
  return {
    name: "halvorin-compile-hints",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type === "chunk" && out.name === REACT_CHUNK && !out.code.startsWith(COMPILE_HINT)) {
          out.code = `${COMPILE_HINT}\n${out.code}`;
        }
      }
    },
  };
}
