// The front end's only ways to the desktop backend and the daemon. In desktop mode calls go over the
// shell's command bridge; served by the daemon as a plain page they go to the routes on its origin.
import {
  browserDaemonFetch,
  browserInvoke,
  desktopDaemonFetch,
  desktopInvoke,
  lazyShell,
  type DaemonFetch,
  type Invoke,
} from "./core";
import { inDesktopShell } from "./mode";

export { inDesktopShell };
export { encodePathSegment, errorText } from "./core";
export type { CommandArgs, DaemonFetch, DaemonFetchInit, DaemonResponse } from "./core";

const shell = lazyShell(() => import("./internals"));

export const invokeCommand: Invoke = inDesktopShell
  ? desktopInvoke(shell)
  : browserInvoke({
      fetch: (url, init) => fetch(url, init),
      open: (url) => {
        window.open(url, "_blank", "noopener,noreferrer");
      },
    });

export const daemonFetch: DaemonFetch = inDesktopShell
  ? desktopDaemonFetch(invokeCommand)
  : browserDaemonFetch((url, init) => fetch(url, init));

/** Subscribes to an event the backend pushes; answers the unsubscribe function. */
export async function listenBackendEvent(
  name: string,
  handler: (event: { payload: unknown }) => void,
): Promise<() => void> {
  if (!inDesktopShell) return () => {};
  const fns = await shell();
  return fns.listen(name, handler);
}
