/**
 * The workspace save chain as the exit flush sees it. The queue that writes
 * the workspace document plugs in here; until it exists nothing in memory
 * differs from the file, so there is nothing to save.
 */
export interface WorkspaceSaving {
  /** Saves the current state at once, through the chain; rejects when that save fails. */
  force(): Promise<void>;
  /** Appends a save of the latest document to the chain and waits for it. */
  saveLatest(): Promise<void>;
  /** Resolves once every save requested so far has run. */
  settled(): Promise<void>;
  /** A requested save has not run yet, or failed and waits for a retry. */
  pending(): boolean;
}

export const NOTHING_TO_SAVE: WorkspaceSaving = {
  force: async () => undefined,
  saveLatest: async () => undefined,
  settled: async () => undefined,
  pending: () => false,
};
