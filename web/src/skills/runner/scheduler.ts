// Executes a run's plan, two steps at a time, dependencies first. Steps left
// "running" or "unknown" by an earlier execution are handled before any
// waiting step, and a step that ends "unknown" stops further picking, so
// nothing is submitted twice.

import { messageOf } from '../../platform/errors';
import { deepCopy } from '../../lib/values';
import type { PlanStep, RunStep, SkillRun } from '../documents';
import { RETRYABLE_PREFIX, stripRetryable, type StepOutcome } from '../stepExecution';

export const CONCURRENCY = 2;

export type RunChange = (run: SkillRun) => SkillRun;

export interface SchedulerServices {
  read(runId: string): SkillRun | undefined;
  /** The run mutation: serial per run, adds `updatedAt` and raises `revision`. */
  mutate(runId: string, change: RunChange): Promise<SkillRun>;
  execute(run: SkillRun, step: PlanStep, resumed: boolean): Promise<StepOutcome>;
  /** The run was not invalidated and its project is the open one. */
  canContinue(runId: string): boolean;
  now(): string;
}

export const withStep = (run: SkillRun, stepId: string, change: (step: RunStep) => RunStep): SkillRun => ({
  ...run,
  steps: run.steps.map((s) => (s.id === stepId ? change(s) : s)),
});

const pending = (status: string | undefined) => status === 'running' || status === 'unknown';

export class RunScheduler {
  private readonly active = new Map<string, Promise<void>>();
  private readonly stopped = new Set<string>();

  constructor(private readonly services: SchedulerServices) {}

  start(runId: string): Promise<void> {
    const running = this.active.get(runId);
    if (running) return running;
    this.stopped.delete(runId);
    const execution = this.run(runId).finally(() => this.active.delete(runId));
    this.active.set(runId, execution);
    return execution;
  }

  stop(runId: string): void {
    this.stopped.add(runId);
  }

  isActive(runId: string): boolean {
    return this.active.has(runId);
  }

  private async run(runId: string): Promise<void> {
    const { services } = this;
    const initial = services.read(runId);
    const plan = initial?.plan;
    if (!initial || !plan) throw new Error('执行记录或计划不存在');
    const resumed = new Set(initial.steps.filter((s) => pending(s.status)).map((s) => s.id));
    await services.mutate(runId, (r) => {
      const next: SkillRun = { ...r, status: 'running', startedAt: r.startedAt ?? services.now() };
      delete next.finishedAt;
      return next;
    });
    const started = new Set<string>();
    const inFlight = new Map<string, Promise<void>>();
    let sawUnknown = false;
    let failure: { error: unknown } | null = null;
    const allowed = () => !this.stopped.has(runId) && services.canContinue(runId);
    const statusOf = (id: string) => services.read(runId)?.steps.find((s) => s.id === id)?.status;

    const pick = (): PlanStep | undefined => {
      const resumedOpen = [...resumed].some((id) => inFlight.has(id) || (!started.has(id) && pending(statusOf(id))));
      if (resumedOpen) return plan.steps.find((s) => resumed.has(s.id) && !started.has(s.id) && pending(statusOf(s.id)));
      return plan.steps.find((s) => !started.has(s.id) && statusOf(s.id) === 'waiting' && s.dependsOn.every((d) => statusOf(d) === 'succeeded'));
    };

    for (;;) {
      while (inFlight.size < CONCURRENCY && allowed() && !sawUnknown && !failure) {
        const step = pick();
        if (!step) break;
        started.add(step.id);
        const work = this.runStep(runId, step, resumed.has(step.id), allowed).then(
          (status) => void (status === 'unknown' && (sawUnknown = true)),
          (error: unknown) => void (failure ??= { error }),
        );
        inFlight.set(
          step.id,
          work.finally(() => inFlight.delete(step.id)),
        );
      }
      if (inFlight.size === 0) break;
      await Promise.race(inFlight.values());
    }
    if (failure) throw (failure as { error: unknown }).error;

    const stoppedNow = !allowed();
    await services.mutate(runId, (r) => {
      if (sawUnknown) return { ...r, status: 'unknown' };
      if (stoppedNow) return { ...r, status: 'stopped' };
      const steps = r.steps.map((s): RunStep => (s.status === 'waiting' ? { ...s, status: 'blocked', error: '上游未完成' } : s));
      return { ...r, steps, status: steps.every((s) => s.status === 'succeeded') ? 'succeeded' : 'failed', finishedAt: services.now() };
    });
  }

  /** The outcome's status, or null when the step was put back unrun. */
  private async runStep(runId: string, step: PlanStep, resumed: boolean, allowed: () => boolean): Promise<string | null> {
    const { services } = this;
    const before = services.read(runId)?.steps.find((s) => s.id === step.id);
    const previous = { status: before?.status ?? 'waiting', error: before?.error };
    await services.mutate(runId, (r) =>
      withStep(r, step.id, (s) => {
        const next: RunStep = { ...s, status: 'running' };
        if (!resumed) delete next.error;
        return next;
      }),
    );
    if (!allowed()) {
      await services.mutate(runId, (r) => withStep(r, step.id, (s) => ({ ...s, status: previous.status, ...(previous.error === undefined ? {} : { error: previous.error }) })));
      return null;
    }
    let outcome: StepOutcome;
    try {
      outcome = await services.execute(deepCopy(services.read(runId)!), step, resumed);
    } catch (error) {
      const message = messageOf(error);
      outcome = message.startsWith(RETRYABLE_PREFIX)
        ? { status: 'failed', artifacts: [], error: stripRetryable(message) }
        : { status: 'unknown', artifacts: [], error: message };
    }
    await services.mutate(runId, (r) =>
      withStep(r, step.id, (s) => {
        const next: RunStep = { ...s, status: outcome.status, artifacts: outcome.artifacts };
        if (outcome.error === undefined) delete next.error;
        else next.error = outcome.error;
        if (outcome.taskId !== undefined) next.taskId = outcome.taskId;
        return next;
      }),
    );
    return outcome.status;
  }
}
