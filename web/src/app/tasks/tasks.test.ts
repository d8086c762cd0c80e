// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SubmissionClaims, ConcurrencyLimiter } from '../../generation/claims';
import { elapsedSeconds } from '../../generation/status';
import { nextDownloadRetry, pollDelay, taskBannerSummary, type RetryEntry, type TaskDetail } from './schedule';
import { SAVE_FAILED_CANCELLED } from './tracker';
import { trackerFixture } from './testTracker';
import { flush } from '../../testing/fakeHost';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const TASK_A = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
const TASK_B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe('pollDelay', () => {
  it.each([
    ['success', true, 0, '', false, 3000],
    ['first failure', false, 1, 'boom', false, 3000],
    ['second failure', false, 2, 'boom', false, 6000],
    ['third failure', false, 3, 'boom', false, 12000],
    ['sixth failure', false, 6, 'boom', false, 60000],
    ['tenth failure stays at 60 s', false, 10, 'boom', false, 60000],
    ['rate-limited first failure', false, 1, 'HTTP 429', true, 6000],
    ['rate-limited fourth failure', false, 4, 'HTTP 429', true, 48000],
    ['retry-after 120 waits 60 s', false, 1, 'busy; retry-after: 120', false, 60000],
    ['retry-after=1 waits 3 s', false, 1, 'retry-after=1', false, 3000],
    ['retry-after 20 s', false, 5, 'Retry-After: 20', true, 20000],
    ['seven digits are no retry-after', false, 1, 'retry-after: 1234567', false, 3000],
  ])('%s', (_name, ok, failures, text, rate, expected) => {
    expect(pollDelay(ok, failures, text, rate)).toBe(expected);
  });
});

describe('nextDownloadRetry', () => {
  it('ordinary failures wait 5 s, 15 s, 45 s, 2 min, 5 min and pause at the fifth', () => {
    let entry: RetryEntry | undefined;
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      entry = nextDownloadRetry(entry, NOW, 'HTTP 500');
      waits.push(entry.nextRetryAt - NOW);
    }
    expect(waits).toEqual([5000, 15000, 45000, 120000, 300000]);
    expect(entry).toMatchObject({ attempts: 5, paused: true, error: 'HTTP 500' });
  });

  it('busy answers do not count as attempts until 60 busy waits', () => {
    let entry: RetryEntry | undefined;
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      entry = nextDownloadRetry(entry, NOW, 'HTTP 429');
      waits.push(entry.nextRetryAt - NOW);
    }
    expect(waits).toEqual([5000, 5000, 8000, 13000, 20000, 30000, 30000, 30000]);
    expect(entry!.attempts).toBe(0);
    for (let i = 8; i < 60; i++) entry = nextDownloadRetry(entry, NOW, '下载服务繁忙');
    expect(entry).toMatchObject({ busyWaits: 60, attempts: 0, paused: false });
    entry = nextDownloadRetry(entry, NOW, 'IMAGE_DOWNLOAD_BUSY');
    expect(entry).toMatchObject({ busyWaits: 60, attempts: 1, nextRetryAt: NOW + 5000 });
  });
});

describe('SubmissionClaims', () => {
  let n = 0;
  const v4 = () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`;

  it('reuses the keys of a failed identical request and refuses one in flight', () => {
    const claims = new SubmissionClaims(v4);
    const first = claims.claimSubmission('fp', 2)!;
    expect(first.keys).toHaveLength(2);
    expect(claims.claimSubmission('fp', 2)).toBeNull();
    claims.failClaim(first);
    const again = claims.claimSubmission('fp', 2)!;
    expect(again.keys).toEqual(first.keys);
    claims.succeedClaim(again);
    expect(claims.claimSubmission('fp', 2)!.keys).not.toEqual(first.keys);
  });

  it('a dropped failure or another fingerprint gets new keys; a rebound request replaces them', () => {
    const claims = new SubmissionClaims(v4);
    const first = claims.claimSubmission('a', 1)!;
    claims.failClaim(first, true);
    const second = claims.claimSubmission('a', 1)!;
    expect(second.keys).not.toEqual(first.keys);
    claims.failClaim(second);
    expect(claims.claimSubmission('b', 1)!.keys).not.toEqual(second.keys);
    const bound = claims.active!;
    claims.bindClaimRequest(bound, { x: 1 });
    const keys = [...bound.keys];
    claims.bindClaimRequest(bound, { x: 1 });
    expect(bound.keys).toEqual(keys);
    claims.bindClaimRequest(bound, { x: 2 });
    expect(bound.keys).not.toEqual(keys);
  });

  it('refuses a platform without version-4 UUIDs', () => {
    const claims = new SubmissionClaims(() => 'not-a-uuid');
    expect(() => claims.claimSubmission('fp', 1)).toThrow('浏览器未提供 UUID v4。');
  });
});

describe('ConcurrencyLimiter', () => {
  it('runs at most its limit, the rest in arrival order', async () => {
    const limiter = new ConcurrencyLimiter(2);
    const started: number[] = [];
    const release: (() => void)[] = [];
    const jobs = [0, 1, 2, 3].map((i) =>
      limiter.run(() => new Promise<void>((resolve) => {
        started.push(i);
        release[i] = resolve;
      })),
    );
    await flush();
    expect(started).toEqual([0, 1]);
    release[1]!();
    await flush();
    expect(started).toEqual([0, 1, 2]);
    release[0]!();
    release[2]!();
    await flush();
    release[3]!();
    await Promise.all(jobs);
    expect(started).toEqual([0, 1, 2, 3]);
  });
});

const detail = (id: string, status: string, extra: Partial<TaskDetail> = {}): TaskDetail => ({
  id,
  status,
  model: 'm',
  prompt: 'p',
  items: [],
  reservedCents: 0,
  createdAt: '2026-06-01T00:00:00Z',
  ...extra,
});

describe('taskBannerSummary', () => {
  it.each([
    ['active', [undefined, 'succeeded'], '生成中 1/2', 'task-banner', null],
    ['pending', ['pending_confirmation', 'succeeded'], '1 个任务结果确认中', 'task-banner auto-hide-pending', 10000],
    ['failures', ['failed', 'succeeded'], '成功 1 失败 1', 'task-banner has-failures', null],
    ['all done', ['succeeded', 'succeeded'], '生成完成 2/2', 'task-banner auto-hide-success', 6000],
  ])('%s', (_n, statuses, text, className, autoHide) => {
    const states = new Map<string, TaskDetail>();
    statuses.forEach((s, i) => s && states.set(`t${i}`, detail(`t${i}`, s)));
    const summary = taskBannerSummary(['t0', 't1'], states)!;
    expect(summary).toMatchObject({ text, className, autoHideMs: autoHide });
  });

  it('elapsed seconds stop at the completion time', () => {
    expect(elapsedSeconds(detail('t', 'running'), NOW + 12_500)).toBe(12);
    expect(elapsedSeconds(detail('t', 'succeeded', { completedAt: '2026-06-01T00:00:07Z' }), NOW + 99_000)).toBe(7);
    expect(elapsedSeconds(detail('t', 'running', { createdAt: 'x' }), NOW)).toBeNull();
  });
});

const submission = (count: number) => ({
  fingerprint: `fp${count}`,
  count,
  snapshot: { model: 'm', prompt: 'p', brief: '', negative: '', aspect: '1:1', resolution: '2K', standardName: '未指定', standardVersion: 1 },
  request: { model: 'm', prompt: 'p', negative: '', aspect: '1:1', resolution: '2K', referencePaths: [], useReferenceImages: false },
});

describe('create submission', () => {
  it('saves every key as unconfirmed before the first submit, then forgets the accepted ones', async () => {
    let fx!: Awaited<ReturnType<typeof trackerFixture>>;
    const seenOnDisk: string[][] = [];
    const ids = [TASK_A, TASK_B];
    fx = await trackerFixture({
      submitTask: async (request) => {
        const last = fx.saved.at(-1)!;
        seenOnDisk.push((last.unconfirmedKeys as { key: string }[]).map((e) => e.key));
        return { taskId: ids.shift(), status: 'queued', reservedCents: 80, createdAt: '2026-06-01T00:00:00Z', key: request.idempotencyKey };
      },
      listTasks: async () => [
        { id: TASK_A, status: 'running' },
        { id: TASK_B, status: 'running' },
      ],
    });
    await fx.tracker.submitCreate(submission(2));
    expect(seenOnDisk).toHaveLength(2);
    expect(seenOnDisk[0]).toHaveLength(2);
    expect(fx.held().unconfirmedKeys).toEqual([]);
    expect(fx.tracker.getView().queue).toEqual([TASK_A, TASK_B]);
    expect([...fx.held().knownTaskIds]).toEqual([TASK_A, TASK_B]);
    expect(fx.notices).toContain('info:2 个任务已提交，正在排队生成…');
    expect(fx.tracker.getView().banner?.text).toBe('生成中 0/2');
    fx.tracker.dispose();
  });

  it('a failed save of the keys cancels the generation and sends nothing', async () => {
    const submit = vi.fn();
    const fx = await trackerFixture(
      { submitTask: submit },
      {
        save: () => {
          throw new Error('disk full');
        },
      },
    );
    await fx.tracker.submitCreate(submission(1));
    expect(submit).not.toHaveBeenCalled();
    expect(fx.notices).toContain(`error:${SAVE_FAILED_CANCELLED}`);
    expect(fx.held().unconfirmedKeys).toEqual([]);
  });

  it('a partial failure keeps the failed key unconfirmed and the retry reuses the same keys', async () => {
    const keys: string[] = [];
    let fail = true;
    const fx = await trackerFixture({
      submitTask: async (request) => {
        keys.push(request.idempotencyKey as string);
        if (keys.length === 2 && fail) throw new Error('HTTP 500');
        return { taskId: keys.length === 2 || keys.length === 4 ? TASK_B : TASK_A, status: 'queued' };
      },
      lookupTasks: async () => [],
    });
    await fx.tracker.submitCreate(submission(2));
    expect(fx.notices.at(-1)).toBe('warning:已提交 1/2 个任务；1 个失败：第 2 张：提交失败，请稍后重试。');
    expect(fx.held().unconfirmedKeys.map((e) => e.key)).toEqual([keys[1]]);
    fail = false;
    await fx.tracker.submitCreate(submission(2));
    expect(keys.slice(2)).toEqual(keys.slice(0, 2));
    // TASK_A came back for the same key: accepted once.
    expect(fx.tracker.getView().queue).toEqual([TASK_A, TASK_B]);
    fx.tracker.dispose();
  });
});

describe('polling', () => {
  it('a running task is followed by the list; a succeeded one is fetched and finalised in the same tick', async () => {
    const gets: string[] = [];
    const fx = await trackerFixture({
      listTasks: async () => [
        { id: TASK_A, status: 'running' },
        { id: TASK_B, status: 'succeeded' },
      ],
      getTask: async (id) => {
        gets.push(id);
        return { id, status: 'succeeded', model: 'm', prompt: 'p', items: [{ index: 0, status: 'succeeded', resultUrl: 'https://r/0' }], createdAt: '2026-06-01T00:00:00Z', completedAt: '2026-06-01T00:00:09Z' };
      },
      downloadTaskImage: async (_u, id, i) => `/out/${id}_${i}.png`,
    });
    fx.tracker.pollingSet.add(TASK_A);
    fx.tracker.pollingSet.add(TASK_B);
    await fx.tracker.tick();
    expect(gets).toEqual([TASK_B]);
    expect(fx.tracker.getTask(TASK_A)?.status).toBe('running');
    expect([...fx.tracker.pollingSet]).toEqual([TASK_A]);
    expect(fx.held().history[0]).toMatchObject({ sourceTaskId: TASK_B, status: 'done', results: [{ index: 0, localPath: `/out/${TASK_B}_0.png` }] });
    fx.tracker.dispose();
  });

  it('failed ticks back off 3 s, 6 s, 12 s; a rate limit after them counts on from the 6 s base', async () => {
    let listFails = 3;
    const calls: number[] = [];
    const fx = await trackerFixture({
      listTasks: async () => {
        calls.push(Date.now() - NOW);
        if (listFails-- > 0) throw new Error('connection refused');
        return [];
      },
      getTask: async () => {
        throw new Error('HTTP 429 RATE_LIMITED');
      },
    });
    fx.tracker.pollingSet.add(TASK_A);
    fx.tracker.setPolling(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(fx.tracker.getView().pollMessage).toBe('任务状态同步中断，将自动重试');
    await vi.advanceTimersByTimeAsync(3000 + 6000 + 12000);
    expect(calls).toEqual([0, 3000, 9000, 21000]);
    // fourth failure in a row, rate-limited: 6 s x 2^3
    await vi.advanceTimersByTimeAsync(47999);
    expect(calls).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(5);
    expect(fx.tracker.getView().pollMessage).toBe('部分任务状态暂未同步，将自动重试');
    fx.tracker.dispose();
  });

  it('a rate-limited first failure waits 6 s', async () => {
    const calls: number[] = [];
    const fx = await trackerFixture({
      listTasks: async () => {
        calls.push(Date.now() - NOW);
        return [];
      },
      getTask: async () => {
        throw new Error('rate limit exceeded');
      },
    });
    fx.tracker.pollingSet.add(TASK_A);
    fx.tracker.setPolling(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(calls).toEqual([0, 6000]);
    fx.tracker.dispose();
  });

  it('a pending_confirmation task leaves the polling set and keeps its state', async () => {
    const fx = await trackerFixture({
      listTasks: async () => [{ id: TASK_A, status: 'pending_confirmation' }],
      getTask: async (id) => ({ id, status: 'pending_confirmation', model: 'm', prompt: 'p', items: [], createdAt: '' }),
    });
    fx.tracker.pollingSet.add(TASK_A);
    await fx.tracker.tick();
    expect(fx.tracker.pollingSet.size).toBe(0);
    expect(fx.tracker.getTask(TASK_A)?.status).toBe('pending_confirmation');
    expect(fx.tracker.getView().polling).toBe(false);
  });
});

describe('lookup of unconfirmed keys', () => {
  const key = (n: number) => `00000000-0000-4000-9000-${String(n).padStart(12, '0')}`;
  const entry = (n: number, ageMs: number, extra = {}) => ({ key: key(n), fingerprint: 'fp', createdAt: new Date(NOW - ageMs).toISOString(), ...extra });

  it('sends 50 keys per chunk, adopts found tasks and drops old misses', async () => {
    const chunks: number[] = [];
    const keys = Array.from({ length: 120 }, (_, i) => entry(i + 1, i === 0 ? 2 * 3_600_000 : 60_000));
    const fx = await trackerFixture(
      {
        lookupTasks: async (sent) => {
          chunks.push(sent.length);
          return sent.includes(key(5)) ? [{ id: TASK_A, status: 'running', idempotencyKey: key(5), createdAt: '' }] : [];
        },
        listTasks: async () => [{ id: TASK_A, status: 'running' }],
      },
      { doc: { schemaVersion: 2, unconfirmedKeys: keys } },
    );
    await fx.tracker.lookupUnconfirmedKeys();
    expect(chunks).toEqual([50, 50, 20]);
    expect(fx.tracker.lookupAvailability).toBe('available');
    const left = fx.held().unconfirmedKeys;
    expect(left).toHaveLength(118);
    expect(left.find((e) => e.key === key(1))).toBeUndefined();
    expect(left.find((e) => e.key === key(5))).toBeUndefined();
    expect(left[0]).toMatchObject({ missCount: 1 });
    expect(fx.tracker.getView().queue).toEqual([TASK_A]);
    expect(fx.tracker.pollingSet.has(TASK_A)).toBe(true);
    fx.tracker.dispose();
  });

  it('a young key is dropped at the first lookup after it turns one hour old', async () => {
    const fx = await trackerFixture({}, { doc: { schemaVersion: 2, unconfirmedKeys: [entry(1, 30 * 60_000)] } });
    await fx.tracker.lookupUnconfirmedKeys();
    expect(fx.held().unconfirmedKeys[0]).toMatchObject({ missCount: 1 });
    vi.setSystemTime(NOW + 31 * 60_000);
    await fx.tracker.lookupUnconfirmedKeys();
    expect(fx.held().unconfirmedKeys).toEqual([]);
  });

  it('a missing lookup route stops all further lookups', async () => {
    const lookup = vi.fn(async () => {
      throw new Error('ROUTE POST:/v1/tasks/lookup not found');
    });
    const fx = await trackerFixture({ lookupTasks: lookup }, { doc: { schemaVersion: 2, unconfirmedKeys: [entry(1, 0)] } });
    await fx.tracker.lookupUnconfirmedKeys();
    await fx.tracker.lookupUnconfirmedKeys();
    expect(lookup).toHaveBeenCalledTimes(1);
    expect(fx.tracker.lookupAvailability).toBe('unavailable');
    expect(fx.held().unconfirmedKeys).toHaveLength(1);
  });
});

describe('a found task and its node', () => {
  const KEY = '00000000-0000-4000-9000-000000000077';
  const done = (id: string) => ({
    id, status: 'succeeded', model: 'm', prompt: 'p', idempotencyKey: KEY, items: [{ index: 0, status: 'succeeded', resultUrl: 'https://r/0' }],
    createdAt: '2026-06-01T00:00:00Z', completedAt: '2026-06-01T00:00:09Z',
  });
  const entry = { key: KEY, fingerprint: 'fp', createdAt: new Date(NOW).toISOString(), projectId: 'p1', nodeId: 'g1', attemptId: 'a1' };

  it("an ended task whose key a node holds is put into the node before its outcome is recorded, also while a lookup adopts it", async () => {
    const order: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const fx = await trackerFixture(
      {
        listTasks: async () => [{ id: TASK_A, status: 'succeeded' }],
        getTask: async (id) => done(id),
        downloadTaskImage: async (_u, id, i) => {
          order.push('outcome');
          return `/out/${id}_${i}.png`;
        },
      },
      {
        doc: { schemaVersion: 2, unconfirmedKeys: [entry] },
        hooks: {
          onAdopted: async (e) => {
            order.push(`adopting ${e.nodeId}`);
            await held;
            order.push('adopted');
          },
        },
      },
    );
    fx.tracker.pollingSet.add(TASK_A);
    const tick = fx.tracker.tick();
    await flush();
    expect(order).toEqual(['adopting g1']);
    expect(fx.held().history).toEqual([]);
    release();
    await tick;
    expect(order).toEqual(['adopting g1', 'adopted', 'outcome']);
    expect(fx.held().unconfirmedKeys).toEqual([]);
    expect(fx.held().history[0]).toMatchObject({ sourceTaskId: TASK_A, status: 'done' });
    fx.tracker.dispose();
  });

  it('tells which canvas keys the lookup did not find and which it gave up', async () => {
    const settled: [string[], string[]][] = [];
    const old = { ...entry, key: '00000000-0000-4000-9000-000000000078', createdAt: new Date(NOW - 2 * 3_600_000).toISOString() };
    const fx = await trackerFixture(
      {},
      { doc: { schemaVersion: 2, unconfirmedKeys: [entry, old] }, hooks: { onKeysSettled: (missed, dropped) => void settled.push([missed.map((e) => String(e.key)), dropped.map((e) => String(e.key))]) } },
    );
    expect(fx.tracker.unconfirmedKeyChecks().get(KEY)).toBe(false);
    await fx.tracker.lookupUnconfirmedKeys();
    expect(settled).toEqual([[[KEY], [old.key]]]);
    expect(fx.tracker.unconfirmedKeyChecks()).toEqual(new Map([[KEY, true]]));
  });
});

describe('clearing the queue', () => {
  it('asks while tasks run, hides them and keeps polling', async () => {
    const fx = await trackerFixture({ submitTask: async () => ({ taskId: TASK_A }), listTasks: async () => [{ id: TASK_A, status: 'running' }] });
    await fx.tracker.submitCreate(submission(1));
    expect(await (async () => {
      await fx.tracker.clearTaskQueue(async () => false);
      return fx.tracker.getView().queue;
    })()).toEqual([TASK_A]);
    await fx.tracker.clearTaskQueue(async () => true);
    expect(fx.tracker.getView().queue).toEqual([]);
    expect(fx.held().clearedTaskIds).toEqual([TASK_A]);
    expect(fx.tracker.pollingSet.has(TASK_A)).toBe(true);
    fx.tracker.dispose();
  });

  it('counts each change of the task states, and only changes', async () => {
    const fx = await trackerFixture({});
    const detail = (status: string): TaskDetail => ({ id: TASK_A, status, model: 'm', prompt: 'p', items: [], reservedCents: 0, createdAt: '' });
    const seen = () => fx.tracker.statesVersion;
    const start = seen();
    fx.tracker.setState(TASK_A, detail('running'));
    expect(seen()).toBe(start + 1);
    fx.tracker.setState(TASK_A, detail('running'));
    expect(seen()).toBe(start + 1);
    fx.tracker.setState(TASK_A, detail('succeeded'));
    expect(seen()).toBe(start + 2);
    fx.tracker.dispose();
  });

  it('counts the states it clears as a change', async () => {
    const fx = await trackerFixture({ submitTask: async () => ({ taskId: TASK_A }), listTasks: async () => [{ id: TASK_A, status: 'running' }] });
    await fx.tracker.submitCreate(submission(1));
    expect(fx.tracker.states.has(TASK_A)).toBe(true);
    const before = fx.tracker.statesVersion;
    await fx.tracker.clearTaskQueue(async () => true);
    expect(fx.tracker.states.has(TASK_A)).toBe(false);
    expect(fx.tracker.statesVersion).toBe(before + 1);
    fx.tracker.dispose();
  });
});

describe('generation in flight (the update install question)', () => {
  it('counts the distinct tasks queued, running or pending confirmation plus the unconfirmed keys', async () => {
    const key = (n: number) => `00000000-0000-4000-8000-0000000000a${n}`;
    const fx = await trackerFixture({}, { doc: { schemaVersion: 2, unconfirmedKeys: [{ key: key(1) }, { key: key(2) }, { key: 'not-a-uuid' }] } });
    const detail = (id: string, status: string): TaskDetail => ({ id, status, model: 'm', prompt: 'p', items: [], reservedCents: 0, createdAt: '' });
    fx.tracker.setState(TASK_A, detail(TASK_A, 'running'));
    fx.tracker.setState(TASK_B, detail(TASK_B, 'pending_confirmation'));
    fx.tracker.setState('c', detail('c', 'succeeded'));
    fx.tracker.setState('d', detail('d', 'queued'));
    fx.tracker.setState('d', detail('d', 'running'));
    fx.tracker.setState('e', detail('e', 'failed'));
    expect(fx.tracker.inFlightCount()).toBe(5);
    fx.tracker.dispose();
  });
});
