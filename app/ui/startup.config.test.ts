import { describe, expect, it } from "vitest";
import { REACT_CHUNK, startupChunk } from "./startup.config";

const NM = "/src/app/ui/node_modules";

describe("startupChunk", () => {
  it.each([
    [`${NM}/react/cjs/react.production.js`, REACT_CHUNK],
    [`${NM}/react-dom/cjs/react-dom-client.production.js`, REACT_CHUNK],
    [`${NM}/scheduler/index.js`, REACT_CHUNK],
    [`\0${NM}/react-dom/cjs/react-dom-client.production.js?commonjs-exports`, REACT_CHUNK],
    // The calls that start the libraries stay with the app's start-up code (see startup.config.ts).
    [`\0${NM}/react-dom/client.js?commonjs-es-import`, undefined],
    [`\0${NM}/react/jsx-runtime.js?commonjs-es-import`, undefined],
    [`${NM}/zustand/esm/index.mjs`, undefined],
    ["/src/app/ui/src/main.tsx", undefined],
  ])("%s -> %s", (id, chunk) => {
    expect(startupChunk(id)).toBe(chunk);
  });
});
