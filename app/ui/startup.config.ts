// How the bundle is cut for a quick start. React, ReactDOM and the scheduler go into a chunk of
// their own that starts with V8's compile hint `//# allFunctionsCalledOnLoad`: nearly all of that
// code runs while the first page renders, and with the hint V8 compiles it whole on the streaming
// (background) thread instead of one function at a time on the page's main thread at first call.
// The app's own code stays lazily compiled: most of it is pages that are not shown yet.
//
// ReactDOM makes its internal signal exceptions (never shown, thrown only to unwind a render) while
// its module starts. With a debugger or test driver attached, each Error made then has V8 collect
// the source positions of every frame on the stack, which re-parses the whole chunk on the main
// thread: about as long as the rest of the start-up script together. The chunk therefore runs with
// Error.stackTraceLimit unset (no stack is captured) and puts the page's value back at its end.
import type { HtmlTagDescriptor, Plugin } from "vite";

export const REACT_CHUNK = "react";
export const COMPILE_HINT = "//# allFunctionsCalledOnLoad";
const SAVED_LIMIT = "__hvStackTraceLimit";
const STACKLESS_START = `const ${SAVED_LIMIT}=Error.stackTraceLimit;Error.stackTraceLimit=void 0;`;
const STACKLESS_END = `Error.stackTraceLimit=${SAVED_LIMIT};`;

const REACT_MODULES = /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/;

export function startupChunk(id: string): string | undefined {
  return REACT_MODULES.test(id) ? REACT_CHUNK : undefined;
}

/** The React chunk's code as it is shipped: the compile hint first, then the module's own code
 *  with no error stacks captured while it runs. */
export function reactChunkCode(code: string): string {
  if (code.startsWith(COMPILE_HINT)) return code;
  return `${COMPILE_HINT}\n${STACKLESS_START}${code}\n${STACKLESS_END}\n`;
}

// Applied after minification (the minifier drops comments it does not know).
export function compileHints(): Plugin {
  return {
    name: "halvorin-compile-hints",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type === "chunk" && out.name === REACT_CHUNK) out.code = reactChunkCode(out.code);
      }
    },
  };
}

// The faces of the Latin text every page starts with (src/styles/fonts.css). Found by the page's
// style sheet only at its first layout, they would arrive after it: that layout then matches the
// fallback families against the system's fonts, one blocking call to the browser per family, and
// everything is laid out again when they come.
const FIRST_FACES = /(^|\/)geist(-mono)?-latin-wght-normal-[\w-]+\.woff2$/;

/** The page's preload links for the faces of its first layout, among the bundle's files. */
export function fontPreloadTags(files: readonly string[], base: string): HtmlTagDescriptor[] {
  return files
    .filter((f) => FIRST_FACES.test(f))
    .sort()
    .map((f) => ({
      tag: "link",
      attrs: { rel: "preload", href: `${base}${f}`, as: "font", type: "font/woff2", crossorigin: "" },
      injectTo: "head",
    }));
}

export function fontPreloads(): Plugin {
  let base = "/";
  return {
    name: "halvorin-font-preloads",
    apply: "build",
    configResolved(config) {
      base = config.base;
    },
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        return fontPreloadTags(Object.keys(ctx.bundle ?? {}), base);
      },
    },
  };
}
