// React binding of the workspace store: pages read the held state through it
// and change it through the store's own methods.
//
//   const { held, read, savePending } = useWorkspace(services.workspace);

import { useSyncExternalStore } from 'react';
import type { WorkspaceStore, WorkspaceView } from './store';

export function useWorkspace(store: WorkspaceStore): WorkspaceView {
  return useSyncExternalStore(store.subscribe, store.getState);
}
