// The front end's single state store.
import { create } from "zustand";
import * as auth from "../auth/account";
import { daemonFetch, inDesktopShell, invokeCommand, listenBackendEvent } from "../bridge";
import { showToast } from "../toast/stack";
import { uiStoreState } from "./create";

export type * from "./types";
export { toEvent } from "./events";

export const useUiStore = create<import("./types").UiStore>()(
  uiStoreState({
    desktop: inDesktopShell,
    invoke: invokeCommand,
    daemonFetch,
    listen: listenBackendEvent,
    toast: showToast,
    auth,
  }),
);
