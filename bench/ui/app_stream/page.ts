// The front end's live-event path for bench/app_stream: the store of app/ui with the bridge's own
// listenBackendEvent, bundled into one script that the benchmark's page scenario runs.
import { createStore } from "zustand/vanilla";
import { daemonFetch, inDesktopShell, invokeCommand, listenBackendEvent } from "../../../app/ui/src/bridge";
import { uiStoreState } from "../../../app/ui/src/store/create";
import type { UiStore } from "../../../app/ui/src/store/types";

const store = createStore<UiStore>()(
  uiStoreState({
    desktop: inDesktopShell,
    invoke: invokeCommand,
    daemonFetch,
    listen: listenBackendEvent,
    toast: () => {},
    auth: { getSession: async () => null, onChange: () => () => {}, signOut: async () => {} },
  }),
);

(globalThis as Record<string, unknown>).HvStreamPage = { store, listen: listenBackendEvent, invoke: invokeCommand };
