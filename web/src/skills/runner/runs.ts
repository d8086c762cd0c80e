// Changes of skill runs: one chain of mutations per run, the budget checked
// before anything that costs, and the copies that rerun or retry a run.

import { deepCopy } from '../../lib/values';
import type { RunStep, SkillRun } from '../documents';
import type { RunChange } from './scheduler';

export const budgetLeft = (run: SkillRun): number => (run.budgetCredits ?? 0) - (run.spentCredits ?? 0);

export interface MutationServices {
  /** The newest known run. */
  read(runId: string): SkillRun | undefined;
  /** Saves the run into the skill workspace. */
  save(run: SkillRun): Promise<void>;
  now(): string;
}

export class RunMutations {
  private readonly chains = new Map<string, Promise<unknown>>();

  constructor(private readonly services: MutationServices) {}

  /** Serial per run; a failed mutation does not stop the next. */
  mutate(runId: string, change: RunChange): Promise<SkillRun> {
    const previous = this.chains.get(runId) ?? Promise.resolve();
    const next = previous.catch(() => undefined).then(async () => {
      const known = this.services.read(runId);
      if (!known) throw new Error('运行记录不存在');
      const changed = { ...change(deepCopy(known)), updatedAt: this.services.now(), revision: known.revision + 1 };
      await this.services.save(changed);
      return changed;
    });
    this.chains.set(runId, next);
    void next.finally(() => {
      if (this.chains.get(runId) === next) this.chains.delete(runId);
    }).catch(() => undefined);
    return next;
  }

  /** A step change that reserves `cost` credits of the run's budget first. */
  budgetMutation(runId: string, stepId: string, patch: Partial<RunStep>, cost = 0): Promise<SkillRun> {
    return this.mutate(runId, (run) => {
      if (cost > budgetLeft(run)) throw new Error('本次预算不足，已停止新增提交。');
      return {
        ...run,
        spentCredits: (run.spentCredits ?? 0) + cost,
        steps: run.steps.map((s) => (s.id === stepId ? { ...s, ...patch } : s)),
      };
    });
  }
}

const busyStep = (run: SkillRun) => run.steps.some((s) => s.status === 'running' || s.status === 'unknown');

/** A new run from `stepId` on: that step and everything after it wait again; the rest keep their results. */
export function rerunFromStep(run: SkillRun, stepId: string, id: string, now: string): SkillRun {
  if (!run.plan) throw new Error('请先生成执行计划。');
  if (!run.plan.steps.some((s) => s.id === stepId)) throw new Error('步骤不存在。');
  if (busyStep(run)) throw new Error('有进行中或结果待确认的步骤，请先确认结果。');
  const reset = new Set([stepId]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const step of run.plan.steps) {
      if (!reset.has(step.id) && [...step.dependsOn, ...(step.referenceStepIds ?? [])].some((d) => reset.has(d))) {
        reset.add(step.id);
        grew = true;
      }
    }
  }
  const copy = deepCopy(run);
  delete copy.finishedAt;
  return freshRun(copy, id, now, (s) => reset.has(s.id));
}

/** A copy under a new id, ready, with the chosen steps waiting again without results. */
function freshRun(copy: SkillRun, id: string, now: string, again: (step: RunStep) => boolean): SkillRun {
  return {
    ...copy,
    id,
    revision: 1,
    status: 'ready',
    createdAt: now,
    updatedAt: now,
    steps: copy.steps.map((s) => (again(s) ? { id: s.id, status: 'waiting', artifacts: [] } : s)),
  };
}

/** A new run that repeats the failed, blocked and stopped steps. */
export function retryFailedRun(run: SkillRun, id: string, now: string): SkillRun {
  if (run.status !== 'failed' || busyStep(run)) throw new Error('请先确认当前任务结果。');
  const copy = deepCopy(run);
  for (const key of ['error', 'errorProgress', 'startedAt', 'finishedAt'] as const) delete copy[key];
  return freshRun(copy, id, now, (s) => ['failed', 'blocked', 'stopped'].includes(s.status));
}

/** A new plan for a run that has not started, with its budget. */
export function replacePlan(run: SkillRun, plan: NonNullable<SkillRun['plan']>, budget: number, executing: boolean): SkillRun {
  if (!(Number.isFinite(budget) && budget >= 0)) throw new Error('请输入有效媒体预算。');
  if (executing || run.startedAt || run.steps.some((s) => s.status !== 'waiting')) throw new Error('已经开始的计划不能修改，请新建运行。');
  return { ...run, plan, budgetCredits: budget, status: 'ready', steps: plan.steps.map((s) => ({ id: s.id, status: 'waiting', artifacts: [] })) };
}

export function changeBudget(run: SkillRun, budget: number): SkillRun {
  if (!Number.isFinite(budget) || budget < (run.spentCredits ?? 0)) throw new Error('媒体预算不能小于已预留金额。');
  return { ...run, budgetCredits: budget };
}
