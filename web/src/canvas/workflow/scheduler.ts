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
  const runningAtLaunch = new Set<string>();
  for (const id of dependencies.keys()) states.set(id, 'waiting');
  for (const [id, state] of x.launchStates) {
    if (state === 'running') runningAtLaunch.add(id);
    states.set(id, state === 'running' ? 'waiting' : state);
  }
  const executing = new Map<string, Promise<void>>();

  const set = (id: string, state: StepState, phase: string) => {
    states.set(id, state);
    if (x.current()) x.update(id, { state, phase, ...(FINAL.has(state) ? { finishedAt: x.now() } : {}) });
  };

  const launch = (id: string) => {
    states.set(id, 'running');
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
  };

  for (;;) {
    if (!x.current()) return;
    const stored = x.refresh();
    if (stored) {
      dependencies = stored.dependencies;
      for (const [id, state] of stored.states) {
        if (executing.has(id)) continue;
        if (states.has(id) && state === 'running') continue;
        states.set(id, state === 'running' ? 'waiting' : state);
      }
    }
    const waiting = () => [...states].filter(([, state]) => state === 'waiting').map(([id]) => id);
    if (waiting().length === 0 && executing.size === 0) return;

    // Passes repeat until nothing moves, so a block reaches downstream steps listed before it.
    for (let moved = true; moved; ) {
      moved = false;
      for (const id of waiting()) {
        const upstream = dependencies.get(id) ?? [];
        if (x.stopRequested() && !runningAtLaunch.has(id)) set(id, 'stopped', STOPPED_FURTHER);
        else if (upstream.some((u) => BLOCKING.has(states.get(u) ?? 'waiting'))) set(id, 'blocked', UPSTREAM_UNFINISHED);
        else if (upstream.some((u) => states.get(u) !== 'succeeded')) continue;
        else launch(id);
        moved = true;
      }
      if (!x.current()) return;
    }

    if (executing.size > 0) {
      await Promise.race([...executing.values(), x.changed()]);
    } else {
      for (const id of waiting()) set(id, 'blocked', CYCLE);
    }
  }
}
