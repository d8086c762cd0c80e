// How long a generation task has run and whether it is still going, read the
// same way by the create page's task cards and the canvas's nodes.

export const isActiveStatus = (status: string | undefined) => status === 'queued' || status === 'running';
export const isEndedStatus = (status: string | undefined) => status === 'succeeded' || status === 'failed';

export interface TaskTimes {
  status: string;
  createdAt: string;
  updatedAt?: string | null;
  completedAt?: string | null;
}

/** Whole seconds a task has run (to its end for ended or confirming ones); null when unreadable. */
export function elapsedSeconds(task: TaskTimes, now: number): number | null {
  const start = Date.parse(task.createdAt);
  if (!Number.isFinite(start)) return null;
  let end = now;
  if (isEndedStatus(task.status) || task.status === 'pending_confirmation') {
    const completed = task.completedAt ? Date.parse(task.completedAt) : NaN;
    const updated = task.updatedAt ? Date.parse(task.updatedAt) : NaN;
    if (Number.isFinite(completed)) end = completed;
    else if (Number.isFinite(updated) && updated >= start) end = updated;
  }
  return Math.max(0, Math.floor((end - start) / 1000));
}
