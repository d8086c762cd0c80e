// The state the tracker's polling, lookup, adoption and resume share, held by
// `TaskTracker` and handed to each of them.

import type { GenerationSnapshot } from '../../generation/snapshot';
import type { TaskDetail } from './schedule';
import type { TrackerServices, TrackerView } from './trackerPorts';
import type { HeldWorkspace } from './workspacePort';

export type LookupAvailability = 'unknown' | 'available' | 'unavailable';

export interface TrackerContext {
  readonly services: TrackerServices;
  readonly states: Map<string, TaskDetail>;
  readonly pollingSet: Set<string>;
  readonly finalised: Set<string>;
  readonly poll: { ticking: boolean; failures: number };
  readonly lookupState: { looking: boolean };
  /** Found tasks being put into their nodes: their outcome waits for it. */
  readonly adopting: Map<string, Promise<void>>;
  isDisposed(): boolean;
  availability(): LookupAvailability;
  setAvailability(value: LookupAvailability): void;
  view(): TrackerView;
  setView(patch: Partial<TrackerView>): void;
  held(): HeldWorkspace | null;
  cleared(): Set<string>;
  setState(id: string, detail: TaskDetail): void;
  setPolling(on: boolean): void;
  schedule(ms: number): void;
  appendToQueue(ids: readonly string[]): void;
  takeTask(id: string, snapshot: GenerationSnapshot, detail: TaskDetail): void;
  registerKnown(id: string): Promise<void>;
  removeUnconfirmedKeys(keys: readonly string[]): void;
  adoptWorkspace(): void;
}

