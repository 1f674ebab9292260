// Components whose code is a chunk of its own, fetched the first time they are wanted. Unlike
// React.lazy with Suspense, what arrived is shown at the next render: Suspense holds back revealing
// it on a timer.
import { useEffect, useState, type ComponentType, type ReactNode } from "react";

export interface Deferred<P> {
  load(): Promise<ComponentType<P>>;
  loaded(): ComponentType<P> | null;
}

export function deferred<P>(importer: () => Promise<ComponentType<P>>): Deferred<P> {
  let done: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  return {
    load() {
      if (!pending) {
        const p = importer().then((c) => (done = c));
        // A failed fetch is tried again the next time the component is wanted.
        p.catch(() => {
          if (pending === p) pending = null;
        });
        pending = p;
      }
      return pending;
    },
    loaded: () => done,
  };
}

/** The component once its code is there, else null; `wanted` false leaves the fetch for later. */
export function useDeferred<P>(d: Deferred<P>, wanted = true): ComponentType<P> | null {
  const [component, setComponent] = useState<ComponentType<P> | null>(() => d.loaded());
  useEffect(() => {
    if (!wanted || component) return;
    let live = true;
    d.load().then(
      (c) => {
        if (live) setComponent(() => c);
      },
      (e: unknown) => console.warn("part of the front end failed to load", e),
    );
    return () => {
      live = false;
    };
  }, [d, wanted, component]);
  return component;
}

/** A page shown as `fallback` until its chunk is there. */
export function deferredPage<P extends object>(importer: () => Promise<ComponentType<P>>, fallback: ReactNode = null): ComponentType<P> {
  const d = deferred(importer);
  return function DeferredPage(props: P) {
    const Page = useDeferred(d);
    return Page ? <Page {...props} /> : fallback;
  };
}
