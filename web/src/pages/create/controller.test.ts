import { describe, expect, it } from 'vitest';
import { memoryPreferences, systemClock } from '../../lib/services';
import type { EagleBatch } from '../../app/workspace/store';
import { CreateController, type CreateServices } from './controller';

function controllerWith(consume: () => Promise<unknown>) {
  const notices: string[] = [];
  const batches: EagleBatch[] = [];
  const create = new CreateController({
    client: { consumeEagleInboxDetailed: consume } as unknown as CreateServices['client'],
    app: {} as CreateServices['app'],
    workspace: { handleEagleBatch: (batch: EagleBatch) => void batches.push(batch) } as unknown as CreateServices['workspace'],
    tracker: {} as CreateServices['tracker'],
    prefs: memoryPreferences(),
    clock: systemClock,
    notify: (kind, text) => void notices.push(`${kind}:${text}`),
  });
  return { create, notices, batches };
}

describe('the Eagle button', () => {
  const empty = 'info:Eagle 收件箱为空，请先在 Eagle 中选择图片并发送到 Lumidra。';
  it.each([
    ['nothing waiting', async () => null, [empty], 0],
    ['an empty batch', async () => ({ batchId: 'b1', assets: [], warnings: [] }), [empty], 0],
    ['a batch with an image', async () => ({ batchId: 'b1', assets: [{ id: 'r1', localPath: '/r1.png' }], warnings: [] }), [], 1],
    ['a batch with warnings only', async () => ({ batchId: 'b1', assets: [], warnings: ['坏图'] }), [], 1],
    ['a failed command', async () => Promise.reject(new Error('收件箱不可读')), ['error:Eagle 导入失败：收件箱不可读'], 0],
  ])('%s', async (_name, consume, notices, handled) => {
    const fx = controllerWith(consume);
    fx.create.set({ sendReferences: false });
    await fx.create.importFromEagle();
    expect(fx.notices).toEqual(notices);
    expect(fx.batches).toHaveLength(handled);
    expect(fx.create.getState().sendReferences).toBe(_name === 'a batch with an image');
    expect(fx.create.getState().importing).toBe(false);
  });

  it('a second press while an import runs is ignored', async () => {
    let calls = 0;
    let release: (v: unknown) => void = () => undefined;
    const fx = controllerWith(() => {
      calls += 1;
      return new Promise((resolve) => (release = resolve));
    });
    const first = fx.create.importFromEagle();
    await fx.create.importFromEagle();
    release(null);
    await first;
    expect(calls).toBe(1);
  });
});
