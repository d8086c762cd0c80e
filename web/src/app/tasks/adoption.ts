// Adoption: a task found for an unconfirmed key joins the tracking and its
// canvas node before its key is removed, and before an ended task's outcome
// is recorded.

import { isObject, type JsonObject } from '../../lib/values';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { fallbackSnapshot } from '../../generation/snapshot';
import type { TaskDetail } from './schedule';
import type { TrackerContext } from './trackerContext';

/**
 * A found task joins the tracking and its node; its key is removed once
 * the node holds it. One adoption per task at a time.
 */
export function adopt(ctx: TrackerContext, entry: JsonObject, detail: TaskDetail): Promise<void> {
  const id = detail.id;
  const running = ctx.adopting.get(id);
  if (running) return running;
  const work = (async () => {
    const snapshot =
      (isObject(entry.snapshot) ? (entry.snapshot as unknown as GenerationSnapshot) : undefined) ??
      fallbackSnapshot(detail as unknown as JsonObject, detail.mediaType ?? 'image');
    ctx.takeTask(id, snapshot, detail);
    void ctx.registerKnown(id);
    try {
      await ctx.services.onAdopted?.(entry, detail);
    } catch {
      // the task is tracked; its node follows from the task link at the next load
    }
    ctx.appendToQueue([id]);
    ctx.removeUnconfirmedKeys([entry.key as string]);
  })();
  ctx.adopting.set(id, work);
  void work.finally(() => ctx.adopting.delete(id));
  return work;
}

/**
 * An ended task is put into the node that holds its key before its outcome
 * is recorded, so the outcome reaches the node and the record names its
 * project.
 */
export async function adoptBeforeOutcome(ctx: TrackerContext, detail: TaskDetail): Promise<void> {
  const key = detail.idempotencyKey;
  const entry = key ? ctx.held()?.unconfirmedKeys.find((e) => e.key === key) : undefined;
  if (entry) await adopt(ctx, entry, detail);
  await ctx.adopting.get(detail.id);
}
