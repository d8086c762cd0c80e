import { useEffect, useSyncExternalStore } from 'react';
import type { EditorFlushRegistry } from '../lib/flush';
import type { SkillWorkspaceChange, SkillWorkspaceSnapshot, SkillWorkspaceStore } from './store';

export interface SkillWorkspaceView extends SkillWorkspaceSnapshot {
  update(change: SkillWorkspaceChange): Promise<void>;
  flush(): Promise<void>;
  retry(): Promise<void>;
}

export function useSkillWorkspace(store: SkillWorkspaceStore): SkillWorkspaceView {
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  return { ...snapshot, update: (change) => store.update(change), flush: () => store.flush(), retry: () => store.retry() };
}

/**
 * The root's tie to the store for its lifetime (the root starts the load
 * with its other start-up loads): the flush in the editor registry (run once more when the root goes away) and the
 * before-unload prompt while changes wait.
 */
export function useSkillWorkspaceLifetime(store: SkillWorkspaceStore, editors: EditorFlushRegistry): void {
  useEffect(() => {
    const unregister = editors.register(() => store.flush());
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!store.getSnapshot().dirty) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => {
      window.removeEventListener('beforeunload', onBeforeUnload);
      unregister();
    };
  }, [store, editors]);
}
