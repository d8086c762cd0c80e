// Resume at start: the saved queue's tasks are shown from history and asked
// for again, known tasks the gateway no longer lists are checked, tasks that
// ended while the application was closed are finalised, and the rest is
// polled and looked up.

import { isObject, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { fallbackSnapshot } from '../../generation/snapshot';
import { isActiveStatus, isEndedStatus } from '../../generation/status';
import { isTaskNotFound, readTaskDetail, type TaskDetail } from './schedule';
import type { HistoryRecord } from './workspacePort';
import { adoptBeforeOutcome } from './adoption';
import { lookupUnconfirmedKeys } from './lookup';
import type { TrackerContext } from './trackerContext';
import { list } from './trackerPorts';

export async function resume(ctx: TrackerContext): Promise<void> {
  const held = ctx.held();
  if (!held) return;
  ctx.adoptWorkspace();
  const { client } = ctx.services;
  const history = new Map<string, HistoryRecord>();
  for (const r of held.history) if (typeof r.sourceTaskId === 'string') history.set(r.sourceTaskId, r);
  const cleared = new Set(held.clearedTaskIds);
  const tomb = held.deletedHistoryTaskIds;
  const fetch = async (id: string) => {
    try {
      return readTaskDetail(await client.getTask(id), ctx.held()?.taskSnapshots.get(id)?.mediaType);
    } catch (error) {
      return isTaskNotFound(messageOf(error)) ? 'missing' : null;
    }
  };
  try {
    const queued = ctx.view().queue;
    for (const id of queued) {
      const r = history.get(id);
      if (r) ctx.setState(id, stateFromRecord(id, r));
    }
    const first = await Promise.all(queued.map(fetch));
    queued.forEach((id, i) => {
      const d = first[i];
      if (!d || d === 'missing') return;
      ctx.setState(id, d);
      if (isActiveStatus(d.status) || d.status === 'pending_confirmation') ctx.pollingSet.add(id);
    });
    const summaries = list(await client.listTasks()).filter((e): e is JsonObject => isObject(e) && typeof e.id === 'string');
    const listed = new Set(summaries.map((s) => s.id as string));
    const missingKnown = [...held.knownTaskIds].filter((id) => !history.has(id) && !tomb.has(id) && !listed.has(id));
    const gone: string[] = [];
    const extra = await Promise.all(missingKnown.map(fetch));
    missingKnown.forEach((id, i) => {
      const d = extra[i];
      if (d === 'missing') gone.push(id);
      else if (d) summaries.push({ id, status: d.status, model: d.model, createdAt: d.createdAt });
    });
    if (gone.length > 0) {
      ctx.services.workspace.update((h) => {
        const known = new Set(h.knownTaskIds);
        gone.forEach((id) => known.delete(id));
        return { knownTaskIds: known };
      });
      void ctx.services.workspace.scheduleWorkspaceSave();
    }
    const retries = held.downloadRetries;
    const now = ctx.services.clock.now();
    const takeUp: string[] = [];
    const resumeIds: string[] = [];
    const paused: string[] = [];
    for (const s of summaries) {
      const id = s.id as string;
      const status = String(s.status ?? '');
      if (isActiveStatus(status)) takeUp.push(id);
      else if (status === 'pending_confirmation') continue;
      else if (isEndedStatus(status)) {
        if (history.has(id) || tomb.has(id) || ctx.finalised.has(id)) continue;
        if (retries.get(id)?.paused) paused.push(id);
        else resumeIds.push(id);
      }
    }
    for (const id of paused) {
      const d = await fetch(id);
      if (d && d !== 'missing' && d.status === 'succeeded' && ctx.services.finalize) {
        await adoptBeforeOutcome(ctx, d);
        await ctx.services.finalize(id, d, { pausedDownload: retries.get(id)?.error || '结果下载已暂停' });
      }
    }
    const details = await Promise.all([...takeUp, ...resumeIds].map(fetch));
    const show: string[] = [];
    [...takeUp, ...resumeIds].forEach((id, i) => {
      const d = details[i];
      const isTakeUp = i < takeUp.length;
      if (!isTakeUp && retries.get(id)?.paused) return;
      if (!cleared.has(id)) show.push(id);
      if (d && d !== 'missing') ctx.setState(id, d);
      if (!ctx.held()?.taskSnapshots.has(id) && d && d !== 'missing') {
        ctx.services.workspace.update((h) => {
          const snapshots = new Map(h.taskSnapshots);
          snapshots.set(id, fallbackSnapshot(d as unknown as JsonObject, d.mediaType ?? 'image'));
          return { taskSnapshots: snapshots };
        });
      }
      ctx.pollingSet.add(id);
    });
    ctx.appendToQueue(show);
    if (ctx.pollingSet.size > 0) ctx.setPolling(true);
  } catch {
    // the resume is best effort: polling and lookups pick up the rest
  }
  void lookupUnconfirmedKeys(ctx);
}

function stateFromRecord(id: string, r: HistoryRecord): TaskDetail {
  const done = r.status === 'done';
  const results = Array.isArray(r.results) ? (r.results as JsonObject[]) : [];
  return {
    id,
    status: done ? 'succeeded' : 'failed',
    model: '',
    prompt: typeof r.prompt === 'string' ? r.prompt : '',
    mediaType: r.mediaType === 'video' ? 'video' : 'image',
    items: done
      ? results.map((x) => ({ index: Number(x.index ?? 0), status: 'succeeded', resultUrl: String(x.url ?? '') }))
      : [{ index: 0, status: 'failed', failureReason: isObject(r.delivery) && isObject(r.delivery.cloud) ? String(r.delivery.cloud.error ?? '生成失败') : '生成失败' }],
    reservedCents: 0,
    createdAt: r.createdAt,
    completedAt: r.createdAt,
  };
}
