// Lookup of unconfirmed keys: the keys saved before a submission whose reply
// was lost are asked for in chunks; a found task is adopted, a key not found
// is checked again at most hourly and given up once it is an hour old.

import { isUuidV4, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { HOUR_MS, LOOKUP_CHUNK, lookupRouteMissing, readTaskDetail, type TaskDetail } from './schedule';
import { adopt } from './adoption';
import type { TrackerContext } from './trackerContext';
import { list } from './trackerPorts';

export async function lookupUnconfirmedKeys(ctx: TrackerContext): Promise<void> {
  const held = ctx.held();
  if (ctx.lookupState.looking || !held || ctx.availability() === 'unavailable') return;
  const entries = held.unconfirmedKeys.filter((e) => isUuidV4(e.key));
  if (entries.length === 0) return;
  ctx.lookupState.looking = true;
  try {
    const found = new Map<string, TaskDetail>();
    const looked = new Set<string>();
    let allOk = true;
    for (let i = 0; i < entries.length; i += LOOKUP_CHUNK) {
      const chunk = entries.slice(i, i + LOOKUP_CHUNK).map((e) => e.key as string);
      try {
        for (const raw of list(await ctx.services.client.lookupTasks(chunk))) {
          const detail = readTaskDetail(raw);
          if (detail?.idempotencyKey) found.set(detail.idempotencyKey, detail);
        }
        chunk.forEach((k) => looked.add(k));
      } catch (error) {
        allOk = false;
        if (lookupRouteMissing(messageOf(error))) ctx.setAvailability('unavailable');
        break;
      }
    }
    if (allOk) ctx.setAvailability('available');
    const now = ctx.services.clock.now();
    const adopted: { entry: JsonObject; detail: TaskDetail }[] = [];
    const dropped = new Set<string>();
    const updated = new Map<string, JsonObject>();
    // A key adopted or removed while the lookup was out is no longer in doubt.
    const still = new Set((ctx.held()?.unconfirmedKeys ?? []).map((e) => e.key));
    for (const entry of entries) {
      const key = entry.key as string;
      if (!looked.has(key) || !still.has(key)) continue;
      const detail = found.get(key);
      if (detail) {
        adopted.push({ entry, detail });
        continue;
      }
      const last = typeof entry.lastCheckedAt === 'string' ? Date.parse(entry.lastCheckedAt) : NaN;
      let misses = typeof entry.missCount === 'number' ? entry.missCount : 0;
      if (!Number.isFinite(last) || now - last >= HOUR_MS) misses += 1;
      const created = typeof entry.createdAt === 'string' ? Date.parse(entry.createdAt) : NaN;
      const age = Number.isFinite(created) ? now - created : 0;
      if (age >= HOUR_MS && misses >= 1) dropped.add(key);
      else updated.set(key, { ...entry, lastCheckedAt: new Date(now).toISOString(), missCount: misses });
    }
    if (updated.size > 0 || dropped.size > 0) {
      ctx.services.workspace.update((h) => ({
        unconfirmedKeys: h.unconfirmedKeys.filter((e) => !dropped.has(e.key as string)).map((e) => updated.get(e.key as string) ?? e),
      }));
    }
    if (dropped.size > 0) void ctx.services.workspace.scheduleWorkspaceSave();
    if (updated.size > 0 || dropped.size > 0) {
      ctx.services.onKeysSettled?.([...updated.values()], entries.filter((e) => dropped.has(e.key as string)));
    }
    if (adopted.length > 0) {
      for (const { entry, detail } of adopted) await adopt(ctx, entry, detail);
      ctx.setPolling(true);
    }
  } finally {
    ctx.lookupState.looking = false;
  }
}
