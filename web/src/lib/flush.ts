/** An editor's save of its pending input; rejects with the failure. */
export type EditorFlush = () => Promise<void> | void;

/**
 * Editors register here so that pending input is saved before the window
 * closes or an update installs. One registry per page, handed down with the
 * root's services.
 */
export interface EditorFlushRegistry {
  /** Returns the unregister function, which also runs the flush once more. */
  register(flush: EditorFlush): () => void;
  /**
   * Waits for the runs already under way (a failed one runs again), then runs
   * every registered flush in turn, then waits for the runs started meanwhile.
   * Rejects with the first failure once all of that is done.
   */
  flush(): Promise<void>;
}

interface Run {
  fn: EditorFlush;
  promise: Promise<void>;
}

export function createEditorFlushRegistry(): EditorFlushRegistry {
  const registered: { fn: EditorFlush }[] = [];
  // Runs nobody has collected yet. A failed run stays here until a flush
  // runs it again, so the last save of an editor that went away is not lost
  // by failing quietly.
  const tracked = new Set<Run>();

  const start = (fn: EditorFlush): Run => {
    const promise = (async () => fn())();
    const run: Run = { fn, promise };
    tracked.add(run);
    promise.then(
      () => tracked.delete(run),
      () => undefined,
    );
    return run;
  };

  /** Waits for the tracked runs; failed ones run again; the errors of the second runs. */
  const settleTracked = async (reported: Set<Run>): Promise<unknown[]> => {
    const runs = [...tracked].filter((r) => !reported.has(r));
    if (runs.length === 0) return [];
    const outcomes = await Promise.allSettled(runs.map((r) => r.promise));
    const again: Run[] = [];
    outcomes.forEach((outcome, index) => {
      const run = runs[index]!;
      if (outcome.status === 'rejected') {
        tracked.delete(run);
        again.push(start(run.fn));
      }
    });
    const retried = await Promise.allSettled(again.map((r) => r.promise));
    again.forEach((run) => reported.add(run));
    return retried.flatMap((o) => (o.status === 'rejected' ? [o.reason] : []));
  };

  return {
    register(fn) {
      const entry = { fn };
      registered.push(entry);
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        const index = registered.indexOf(entry);
        if (index >= 0) registered.splice(index, 1);
        start(fn);
      };
    },
    async flush() {
      // Failures this flush has already reported are not run a third time.
      const reported = new Set<Run>();
      const errors: unknown[] = [...(await settleTracked(reported))];
      for (const entry of [...registered]) {
        // One unregistered meanwhile has run its last save already.
        if (!registered.includes(entry)) continue;
        const run = start(entry.fn);
        try {
          await run.promise;
        } catch (error) {
          // The next editor still saves; this failure is reported below.
          tracked.delete(run);
          errors.push(error);
        }
      }
      errors.push(...(await settleTracked(reported)));
      if (errors.length > 0) throw errors[0];
    },
  };
}
