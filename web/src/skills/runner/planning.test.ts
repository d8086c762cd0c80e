import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import type { MaterialBatch } from '../documents';
import { RunResetError } from '../stepExecution';
import { run } from '../testRecords';
import { PhaseError, readVisualBatches, requestPlan, type PlanningServices } from './planning';

function services(replies: (string | { content?: unknown; plan?: unknown })[], extra: Partial<PlanningServices> = {}) {
  const calls: string[][] = [];
  const saved: MaterialBatch[][] = [];
  let n = 0;
  const s: PlanningServices = {
    uuid: () => `id-${++n}`,
    wait: async () => undefined,
    guard: () => undefined,
    assistant: async (_request, images) => {
      calls.push(images);
      const reply = replies.shift();
      if (typeof reply === 'string') throw new Error(reply);
      return reply ?? { content: '' };
    },
    saveBatches: async (b) => void saved.push(b),
    onProgress: () => undefined,
    ...extra,
  };
  return { s, calls, saved };
}

const paths = Array.from({ length: 13 }, (_, i) => `/m/${i}.png`);

describe('readVisualBatches', () => {
  it('reads thirteen pictures as three batches and a second time from the cache', async () => {
    const first = services([{ content: '一' }, { content: '二' }, { content: '三' }]);
    const batches = await readVisualBatches(run(), paths, [], first.s);
    expect(first.calls.map((c) => c.length)).toEqual([6, 6, 1]);
    expect(first.saved).toHaveLength(3);
    const second = services([]);
    expect(await readVisualBatches(run(), paths, batches, second.s)).toEqual(batches);
    expect(second.calls).toEqual([]);
  });

  it('names the failed batch and the retries, and lets a reset through unchanged', async () => {
    const failing = services(['ASSISTANT_RETRYABLE:忙', { content: '' }, 'ASSISTANT_RETRYABLE:忙', '网关拒绝']);
    const error = await readVisualBatches(run(), paths.slice(0, 3), [], failing.s).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PhaseError);
    expect((error as PhaseError).message).toBe('读取素材第 1/1 批失败（已自动重试 3 次）：网关拒绝');
    expect((error as PhaseError).progress).toEqual({ phase: 'materials', done: 0, total: 1 });
    const reset = services(['ASSISTANT_RETRYABLE:忙'], { guard: () => { throw new RunResetError(); } });
    await expect(readVisualBatches(run(), paths.slice(0, 3), [], reset.s)).rejects.toBeInstanceOf(RunResetError);
  });
});

describe('requestPlan', () => {
  const image: CatalogModel = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'] };
  it('checks the plan and fills its models', async () => {
    const { s, calls } = services([{ plan: run().plan }]);
    const plan = await requestPlan(run(), [image], () => undefined, s);
    expect(plan.steps[1]).toMatchObject({ model: 'img', aspect: '1:1', resolution: '2K' });
    expect(calls).toEqual([['/home/u/a.png']]);
  });

  it('fails as a planning phase with the message of a bad plan, not retrying a cut reply', async () => {
    const bad = services([{ plan: { title: 'p', steps: [] } }]);
    await expect(requestPlan(run(), [image], () => undefined, bad.s)).rejects.toThrow('制定计划失败：执行步骤数量必须为 1–24');
    const cut = services(['ASSISTANT_RETRYABLE:回复被截断']);
    await expect(requestPlan(run(), [image], () => undefined, cut.s)).rejects.toThrow('制定计划失败：回复被截断');
    expect(cut.calls).toHaveLength(1);
  });
});
