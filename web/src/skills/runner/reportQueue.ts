// Reports each run to the gateway in a reduced form: statuses, counts, task
// ids and model names. No brief, prompt, text or local path ever leaves.

import type { Preferences } from '../../lib/services';
import { isInteger, isObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { SkillRun } from '../documents';

export const ACK_KEY = 'lumidra.skill-telemetry-ack';
export const REPORT_FLUSH_MS = 30_000;

export interface SkillRunReport {
  id: string;
  projectId?: string;
  skillId: string;
  skillVersion: number;
  status: string;
  startedAt: string;
  finishedAt?: string;
  revision: number;
  artifactCount: number;
  steps: {
    id: string;
    type: string;
    status: string;
    taskId?: string;
    taskIds?: string[];
    title?: string;
    model?: string;
    artifactCount: number;
  }[];
}

export function buildRunReport(run: SkillRun): SkillRunReport {
  const planSteps = new Map((run.plan?.steps ?? []).map((s) => [s.id, s]));
  const report: SkillRunReport = {
    id: run.id,
    projectId: run.projectId,
    skillId: run.skillId,
    skillVersion: run.skillVersion,
    status: run.status,
    startedAt: run.createdAt,
    finishedAt: run.finishedAt,
    revision: run.revision,
    artifactCount: run.steps.reduce((n, s) => n + s.artifacts.length, 0),
    steps: run.steps.map((step) => {
      const plan = planSteps.get(step.id);
      const taskIds = [...new Set([...(step.taskIds ?? []), ...step.artifacts.flatMap((a) => (a.taskId ? [a.taskId] : []))])];
      return {
        id: step.id,
        type: plan?.type ?? 'text',
        status: step.status,
        taskId: step.taskId,
        taskIds: taskIds.length ? taskIds : undefined,
        title: plan?.title,
        model: plan?.model,
        artifactCount: step.artifacts.length,
      };
    }),
  };
  // Undefined members are left out, as the shell refuses unknown keys only.
  return JSON.parse(JSON.stringify(report)) as SkillRunReport;
}

export interface ReportServices {
  report(payload: SkillRunReport): Promise<unknown>;
  prefs: Preferences;
  onSyncError(text: string): void;
}

export class RunReportQueue {
  private readonly acknowledged = new Map<string, number>();
  private readonly pending = new Map<string, SkillRun>();
  private flushing: Promise<void> | null = null;
  private again = false;
  syncError = '';

  constructor(private readonly services: ReportServices) {
    try {
      const stored: unknown = JSON.parse(services.prefs.get(ACK_KEY) ?? '{}');
      if (isObject(stored)) for (const [id, revision] of Object.entries(stored)) if (isInteger(revision) && revision >= 0) this.acknowledged.set(id, revision);
    } catch {
      // Unreadable: nothing acknowledged.
    }
  }

  enqueue(run: SkillRun): void {
    const acknowledged = this.acknowledged.get(run.id) ?? -1;
    const waiting = this.pending.get(run.id);
    if (run.revision > acknowledged && (!waiting || run.revision >= waiting.revision)) this.pending.set(run.id, structuredClone(run));
  }

  /** One flush at a time; a call during one runs another after it. */
  flush(): Promise<void> {
    if (this.flushing) {
      this.again = true;
      return this.flushing;
    }
    this.flushing = (async () => {
      do {
        this.again = false;
        await this.flushOnce();
      } while (this.again);
    })().finally(() => (this.flushing = null));
    return this.flushing;
  }

  private async flushOnce(): Promise<void> {
    let noted = '';
    for (const [id, run] of [...this.pending]) {
      try {
        await this.services.report(buildRunReport(run));
        this.acknowledged.set(id, Math.max(this.acknowledged.get(id) ?? -1, run.revision));
        this.services.prefs.set(ACK_KEY, JSON.stringify(Object.fromEntries(this.acknowledged)));
        if (this.pending.get(id)?.revision === run.revision) this.pending.delete(id);
      } catch (error) {
        noted = `后台同步待恢复：${messageOf(error)}`;
      }
    }
    if (noted !== this.syncError) {
      this.syncError = noted;
      this.services.onSyncError(noted);
    }
  }
}

/** One queue for the whole interface, whichever canvases show its runs. */
export interface SharedReportQueue {
  queue: RunReportQueue;
  subscribe(listener: () => void): () => void;
}

export function sharedReportQueue(services: Omit<ReportServices, 'onSyncError'>): SharedReportQueue {
  const listeners = new Set<() => void>();
  const queue = new RunReportQueue({ ...services, onSyncError: () => listeners.forEach((l) => l()) });
  return {
    queue,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** What keeps the interface's queue flushing whatever page shows. */
export interface ReportSchedule {
  /** The skill workspace's runs now, and their changes. */
  runs(): readonly SkillRun[] | undefined;
  subscribeRuns(listener: () => void): () => void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  /** The browser says it is online again. */
  onOnline(listener: () => void): () => void;
}

/**
 * Flushes the queue every REPORT_FLUSH_MS, when the browser is online again
 * and whenever the workspace's runs change (after enqueueing them all); the
 * returned function stops it.
 */
export function scheduleReportFlushes(queue: RunReportQueue, s: ReportSchedule): () => void {
  let seen: unknown = null;
  const adopt = () => {
    const runs = s.runs();
    if (!runs || runs === seen) return;
    seen = runs;
    for (const run of runs) queue.enqueue(run);
    void queue.flush();
  };
  const offRuns = s.subscribeRuns(adopt);
  const offOnline = s.onOnline(() => void queue.flush());
  const timer = s.setInterval(() => void queue.flush(), REPORT_FLUSH_MS);
  adopt();
  return () => {
    offRuns();
    offOnline();
    s.clearInterval(timer);
  };
}
