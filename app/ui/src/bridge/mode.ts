// Desktop mode: the desktop shell placed its command bridge in the page's global scope before the
// front end loaded. Read once; it never changes afterwards.
export const inDesktopShell: boolean =
  typeof globalThis === "object" && (globalThis as Record<string, unknown>).__HALVORIN_INTERNALS__ != null;
