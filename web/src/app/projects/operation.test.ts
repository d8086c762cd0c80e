import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CANCELLED_TEXT, EXPORT_LIMIT_MS, ProjectOperations, TIMEOUT_TEXT } from './operation';

describe('project operations', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('one at a time, and none while a project is busy', () => {
    let busy: string | null = null;
    const ops = new ProjectOperations(undefined, undefined, () => busy);
    const first = ops.start('p1', '正在打开项目')!;
    expect(ops.start('p2', '正在打开项目')).toBeNull();
    first.end();
    busy = 'create';
    expect(ops.start('p2', '正在打开项目')).toBeNull();
  });

  it.each([
    { name: 'the limit', limit: 30000, stop: () => vi.advanceTimersByTime(30000), text: TIMEOUT_TEXT, stillCurrent: true },
    { name: 'the export limit', limit: EXPORT_LIMIT_MS, stop: () => vi.advanceTimersByTime(EXPORT_LIMIT_MS), text: TIMEOUT_TEXT, stillCurrent: true },
    { name: '"取消等待"', limit: 30000, stop: (ops: ProjectOperations) => ops.cancel(), text: CANCELLED_TEXT, stillCurrent: false },
  ])('$name stops the wait while the step itself goes on', async ({ limit, stop, text, stillCurrent }) => {
    const ops = new ProjectOperations();
    const op = ops.start('p1', '正在保存并导出项目', limit)!;
    let finished = false;
    const wait = op.step(() => new Promise<void>((resolve) => setTimeout(() => ((finished = true), resolve()), 10 * 60000)));
    vi.advanceTimersByTime(limit - 1);
    stop(ops);
    await expect(wait).rejects.toThrow(text);
    expect(ops.current === op).toBe(stillCurrent);
    let started = false;
    await expect(op.step(async () => void (started = true))).rejects.toThrow(text);
    expect(started).toBe(false);
    vi.advanceTimersByTime(10 * 60000);
    expect(finished).toBe(true);
  });
});
