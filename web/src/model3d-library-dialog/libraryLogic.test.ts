import { describe, expect, it, vi } from 'vitest';
import { type JobItem, LIBRARY_MESSAGES, type LocalItem, mergePage, recordTime, resolveJobAsset } from './libraryLogic';

const local = (id: string, jobId?: string, photos?: string[]): LocalItem => ({
  id,
  name: id,
  localPath: `/a/${id}/model.glb`,
  previewPath: '',
  recipePath: '',
  context: jobId ? { jobId, ...(photos ? { referencePaths: photos } : {}) } : null,
});
const job: JobItem = { id: 'job-1', status: 'succeeded', title: '杯子' };

function services(replies: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  const engine = {
    loadModelGlb: vi.fn(async (bytes: Uint8Array) => {
      if (bytes[0] === 0) throw new Error('文件不是有效的 GLB 2.0');
      return {};
    }),
    fromBase64: (text: string) => new Uint8Array([text === 'bad' ? 0 : 1]),
    toBase64: () => 'AQ==',
    buildRecipeScene: vi.fn(() => ({})),
    exportModelGlb: vi.fn(async () => new Uint8Array([1])),
    disposeModel: vi.fn(),
  };
  return {
    calls,
    engine,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      calls.push(command);
      const reply = replies[command];
      if (!reply) throw new Error(`unexpected ${command}`);
      return reply(args);
    }),
    loadEngine: async () => engine as never,
  };
}

describe('pages', () => {
  it('merges a later page by id, keeping places', () => {
    const merged = mergePage([local('a'), local('b')], [{ ...local('b'), name: 'new b' }, local('c')]);
    expect(merged.map((x) => [x.id, x.name])).toEqual([['a', 'a'], ['b', 'new b'], ['c', 'c']]);
  });

  it('shows times as month, day, hour and minute, and nothing for a bad one', () => {
    expect(recordTime('2026-03-04T05:06:00')).toMatch(/03.04.*05:06/);
    expect(recordTime('yesterday')).toBe('');
    expect(recordTime(undefined)).toBe('');
  });
});

describe('resolveJobAsset', () => {
  it('uses the listed local model of the job when its file loads', async () => {
    const s = services({ read_model3d_asset: () => 'good' });
    const { selection, rebuilt } = await resolveJobAsset(job, [local('m', 'job-1', ['/p.png'])], s);
    expect(rebuilt).toBeNull();
    expect(selection.asset.id).toBe('m');
    expect(selection.referencePaths).toEqual(['/p.png']);
    expect(s.calls).toEqual(['read_model3d_asset']);
  });

  it('rebuilds a deleted or corrupt local model from the recipe, keeping the old photos', async () => {
    const s = services({
      read_model3d_asset: () => 'bad',
      get_model3d_job: () => ({ id: 'job-1', status: 'succeeded', recipe: { title: '杯子' }, modelName: 'Sol' }),
      save_model3d_asset: (args) => ({ ...local('new'), context: args.context }),
    });
    const { selection, rebuilt } = await resolveJobAsset(job, [local('m', 'job-1', ['/p.png'])], s);
    expect(rebuilt?.id).toBe('new');
    expect(selection.referencePaths).toEqual(['/p.png']);
    expect(s.engine.disposeModel).toHaveBeenCalledTimes(1);
    const missing = services({
      find_model3d_asset: () => null,
      get_model3d_job: () => ({ id: 'job-1', status: 'succeeded', recipe: { title: '杯子' } }),
      save_model3d_asset: () => local('again'),
    });
    expect((await resolveJobAsset(job, [], missing)).rebuilt?.id).toBe('again');
    expect(missing.calls).toEqual(['find_model3d_asset', 'get_model3d_job', 'save_model3d_asset']);
  });

  it('refuses a job with nothing to show', async () => {
    const s = services({ find_model3d_asset: () => null, get_model3d_job: () => ({ id: 'job-1', status: 'running' }) });
    await expect(resolveJobAsset(job, [], s)).rejects.toThrow(LIBRARY_MESSAGES.nothingToView);
  });
});
