// The state the executor's flows share, held by `CanvasRuns` and handed to
// each flow: the limiters, the in-flight attempt keys, the claims per node
// attempt, the view the canvas page reads, and the small helpers they all use.

import type { CloudCatalog } from '../../components/catalog';
import type { ConcurrencyLimiter, Claim, SubmissionClaims } from '../../generation/claims';
import type { CanvasNode } from '../nodes';
import type { RunRunner } from './attempts';
import type { BatchType } from './batches';
import type { CanvasRunServices, RunsView } from './ports';

export interface RunsContext {
  readonly s: CanvasRunServices;
  readonly limiters: { readonly image: ConcurrencyLimiter; readonly helpwrite: ConcurrencyLimiter; readonly video: ConcurrencyLimiter };
  /** Node attempt keys being submitted, per kind: a key in flight is not submitted again. */
  readonly inFlight: { readonly image: Set<string>; readonly video: Set<string>; readonly helpwrite: Set<string> };
  /** A video claim's uploaded reference handles, reused by a retry of the same references. */
  readonly uploads: WeakMap<Claim, { signature: string; images: string[]; videos: string[] }>;
  /** Outcomes being placed, per task, in the order finalisation sent them. */
  readonly outcomes: Map<string, Promise<void>>;
  view(): RunsView;
  setView(patch: Partial<RunsView>): void;
  addBatch(runner: RunRunner, type: BatchType, nodeIds: readonly string[]): void;
  addBatchTask(runner: RunRunner, nodeId: string, taskId: string): void;
  keyOf(runner: RunRunner, node: CanvasNode): string;
  claimsFor(kind: 'image' | 'video', key: string): SubmissionClaims;
  hasUnconfirmed(runner: RunRunner, node: CanvasNode): boolean;
  /** The node's attempt id, given one when it has none. */
  ensureAttempt(runner: RunRunner, nodeId: string): string | null;
  catalogue(): Promise<CloudCatalog | null>;
  lookupSoon(failed: boolean): void;
  watch(runner: RunRunner): void;
}
