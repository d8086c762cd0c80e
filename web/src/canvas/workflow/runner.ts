// The workflow runner of one project: starts, continues, resumes and stops
// runs of the canvas's steps. The run record is saved durably before each
// step is submitted and after its outcome, so a crash or a closed window
// never loses a submitted task and never submits one twice.
//
//   const runner = new WorkflowRunner(store, { read, submit, taskIds, persist, notify });
//   void runner.start(freshRunRecord({ ... }));
//   runner.resume();          // when the project is mounted: an unfinished run goes on watching
//
// Every effect first checks that its run is still current (epoch, active run,
// stored run id): `reset` and `dispose` raise the epoch, so a superseded run
// can only end its steps "unknown" and never submits again.

import { systemClock, type Clock } from '../../lib/services';
import { messageOf } from '../../platform/errors';
import { mergeContinuation } from './planning';
import type { StepState, WorkflowRun, WorkflowRunRecord, WorkflowRunStore, WorkflowStep } from './record';
import { scheduleWorkflowSteps, STOPPED_FURTHER } from './scheduler';
import { executeWorkflowStep, StepRefused, type StepOutcome, type WorkflowGraph } from './stepExecutor';

export const TEXT = {
  runnerClosed: '项目运行器已关闭',
  saveWait: '项目保存失败，工作流等待保存恢复后继续',
  notSaved: '运行记录未保存，已停止提交',
  stoppedBeforeSubmit: '已停止，未提交',
  projectEnded: '项目运行已结束，保留原任务',
  outcomeNotSaved: '结果已收到，项目保存失败；未运行下游',
  recordFailedNote: '运行记录保存失败，已停止后续提交：',
  recordFailedStep: '运行记录保存失败，未提交',
  endSaveFailed: '工作流记录保存失败，请保存项目后再退出',
  nothingToContinue: '没有可继续的失败或空闲节点',
} as const;

export const OBSERVE_MS = 300;
const SAVE_RETRY_MS = 1000;
const SAVE_RETRY_MAX_MS = 5000;

export interface WorkflowServices {
  /** The newest nodes and edges of the project with the tracker's task states and download retries. */
  read(): WorkflowGraph;
  /** Submits the node by its kind; resolves once the node shows the submission, rejects on failure or doubt. */
  submit(nodeId: string): Promise<void>;
  /** Ids of the tasks the tracker follows for this node of this project. */
  taskIds(nodeId: string): readonly string[];
  /** Saves the project now; rejects when the save failed. */
  persist(): Promise<void>;
  /** Shows an error notice (the project's name is prefixed by the caller). */
  notify(text: string): void;
  /** Pause between observations (default 300 ms); also paces save retries when given. */
  wait?(): Promise<void>;
  clock?: Clock;
}

interface ActiveRun {
  runId: string;
  epoch: number;
  done: Promise<void>;
}

/** A change signal: every waiter wakes at the next notify. */
class Signal {
  private waiters: (() => void)[] = [];
  next = (): Promise<void> => new Promise((resolve) => this.waiters.push(resolve));
  notify = (): void => {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  };
}

/** The step with the change applied, or the step itself when nothing the record shows would change. */
function changedStep(step: WorkflowStep, change: Partial<WorkflowStep>): WorkflowStep {
  const next: WorkflowStep = { ...step };
  for (const key in change) {
    const value = change[key as keyof WorkflowStep];
    if (value === undefined) delete next[key as keyof WorkflowStep];
    else (next as unknown as Record<string, unknown>)[key] = value;
  }
  // The scheduler repeats an outcome the executor already recorded: keep its time.
  if (step.state === next.state && step.phase === next.phase && step.finishedAt !== undefined && change.startedAt === undefined) next.finishedAt = step.finishedAt;
  if (next.startedAt !== undefined && next.finishedAt !== undefined && next.finishedAt < next.startedAt) next.finishedAt = next.startedAt;
  const same = (['id', 'state', 'phase', 'startedAt', 'finishedAt'] as const).every((key) => step[key] === next[key]);
  return same ? step : next;
}

export class WorkflowRunner {
  disposed = false;
  private epoch = 0;
  private active: ActiveRun | null = null;
  /** Outcomes being recorded: a continuation waits for them. */
  private readonly recording = new Map<string, { done: Promise<void>; release: () => void }>();
  private readonly signal = new Signal();
  private saving: Promise<void> | null = null;
  private requests = 0;

  constructor(
    readonly store: WorkflowRunStore,
    private services: WorkflowServices,
  ) {}

  get running(): boolean {
    return this.active !== null;
  }

  setServices = (services: WorkflowServices): void => {
    if (!this.disposed) this.services = services;
  };

  private get clock(): Clock {
    return this.services.clock ?? systemClock;
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.clock.setTimeout(resolve, ms));
  }

  private observeWait = (): Promise<void> => this.services.wait?.() ?? this.sleep(OBSERVE_MS);

  // ---- saves ----------------------------------------------------------------------

  /** The project's save: one at a time, requests meanwhile merged into one more. */
  checkpoint = (): Promise<void> => {
    if (this.disposed || this.store.disposed) return Promise.reject(new Error(TEXT.runnerClosed));
    this.requests += 1;
    if (!this.saving) {
      this.saving = (async () => {
        try {
          for (;;) {
            const seen = this.requests;
            await this.services.persist();
            if (this.requests === seen) return;
          }
        } finally {
          this.saving = null;
        }
      })();
    }
    return this.saving;
  };

  /** Saves, waiting out failures while the run goes on; false when nothing was saved. */
  private async durable(current: () => boolean, stopRequested: () => boolean): Promise<boolean> {
    for (let failures = 0; ; ) {
      if (!current()) return false;
      try {
        await this.checkpoint();
        return current();
      } catch {
        failures += 1;
        if (failures === 1) this.services.notify(TEXT.saveWait);
        if (!current() || stopRequested()) return false;
        await (this.services.wait?.() ?? this.sleep(Math.min(SAVE_RETRY_MAX_MS, SAVE_RETRY_MS * failures)));
      }
    }
  }

  // ---- lifecycle --------------------------------------------------------------------

  start = (record: WorkflowRunRecord): Promise<void> => {
    if (this.disposed) return Promise.resolve();
    if (this.active) return this.active.done;
    this.store.replace(record);
    return this.launch(this.store.getSnapshot()!, false);
  };

  continue = async (fresh: WorkflowRunRecord): Promise<void> => {
    if (this.disposed) return;
    const epoch = this.epoch;
    await this.checkpoint();
    while (this.recording.size > 0 && this.epoch === epoch) await Promise.all([...this.recording.values()].map((r) => r.done));
    if (this.epoch !== epoch || this.disposed) return;
    const current = this.store.getSnapshot();
    if (!current) {
      void this.start(fresh);
      return;
    }
    const merged = mergeContinuation(current, fresh, this.services.read().nodes);
    if (!merged) {
      this.services.notify(TEXT.nothingToContinue);
      return;
    }
    this.store.replace(merged.record);
    await this.checkpoint();
    if (this.epoch !== epoch || this.disposed) return;
    if (this.active) this.signal.notify();
    else {
      const record = this.store.getSnapshot();
      if (record) void this.launch(record, true);
    }
  };

  resume = (): Promise<void> => {
    if (this.disposed) return Promise.resolve();
    if (this.active) return this.active.done;
    const record = this.store.getSnapshot();
    if (!record || record.run.finishedAt !== undefined) return Promise.resolve();
    return this.launch(record, true);
  };

  stop = (): Promise<void> => {
    if (this.disposed) return Promise.resolve();
    this.store.updateRun((run) => (run.stopped ? run : { ...run, stopped: true }));
    this.signal.notify();
    return this.checkpoint();
  };

  reset = (): Promise<void> => {
    if (this.disposed) return Promise.resolve();
    this.forget();
    this.store.replace(null);
    this.signal.notify();
    return this.checkpoint();
  };

  dispose = (): void => {
    if (this.disposed) return;
    this.disposed = true;
    this.forget();
    this.signal.notify();
  };

  private forget(): void {
    this.epoch += 1;
    this.active = null;
    for (const entry of this.recording.values()) entry.release();
    this.recording.clear();
  }

  // ---- one run ----------------------------------------------------------------------

  private launch(record: WorkflowRunRecord, resume: boolean): Promise<void> {
    const active: ActiveRun = { runId: record.runId, epoch: this.epoch, done: Promise.resolve() };
    this.active = active;
    const resumed = new Set(resume ? record.run.steps.filter((s) => s.state === 'running').map((s) => s.id) : []);
    active.done = Promise.resolve().then(() => this.execute(active, record, resumed));
    return active.done;
  }

  private async execute(active: ActiveRun, launched: WorkflowRunRecord, resumed: ReadonlySet<string>): Promise<void> {
    const isCurrent = () =>
      !this.disposed && !this.store.disposed && this.epoch === active.epoch && this.active === active && this.store.runId === active.runId;
    const stopRequested = () => !isCurrent() || this.store.stopped === true;
    // The store's record the scheduler's own states already hold: its own step updates keep them so, and
    // only another change (a continuation, a stop, a merged save) needs them read again.
    let synced = -1;
    const updateStep = (id: string, change: Partial<WorkflowStep>) => {
      if (!isCurrent()) return;
      const before = this.store.version;
      this.store.updateStep(id, (step) => changedStep(step, change));
      if (before === synced && this.store.version <= before + 1) synced = this.store.version;
    };
    const updateRun = (change: (run: WorkflowRun) => WorkflowRun) => {
      if (isCurrent()) this.store.updateRun(change);
    };
    const now = () => this.clock.now();
    // What every step's execution is handed alike, made once for the run: a long run holds many steps at once.
    const read = () => this.services.read();
    const cancelled = () => !isCurrent();
    const trackerTaskIds = (nodeId: string) => this.services.taskIds(nodeId);

    const runStep = async (id: string): Promise<StepOutcome> => {
      if (!(await this.durable(isCurrent, stopRequested))) return { state: 'unknown', phase: TEXT.notSaved };
      if (!isCurrent() || (stopRequested() && !resumed.has(id))) return { state: 'failed', phase: TEXT.stoppedBeforeSubmit };
      const services = this.services;
      let result = await executeWorkflowStep({
        stepId: id,
        read,
        expectedInput: this.store.inputOf(id) ?? launched.inputs[id],
        resumed: resumed.has(id),
        cancelled,
        stopRequested,
        phase: (text) => updateStep(id, { phase: text }),
        wait: this.observeWait,
        submit: async (nodeId) => {
          if (stopRequested()) throw new StepRefused(TEXT.stoppedBeforeSubmit);
          await services.submit(nodeId);
        },
        trackerTaskIds,
      });
      if (!isCurrent()) return { state: 'unknown', phase: TEXT.projectEnded };
      let release = () => undefined as void;
      const done = new Promise<void>((resolve) => (release = resolve));
      this.recording.set(id, { done, release });
      updateStep(id, { state: result.state, phase: result.phase, finishedAt: now() });
      if (!(await this.durable(isCurrent, stopRequested)) && isCurrent()) {
        result = { state: 'unknown', phase: TEXT.outcomeNotSaved };
        updateStep(id, { ...result, finishedAt: now() });
        this.services.notify(TEXT.outcomeNotSaved);
      }
      return result;
    };

    const release = (id: string) => {
      this.recording.get(id)?.release();
      this.recording.delete(id);
    };

    const storedStates = (record: WorkflowRunRecord) => new Map<string, StepState>(record.run.steps.map((s) => [s.id, s.state]));

    try {
      if (await this.durable(isCurrent, stopRequested)) {
        try {
          let dependencies = { list: launched.dependencies, map: new Map(launched.dependencies) };
          await scheduleWorkflowSteps({
            dependencies: dependencies.map,
            current: isCurrent,
            stopRequested,
            launchStates: storedStates(launched),
            refresh: () => {
              if (this.store.version === synced) return null;
              const record = this.store.getSnapshot();
              synced = this.store.version;
              if (record !== null && record.dependencies !== dependencies.list) dependencies = { list: record.dependencies, map: new Map(record.dependencies) };
              return record ? { dependencies: dependencies.map, states: storedStates(record) } : null;
            },
            changed: this.signal.next,
            execute: runStep,
            update: updateStep,
            settled: release,
            now,
          });
        } catch (error) {
          updateRun((run) => ({
            ...run,
            costNote: `${TEXT.recordFailedNote}${messageOf(error)}`,
            steps: run.steps.map((s) => (s.state === 'waiting' ? { ...s, state: 'failed', phase: TEXT.recordFailedStep, finishedAt: now() } : s)),
          }));
        }
        if (isCurrent()) {
          updateRun((run) => {
            const stop = run.stopped;
            const steps = stop
              ? run.steps.map((s) => (s.state === 'waiting' ? { ...s, state: 'stopped' as const, phase: STOPPED_FURTHER, finishedAt: now() } : s))
              : run.steps;
            const { finishedAt: _f, ...rest } = run;
            const goesOn = !stop && steps.some((s) => s.state === 'waiting');
            return goesOn ? { ...rest, steps } : { ...rest, steps, finishedAt: Math.max(now(), run.startedAt) };
          });
          try {
            await this.checkpoint();
          } catch {
            this.services.notify(TEXT.endSaveFailed);
          }
        }
      }
    } finally {
      if (this.active === active && this.epoch === active.epoch) {
        this.active = null;
        const record = this.store.getSnapshot();
        if (record) this.store.replace({ ...record });
        const again = this.store.getSnapshot();
        if (!this.disposed && !this.store.disposed && again && again.runId === active.runId && !again.run.stopped && again.run.steps.some((s) => s.state === 'waiting')) {
          const { finishedAt: _f, ...run } = again.run;
          this.store.replace({ ...again, run });
          void this.launch(this.store.getSnapshot()!, true);
        }
      }
    }
  }
}
