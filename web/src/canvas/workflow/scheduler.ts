// Runs the steps of one workflow run in dependency order: a step starts when
// every upstream step has succeeded, independent branches run at once, and
// the stored record may grow or change underneath (a continuation) without
// the executing steps being restarted.

import type { StepState, WorkflowStep } from './record';
import type { StepOutcome } from './stepExecutor';

export const UPSTREAM_UNFINISHED = '上游未完成';
export const STOPPED_FURTHER = '已停止后续运行';
export const PREPARING = '准备运行';
export const CYCLE = '循环依赖，无法运行';
export const OUTCOME_UNCERTAIN = '结果待确认';

const FINAL: ReadonlySet<StepState> = new Set(['succeeded', 'failed', 'unknown', 'blocked', 'stopped']);
const BLOCKING: ReadonlySet<StepState> = new Set(['failed', 'unknown', 'blocked', 'stopped']);

export interface ScheduleInput {
  dependencies: ReadonlyMap<string, readonly string[]>;
  current(): boolean;
  stopRequested(): boolean;
  /** The step states of the record as launched. */
  launchStates: ReadonlyMap<string, StepState>;
  /** The stored dependencies and step states now (null: nothing stored). */
  refresh(): { dependencies: ReadonlyMap<string, readonly string[]>; states: ReadonlyMap<string, StepState> } | null;
  /** Resolves at the next change of the stored run. */
  changed(): Promise<void>;
  execute(stepId: string): Promise<StepOutcome>;
  update(stepId: string, change: Partial<WorkflowStep>): void;
  settled?(stepId: string): void;
  now(): number;
}

export async function scheduleWorkflowSteps(x: ScheduleInput): Promise<void> {
  let dependencies = x.dependencies;
  const states = new Map<string, StepState>();
  // Each step's place in the states' order, the order steps are looked at in; and the waiting steps.
  const places = new Map<string, number>();
  const waitingIds = new Set<string>();
  const runningAtLaunch = new Set<string>();
  // Only a step whose upstream (or itself) changed since it was last looked at can move: a pass looks at those.
  let dirty = new Set<string>();
  const marks: string[] = [];
  let everything = true;
  let downstream: Map<string, string[]> | null = null;
  const dependents = (id: string): readonly string[] => {
    if (!downstream) {
      downstream = new Map();
      for (const [step, upstream] of dependencies) for (const u of upstream) downstream.get(u)?.push(step) ?? downstream.set(u, [step]);
    }
    return downstream.get(id) ?? [];
  };
  const mark = (id: string) => {
    dirty.add(id);
    marks.push(id);
  };
  const put = (id: string, state: StepState) => {
    if (states.get(id) === state) return;
    if (!places.has(id)) places.set(id, places.size);
    states.set(id, state);
    if (state === 'waiting') {
      waitingIds.add(id);
      mark(id);
    } else waitingIds.delete(id);
    // Only an upstream that succeeded or can no longer succeed lets a waiting step move.
    if (state === 'succeeded' || BLOCKING.has(state)) for (const d of dependents(id)) mark(d);
  };
  for (const id of dependencies.keys()) put(id, 'waiting');
  for (const [id, state] of x.launchStates) {
    if (state === 'running') runningAtLaunch.add(id);
    put(id, state === 'running' ? 'waiting' : state);
  }
  const executing = new Map<string, Promise<void>>();
  // Wakes the loop when any executing step has settled or the stored run changed; one watch of the
  // changes at a time, so waits that end by a step's settling leave no watcher behind each.
  let wake: (() => void) | null = null;
  let watching = false;

  const set = (id: string, state: StepState, phase: string) => {
    put(id, state);
    if (x.current()) x.update(id, { state, phase, ...(FINAL.has(state) ? { finishedAt: x.now() } : {}) });
  };

  const launch = (id: string) => {
    put(id, 'running');
    if (x.current()) x.update(id, { state: 'running', phase: PREPARING, startedAt: x.now(), finishedAt: undefined });
    const done = (async () => {
      let result: StepOutcome;
      try {
        result = await x.execute(id);
      } catch {
        result = { state: 'unknown', phase: OUTCOME_UNCERTAIN };
      }
      set(id, result.state, result.phase);
      executing.delete(id);
      x.settled?.(id);
    })();
    executing.set(id, done);
    void done.then(() => wake?.());
  };

  const byPlace = (a: string, b: string) => places.get(a)! - places.get(b)!;
  const waiting = () => [...waitingIds].sort(byPlace);

  for (;;) {
    if (!x.current()) return;
    const stored = x.refresh();
    if (stored) {
      if (stored.dependencies !== dependencies) {
        dependencies = stored.dependencies;
        downstream = null;
        everything = true;
      }
      for (const [id, state] of stored.states) {
        if (executing.has(id)) continue;
        if (states.has(id) && state === 'running') continue;
        put(id, state === 'running' ? 'waiting' : state);
      }
    }
    if (waitingIds.size === 0 && executing.size === 0) return;

    // Passes repeat until nothing moves, so a block reaches downstream steps listed before it; a step
    // marked during a pass is looked at in the same pass when it comes later, else in the next.
    for (let moved = true; moved; ) {
      moved = false;
      const stop = x.stopRequested();
      const marked = everything || stop ? waitingIds : dirty;
      everything = false;
      const queue = [...marked].filter((id) => waitingIds.has(id)).sort(byPlace);
      const queued = new Set(queue);
      dirty = new Set();
      marks.length = 0;
      for (let i = 0; i < queue.length; i++) {
        const id = queue[i]!;
        const at = places.get(id)!;
        dirty.delete(id);
        const upstream = dependencies.get(id) ?? [];
        if (x.stopRequested() && !runningAtLaunch.has(id)) set(id, 'stopped', STOPPED_FURTHER);
        else if (upstream.some((u) => BLOCKING.has(states.get(u) ?? 'waiting'))) set(id, 'blocked', UPSTREAM_UNFINISHED);
        else if (upstream.some((u) => states.get(u) !== 'succeeded')) continue;
        else launch(id);
        moved = true;
        // Steps this one's move marked that come later in this pass join it, in their place.
        for (const d of marks.splice(0)) {
          if (queued.has(d) || !waitingIds.has(d) || places.get(d)! < at) continue;
          queued.add(d);
          dirty.delete(d);
          const place = places.get(d)!;
          let low = i + 1;
          for (let high = queue.length; low < high; ) {
            const mid = (low + high) >> 1;
            if (places.get(queue[mid]!)! < place) low = mid + 1;
            else high = mid;
          }
          queue.splice(low, 0, d);
        }
      }
      if (!x.current()) return;
    }

    if (executing.size > 0) {
      const settled = new Promise<void>((resolve) => (wake = resolve));
      if (!watching) {
        watching = true;
        void x.changed().then(() => {
          watching = false;
          wake?.();
        });
      }
      await settled;
      wake = null;
    } else {
      for (const id of waiting()) set(id, 'blocked', CYCLE);
    }
  }
}
