// The desktop shell's own functions. This module is imported lazily by the bridge on the first
// command or event, so a plain browser page never touches it.
interface ShellInternals {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

function internals(): ShellInternals {
  const found = (globalThis as { __HALVORIN_INTERNALS__?: ShellInternals }).__HALVORIN_INTERNALS__;
  if (!found) throw new Error("desktop shell bridge is not available");
  return found;
}

export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return internals().invoke(command, args);
}

export function listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void> {
  return internals().listen(event, handler);
}
