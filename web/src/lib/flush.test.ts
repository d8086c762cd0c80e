// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { deferred, flush as settle } from '../testing/fakeHost';
import { createEditorFlushRegistry } from './flush';

describe('editorFlushRegistry', () => {
  it('unregistering runs the flush once more, once; an unregistered flush is no longer run', async () => {
    const registry = createEditorFlushRegistry();
    const log: string[] = [];
    const unregister = registry.register(() => void log.push('a'));
    registry.register(() => void log.push('b'));
    unregister();
    unregister();
    expect(log).toEqual(['a']);
    await registry.flush();
    expect(log).toEqual(['a', 'b']);
  });

  it('waits for running flushes, runs the registered ones in turn, then waits for runs started meanwhile', async () => {
    const registry = createEditorFlushRegistry();
    const log: string[] = [];
    const leaving = deferred<void>();
    const first = deferred<void>();
    const late = deferred<void>();
    let unregisterLate: () => void = () => undefined;
    registry.register(async () => {
      log.push('first start');
      await first.promise;
      log.push('first end');
    });
    registry.register(() => {
      log.push('second');
      unregisterLate();
    });
    // An editor that went away: its last save is still running.
    registry.register(async () => {
      log.push('leaving start');
      await leaving.promise;
      log.push('leaving end');
    })();
    unregisterLate = registry.register(async () => {
      log.push('late');
      await late.promise;
      log.push('late end');
    });
    log.length = 0;

    let done = false;
    const flushing = registry.flush().then(() => void (done = true));
    await settle();
    expect(log).toEqual([]);
    leaving.resolve();
    await settle();
    expect(log).toEqual(['leaving end', 'first start']);
    first.resolve();
    await settle(10);
    // "late" was unregistered by "second" during the flush: that run is waited for.
    expect(log).toEqual(['leaving end', 'first start', 'first end', 'second', 'late']);
    expect(done).toBe(false);
    late.resolve();
    await flushing;
    expect(log.at(-1)).toBe('late end');
  });

  it.each([
    { name: 'a failed running flush that succeeds when run again', secondTry: 'ok', expected: null },
    { name: 'a failed running flush that fails again', secondTry: 'fail', expected: '第二次失败' },
  ])('$name', async ({ secondTry, expected }) => {
    const registry = createEditorFlushRegistry();
    let calls = 0;
    const gate = deferred<void>();
    const unregister = registry.register(async () => {
      calls += 1;
      if (calls === 1) {
        await gate.promise;
        throw new Error('第一次失败');
      }
      if (secondTry === 'fail') throw new Error('第二次失败');
    });
    unregister();
    const flushing = registry.flush();
    gate.resolve();
    if (expected === null) await expect(flushing).resolves.toBeUndefined();
    else await expect(flushing).rejects.toThrow(expected);
    expect(calls).toBe(2);
  });

  it('a failing editor does not stop the next one; the flush fails with the first error', async () => {
    const registry = createEditorFlushRegistry();
    const log: string[] = [];
    registry.register(() => {
      log.push('a');
      throw new Error('技能保存失败');
    });
    registry.register(() => {
      log.push('b');
      return Promise.reject(new Error('画布保存失败'));
    });
    registry.register(() => void log.push('c'));
    await expect(registry.flush()).rejects.toThrow('技能保存失败');
    expect(log).toEqual(['a', 'b', 'c']);
    // Registered editors run again on the next flush, each once.
    await expect(registry.flush()).rejects.toThrow('技能保存失败');
    expect(log).toEqual(['a', 'b', 'c', 'a', 'b', 'c']);
  });

  it('the failed last save of an editor that went away is run again by a later flush', async () => {
    const registry = createEditorFlushRegistry();
    let calls = 0;
    registry.register(() => {
      calls += 1;
      if (calls === 1) throw new Error('磁盘已满');
    })();
    await settle();
    expect(calls).toBe(1);
    await registry.flush();
    expect(calls).toBe(2);
    await registry.flush();
    expect(calls).toBe(2);
  });
});
