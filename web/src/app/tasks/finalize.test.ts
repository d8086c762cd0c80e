// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DOWNLOAD_PAUSED, DOWNLOAD_SCHEDULED, eagleStepStatus } from './finalize';
import { EAGLE_UNREACHABLE_TEXT, type TaskDetail } from './schedule';
import { trackerFixture, type Gateway } from './testTracker';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const TASK = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const task = (items: TaskDetail['items'], extra: Partial<TaskDetail> = {}): TaskDetail => ({
  id: TASK,
  status: items.some((i) => i.status === 'succeeded') ? 'succeeded' : 'failed',
  model: 'm',
  prompt: 'a red chair',
  mediaType: 'image',
  items,
  reservedCents: 80,
  createdAt: '2026-06-01T00:00:00Z',
  completedAt: '2026-06-01T00:00:12Z',
  ...extra,
});
const ok = (index: number) => ({ index, status: 'succeeded', resultUrl: `https://r/${index}` });
const snapshotDoc = { schemaVersion: 2, taskSnapshots: [{ taskId: TASK, snapshot: { model: 'm', prompt: 'a red chair', brief: '椅子', negative: '', aspect: '1:1', resolution: '2K', standardName: '未指定', standardVersion: 1 } }] };

async function setup(gateway: Partial<Gateway>, delivery = {}) {
  return trackerFixture(gateway, { doc: snapshotDoc, delivery });
}

describe('finalizeTask', () => {
  it('two images, one download fails: retry scheduled, the next attempt fetches only the missing one', async () => {
    const fetched: number[] = [];
    let fail = true;
    const fx = await setup({
      downloadTaskImage: async (_u, _id, index) => {
        fetched.push(index);
        if (index === 1 && fail) throw new Error('HTTP 500');
        return `/out/${index}.png`;
      },
    });
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0), ok(1)]))).toBe('retry');
    expect(fx.tracker.getView().results).toEqual([]);
    expect(fx.notices).toContain(`warning:${DOWNLOAD_SCHEDULED}`);
    expect(fx.held().downloadRetries.get(TASK)).toMatchObject({ attempts: 1, nextRetryAt: NOW + 5000, paused: false });
    expect(fx.saved.at(-1)!.history).toMatchObject([{ sourceTaskId: TASK, downloadError: 'HTTP 500', results: [{ index: 0, localPath: '/out/0.png' }] }]);
    fail = false;
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0), ok(1)]))).toBe('persisted');
    expect(fetched).toEqual([0, 1, 1]);
    const record = fx.held().history[0]!;
    expect(record).toMatchObject({ status: 'done', durationMs: 12000, brief: '椅子', results: [{ index: 0 }, { index: 1, localPath: '/out/1.png' }] });
    expect(record.downloadError).toBeUndefined();
    expect(fx.held().downloadRetries.has(TASK)).toBe(false);
    expect(fx.held().taskSnapshots.has(TASK)).toBe(false);
    expect(fx.tracker.getView().results.map((r) => r.localPath)).toEqual(['/out/0.png', '/out/1.png']);
  });

  it('an HTTP 404 download ends the task at once with a failed download step', async () => {
    const fx = await setup({ downloadTaskImage: async () => Promise.reject(new Error('下载失败：HTTP 404')) });
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(fx.held().history[0]).toMatchObject({ status: 'done', delivery: { cloud: { status: 'succeeded' }, download: { status: 'failed', error: '下载失败：HTTP 404' } } });
    expect(fx.held().downloadRetries.size).toBe(0);
  });

  it('five ordinary failures pause the retries and the paused notice shows once', async () => {
    const fx = await setup({ downloadTaskImage: async () => Promise.reject(new Error('HTTP 502')) });
    const results = [];
    for (let i = 0; i < 6; i++) results.push(await fx.finalizer.finalizeTask(TASK, task([ok(0)])));
    expect(results).toEqual(['retry', 'retry', 'retry', 'retry', 'paused', 'paused']);
    expect(fx.notices.filter((n) => n === `warning:${DOWNLOAD_PAUSED}`)).toHaveLength(1);
    expect(fx.held().downloadRetries.get(TASK)).toMatchObject({ paused: true, pausedNotificationShown: true });
  });

  it.each([
    ['archiving on: Eagle, no folder copy', { autoArchive: true, localOutputDir: '/copies' }, ['eagle'], 'saved'],
    ['archiving off with a folder: copy', { autoArchive: false, localOutputDir: '/copies' }, ['folder'], 'pending'],
    ['archiving off, no folder: nothing else', { autoArchive: false, localOutputDir: '' }, [], 'pending'],
  ])('%s', async (_name, delivery, calls, eagleState) => {
    const made: string[] = [];
    const fx = await setup(
      {
        downloadTaskImage: async () => '/out/0.png',
        archiveToEagle: async (paths) => {
          made.push('eagle');
          return paths.map((localPath) => ({ localPath, status: 'succeeded' }));
        },
        saveResultsToFolder: async (_s, dir, base) => {
          made.push('folder');
          return [`${dir}/${base}.png`];
        },
      },
      delivery,
    );
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(made).toEqual(calls);
    expect(fx.held().history[0]).toMatchObject({ eagleState });
  });

  it.each([
    ['a per-file transport failure', async (paths: string[]) => paths.map((localPath) => ({ localPath, status: 'failed', error: '连接 Eagle 失败：error sending request for url (http://localhost:41595/api/item/addFromPath)' }))],
    ['a rejected command', async () => Promise.reject(new Error('连接 Eagle 失败：Couldn\'t connect to server'))],
  ])('%s is stored as the fixed text, the raw one logged', async (_name, archiveToEagle) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fx = await setup({ downloadTaskImage: async () => '/out/0.png', archiveToEagle }, { autoArchive: true, localOutputDir: '' });
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(fx.held().history[0]).toMatchObject({ delivery: { eagle: { status: 'failed' }, eagleFiles: [{ localPath: '/out/0.png', status: 'failed', error: EAGLE_UNREACHABLE_TEXT }] } });
    expect(String(warn.mock.calls[0]?.[1])).toMatch(/^连接 Eagle 失败：/);
    warn.mockRestore();
  });

  it('a record that already holds every result is finalised without downloading again', async () => {
    const download = vi.fn();
    const fx = await trackerFixture(
      { downloadTaskImage: download },
      { doc: { schemaVersion: 2, history: [{ id: 'r1', createdAt: '2026-05-01T00:00:00Z', status: 'done', sourceTaskId: TASK, results: [{ index: 0, url: 'u', localPath: '/out/0.png' }] }] } },
    );
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(download).not.toHaveBeenCalled();
    expect(fx.held().history).toHaveLength(1);
  });

  it('a record written before its node took the task names the project once the task is linked', async () => {
    const fx = await trackerFixture(
      {},
      { doc: { schemaVersion: 2, history: [{ id: 'r1', createdAt: '2026-05-01T00:00:00Z', status: 'done', sourceTaskId: TASK, projectId: '', results: [{ index: 0, url: 'u', localPath: '/out/0.png' }] }] } },
    );
    fx.store.update({ projectTasks: [{ taskId: TASK, projectId: 'p1', nodeId: 'g', snapshot: { model: 'm', prompt: 'p' } }] });
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(fx.held().history[0]).toMatchObject({ id: 'r1', projectId: 'p1' });
  });

  it('a failed task records the first failure text and goes into the failure list', async () => {
    const fx = await setup({});
    const result = await fx.finalizer.finalizeTask(TASK, task([{ index: 0, status: 'failed', failureReason: ' content_blocked ' }]));
    expect(result).toBe('persisted');
    expect(fx.held().history[0]).toMatchObject({ status: 'failed', delivery: { cloud: { status: 'failed', error: '提示词可能包含违规内容，请修改后重试' } } });
    expect(fx.tracker.getView().failures).toEqual([{ index: 0, stage: 'upstream', message: '提示词可能包含违规内容，请修改后重试' }]);
  });

  it('a tombstoned task is never recorded; a failed save leaves the task for another attempt', async () => {
    const fx = await trackerFixture({}, { doc: { schemaVersion: 2, deletedHistoryTaskIds: [TASK], knownTaskIds: [TASK] } });
    expect(await fx.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
    expect(fx.held().history).toEqual([]);
    expect(fx.held().knownTaskIds.has(TASK)).toBe(false);

    let failSave = true;
    const fy = await trackerFixture(
      { downloadTaskImage: async () => '/out/0.png' },
      {
        save: () => {
          if (failSave) throw new Error('磁盘已满');
        },
      },
    );
    expect(await fy.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('retry');
    expect(fy.notices.some((n) => n.startsWith('error:任务结果收尾失败：'))).toBe(true);
    failSave = false;
    expect(await fy.finalizer.finalizeTask(TASK, task([ok(0)]))).toBe('persisted');
  });

  it('derives the Eagle step from its files', () => {
    expect(eagleStepStatus([])).toEqual({ status: 'not_requested' });
    expect(eagleStepStatus([{ localPath: 'a', status: 'failed', error: 'x' }, { localPath: 'b', status: 'unknown', error: 'y' }])).toEqual({ status: 'unknown', error: 'y' });
    expect(eagleStepStatus([{ localPath: 'a', status: 'succeeded' }, { localPath: 'b', status: 'failed', error: 'x' }])).toEqual({ status: 'failed', error: 'x' });
  });
});
