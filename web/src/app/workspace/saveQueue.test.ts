// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { deferred } from '../../testing/fakeHost';
import { WorkspaceSaveQueue } from './saveQueue';

describe('WorkspaceSaveQueue', () => {
  it('a save asked for while one starts waits for it, then saves the newer document', async () => {
    const queue = new WorkspaceSaveQueue();
    const gate = deferred();
    const sent: unknown[] = [];
    let inner: Promise<void> | null = null;
    queue.setSave(async (document) => {
      sent.push(document.n);
      if (document.n === 1) {
        queue.sync({ n: 2 });
        inner = queue.forcePersist();
      }
      await gate.promise;
    });
    queue.sync({ n: 1 });
    const outer = queue.forcePersist();
    expect(sent).toEqual([1]);
    gate.resolve(null);
    await outer;
    await inner;
    expect(sent).toEqual([1, 2]);
  });
});
