// Polling: one round asks for the list of tasks and the details of those
// that ended or are unknown to it, applies the states, and hands each ended
// task to finalisation once its node holds it; the next round's delay backs
// off on failures and rate limits.

import { isObject, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { isActiveStatus, isEndedStatus } from '../../generation/status';
import { isRateLimitError, pollDelay, readTaskDetail, retryDue, type TaskDetail } from './schedule';
import { adoptBeforeOutcome } from './adoption';
import type { TrackerContext } from './trackerContext';
import { list, POLL_INTERRUPTED, POLL_PARTIAL } from './trackerPorts';

/** One polling round. */
export async function tick(ctx: TrackerContext): Promise<void> {
  if (ctx.poll.ticking || ctx.isDisposed()) return;
  ctx.poll.ticking = true;
  let ok = true;
  let rateLimited = false;
  let errorText = '';
  try {
    const ids = [...ctx.pollingSet];
    if (ids.length === 0) {
      ctx.setPolling(false);
      return;
    }
    const summaries = new Map<string, JsonObject>();
    for (const entry of list(await ctx.services.client.listTasks())) {
      if (isObject(entry) && typeof entry.id === 'string') summaries.set(entry.id, entry);
    }
    const held = ctx.held();
    let detailFailed = false;
    const next = await Promise.all(
      ids.map(async (id): Promise<TaskDetail | undefined> => {
        const summary = summaries.get(id);
        const status = typeof summary?.status === 'string' ? summary.status : undefined;
        if (!summary || isEndedStatus(status) || status === 'pending_confirmation') {
          try {
            const detail = readTaskDetail(await ctx.services.client.getTask(id), held?.taskSnapshots.get(id)?.mediaType);
            if (detail) return detail;
          } catch (error) {
            detailFailed = true;
            if (isRateLimitError(messageOf(error))) {
              rateLimited = true;
              errorText = messageOf(error);
            }
          }
        }
        const previous = ctx.states.get(id);
        if (summary && status) {
          return previous
            ? { ...previous, status }
            : {
                id,
                status,
                model: String(summary.model ?? ''),
                prompt: '',
                items: [],
                reservedCents: 0,
                createdAt: String(summary.createdAt ?? ''),
                mediaType: held?.taskSnapshots.get(id)?.mediaType === 'video' ? 'video' : 'image',
              };
        }
        return previous;
      }),
    );
    const polled = new Map<string, TaskDetail>();
    ids.forEach((id, i) => {
      if (next[i]) polled.set(id, next[i]!);
    });
    ctx.services.onStates?.(polled);
    if (ctx.view().pollMessage !== (detailFailed ? POLL_PARTIAL : '')) ctx.setView({ pollMessage: detailFailed ? POLL_PARTIAL : '' });
    const cleared = ctx.cleared();
    ids.forEach((id, i) => {
      const state = next[i];
      if (state && !cleared.has(id)) ctx.setState(id, state);
    });
    const retries = ctx.held()?.downloadRetries;
    const now = ctx.services.clock.now();
    const finalising: Promise<void>[] = [];
    ids.forEach((id, i) => {
      const state = next[i];
      if (!state || isActiveStatus(state.status)) return;
      if (state.status === 'pending_confirmation') {
        ctx.pollingSet.delete(id);
        return;
      }
      if (!isEndedStatus(state.status)) return;
      const retry = retries?.get(id);
      if (retry?.paused) {
        ctx.pollingSet.delete(id);
        return;
      }
      if (!retryDue(retry, now) || !ctx.services.finalize) return;
      const finalize = ctx.services.finalize;
      finalising.push(
        adoptBeforeOutcome(ctx, state).then(() => finalize(id, state)).then((result) => {
          if (result === 'persisted' || result === 'paused') ctx.pollingSet.delete(id);
        }),
      );
    });
    await Promise.all(finalising);
    if (ctx.pollingSet.size === 0) ctx.setPolling(false);
    if (rateLimited) {
      ok = false;
      ctx.poll.failures += 1;
    } else ctx.poll.failures = 0;
  } catch (error) {
    ok = false;
    errorText = messageOf(error);
    if (isRateLimitError(errorText)) rateLimited = true;
    ctx.poll.failures += 1;
    ctx.setView({ pollMessage: POLL_INTERRUPTED });
  } finally {
    ctx.poll.ticking = false;
  }
  if (ctx.pollingSet.size > 0) ctx.schedule(pollDelay(ok, ctx.poll.failures, errorText, rateLimited));
}
