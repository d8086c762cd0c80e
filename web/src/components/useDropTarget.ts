import { useEffect, useRef, type RefObject } from 'react';
import type { FileDropEvent } from '../platform/types';
import type { DropRouter } from './dropRouter';

export interface DropTargetOptions {
  /** Only drops over this element reach the target (hosted targets win over the others). */
  host?: RefObject<Element | null>;
  /** The page the target belongs to: while it is hidden the target gets nothing. */
  pageHost?: RefObject<Element | null>;
  active?: boolean;
}

/** Registers a drop target with the window's router for the life of the component. */
export function useDropTarget(router: DropRouter | null | undefined, run: (event: FileDropEvent) => void, options: DropTargetOptions = {}): void {
  const latest = useRef({ run, options });
  latest.current = { run, options };
  const hosted = Boolean(options.host);
  const paged = Boolean(options.pageHost);

  useEffect(() => {
    if (!router) return;
    let unregister: (() => void) | null = null;
    let gone = false;
    router
      .register({
        run: (event) => latest.current.run(event),
        isActive: () => latest.current.options.active ?? true,
        host: hosted ? () => latest.current.options.host?.current ?? null : undefined,
        pageHost: paged ? () => latest.current.options.pageHost?.current ?? null : undefined,
      })
      .then(
        (off) => {
          if (gone) off();
          else unregister = off;
        },
        // A host without file drops: the target simply receives none; the
        // next registration asks the host again.
        () => undefined,
      );
    return () => {
      gone = true;
      unregister?.();
    };
  }, [router, hosted, paged]);
}
