// A page kept mounted while another shows reads its stores through this: while
// hidden it keeps the snapshot it last saw, so store changes do not render it;
// shown again, it reads the current one.
//
//   const view = useActiveStore(workspace.subscribe, workspace.getState, active);

import { useCallback, useRef, useSyncExternalStore } from 'react';

export function useActiveStore<T>(subscribe: (listener: () => void) => () => void, getSnapshot: () => T, active: boolean): T {
  const last = useRef<{ value: T } | null>(null);
  const read = useCallback(() => {
    if (active || !last.current) last.current = { value: getSnapshot() };
    return last.current.value;
  }, [getSnapshot, active]);
  return useSyncExternalStore(subscribe, read);
}
