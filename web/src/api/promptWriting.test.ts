// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from '../lib/services';
import {
  checkPromptWritingRequest,
  createPromptWritingQueue,
  invokeWithTemperatureFallback,
  PROMPT_WRITING_LIMITS,
  QUEUE_FULL_MESSAGE,
} from './promptWriting';
import { deferred, flush } from '../testing/fakeHost';

describe('checkPromptWritingRequest', () => {
  const cases: [string, Parameters<typeof checkPromptWritingRequest>, string | null][] = [
    ['variation above 1', ['画面', '', 500, 1.5], '变化程度须为 0–1。'],
    ['variation not finite', ['画面', '', 500, Number.NaN], '变化程度须为 0–1。'],
    ['variation checked before the description', ['  ', '', 150, -0.1], '变化程度须为 0–1。'],
    ['blank description', [' \n\t ', '', 500, undefined], '请填写创作需求或添加参考图。'],
    ['description over 2000 code units', ['字'.repeat(2001), '', 500, undefined], '需求与参考图描述合计超过 2000 字，请精简后重试。'],
    ['description of exactly 2000 after trimming', [`  ${'a'.repeat(2000)}  `, '', 500, undefined], null],
    ['surrogate pairs count twice', ['😀'.repeat(1001), '', 500, undefined], '需求与参考图描述合计超过 2000 字，请精简后重试。'],
    ['style hint over 8000', ['画面', 'x'.repeat(8001), 500, undefined], '设计规范合计超过 8000 字，请精简后重试。'],
    ['length 150', ['画面', '', 150, undefined], '目标字数须为 100–1000，每 100 字一档。'],
    ['length 1100', ['画面', '', 1100, undefined], '目标字数须为 100–1000，每 100 字一档。'],
    ['length 100', ['画面', '', 100, 0], null],
    ['length 1000 with variation 1', ['画面', '', 1000, 1], null],
  ];
  it.each(cases)('%s', (_name, args, message) => {
    if (message === null) expect(() => checkPromptWritingRequest(...args)).not.toThrow();
    else expect(() => checkPromptWritingRequest(...args)).toThrowError(new Error(message));
  });
});

describe('promptWritingQueue', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('limits are frozen at 100 running, 6000 starts per 61 s, 1000 waiting', () => {
    expect(PROMPT_WRITING_LIMITS).toEqual({ concurrency: 100, startsPerWindow: 6000, windowMs: 61000, queueCapacity: 1000 });
    expect(Object.isFrozen(PROMPT_WRITING_LIMITS)).toBe(true);
  });

  it('runs at most 100 at once and starts the next when one settles', async () => {
    const queue = createPromptWritingQueue(systemClock);
    const jobs = Array.from({ length: 101 }, () => deferred<string>());
    let started = 0;
    const results = jobs.map((job) =>
      queue(() => {
        started += 1;
        return job.promise;
      }),
    );
    expect(started).toBe(100);
    jobs[0]!.resolve('first');
    await expect(results[0]).resolves.toBe('first');
    await flush();
    expect(started).toBe(101);
  });

  it('rejects at once when 1000 wait, while the waiting ones go on', async () => {
    const queue = createPromptWritingQueue(systemClock);
    const gate = deferred<void>();
    const running = Array.from({ length: 100 }, () => queue(() => gate.promise.then(() => 'r')));
    const waiting = Array.from({ length: 1000 }, () => queue(async () => 'w'));
    expect(queue.stats().waiting).toBe(1000);
    await expect(queue(async () => 'late')).rejects.toThrow(QUEUE_FULL_MESSAGE);
    gate.resolve();
    await expect(Promise.all(running)).resolves.toHaveLength(100);
    await expect(Promise.all(waiting)).resolves.toHaveLength(1000);
  });

  it('the 6001st start waits until the oldest start is 61000 ms old', async () => {
    const limits = { concurrency: 100000, startsPerWindow: 6000, windowMs: 61000, queueCapacity: 10000 };
    const queue = createPromptWritingQueue(systemClock, limits);
    let started = 0;
    const job = async () => {
      started += 1;
    };
    for (let i = 0; i < 6000; i++) void queue(job);
    vi.advanceTimersByTime(1000);
    const late = queue(job);
    expect(started).toBe(6000);
    expect(queue.stats().timerPending).toBe(true);
    vi.advanceTimersByTime(59999);
    expect(started).toBe(6000);
    vi.advanceTimersByTime(1);
    expect(started).toBe(6001);
    await late;
  });

  it("a job's failure reaches its caller and does not stop the queue", async () => {
    const queue = createPromptWritingQueue(systemClock);
    await expect(queue(() => Promise.reject('帮写失败'))).rejects.toBe('帮写失败');
    await expect(queue(() => {
      throw new Error('同步失败');
    })).rejects.toThrow('同步失败');
    await expect(queue(async () => 'ok')).resolves.toBe('ok');
  });
});

describe('invokeWithTemperatureFallback', () => {
  const rejecting = (message: string) => {
    const sent: Record<string, unknown>[] = [];
    const invoke = vi.fn(async (_command: string, args: Record<string, unknown>) => {
      sent.push(args);
      if (sent.length === 1) throw message;
      return { prompt: 'p', negative: '' };
    });
    return { invoke, sent };
  };

  it.each([
    'PROMPT_SCHEMA_REJECTED: temperature',
    'prompt_schema_rejected',
    '帮写失败：HTTP 422 unrecognized field temperature',
    'http422: Unknown parameter "temperature"',
  ])('retries once without temperature on "%s"', async (message) => {
    const { invoke, sent } = rejecting(message);
    const onFallback = vi.fn();
    await expect(invokeWithTemperatureFallback(invoke, 'brain_write_prompt', { description: 'd' }, 0.4, onFallback, () => 42)).resolves.toEqual({
      prompt: 'p',
      negative: '',
    });
    expect(sent).toEqual([{ description: 'd', temperature: 0.4 }, { description: 'd' }]);
    expect(onFallback).toHaveBeenCalledWith({ command: 'brain_write_prompt', reason: 'legacy-temperature-schema', at: 42 });
  });

  it('never retries a call sent without a variation', async () => {
    const { invoke } = rejecting('PROMPT_SCHEMA_REJECTED');
    await expect(invokeWithTemperatureFallback(invoke, 'brain_write_prompt', { description: 'd', temperature: 0.2 }, undefined)).rejects.toBe(
      'PROMPT_SCHEMA_REJECTED',
    );
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0]![1]).toEqual({ description: 'd' });
  });

  it.each(['HTTP 422 temperature unknown', 'HTTP 500 unknown temperature', 'HTTP 422 unknown\ntemperature', '余额不足'])(
    'passes "%s" on unchanged',
    async (message) => {
      const { invoke } = rejecting(message);
      await expect(invokeWithTemperatureFallback(invoke, 'c', {}, 0.5, () => undefined)).rejects.toBe(message);
      expect(invoke).toHaveBeenCalledTimes(1);
    },
  );
});
