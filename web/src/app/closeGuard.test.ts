// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from '../lib/services';
import { createBridgePlatform, type HostSink } from '../platform/bridge';
import { assetUrl } from '../platform/shell';
import { deferred, flush } from '../testing/fakeHost';
import { CLOSE_CONFIRM_TEXT, installCloseGuard } from './closeGuard';

// The real bridge over a scripted shell: close requests come in as host
// events, answers, dialogs and window operations go out as built-in calls.
function shell(dialogAnswers: unknown[] = []) {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  let sink: HostSink | null = null;
  const platform = createBridgePlatform(
    {
      kind: 'shell',
      send: async (command, body) => {
        sent.push({ command, args: JSON.parse(body) as Record<string, unknown> });
        return command === 'plugin:dialog|message' ? (dialogAnswers.shift() ?? false) : null;
      },
      connect: (next) => void (sink = next),
    },
    assetUrl,
    (path) => assetUrl(path),
  );
  return {
    platform,
    request: (id: number) => sink!.event('lumidra://close-requested', { id }),
    answers: () => sent.filter((c) => c.command === 'plugin:window|close_requested_answer').map((c) => c.args),
    dialogs: () => sent.filter((c) => c.command === 'plugin:dialog|message').map((c) => c.args),
    destroys: () => sent.filter((c) => c.command === 'plugin:window|destroy').length,
  };
}

function guard(host: ReturnType<typeof shell>, saves: { editors?: () => Promise<void>; all?: () => Promise<void> } = {}) {
  const log: string[] = [];
  const errors: string[] = [];
  const remove = installCloseGuard({
    window: host.platform.window,
    dialogs: host.platform.dialogs,
    clock: systemClock,
    flushEditors: async () => {
      log.push('editors');
      await saves.editors?.();
    },
    flushAll: async () => {
      log.push('all');
      await saves.all?.();
    },
    onSaveError: (message) => void errors.push(message),
  });
  return { log, errors, remove };
}

describe('close guard', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a host that answers calls out of order still has the answer before the destroy', async () => {
    // The test host takes calls in parallel: the answer may come back after a save that was quicker.
    const answer = deferred<null>();
    const sent: string[] = [];
    let sink: HostSink | null = null;
    const platform = createBridgePlatform(
      {
        kind: 'testhost',
        send: async (command) => {
          sent.push(command);
          if (command === 'plugin:window|close_requested_answer') {
            await answer.promise;
            sent.push('answered');
          }
          return null;
        },
        connect: (next) => void (sink = next),
      },
      assetUrl,
      (path) => assetUrl(path),
    );
    installCloseGuard({
      window: platform.window,
      dialogs: platform.dialogs,
      clock: systemClock,
      flushEditors: async () => undefined,
      flushAll: async () => undefined,
      onSaveError: () => undefined,
    });
    await flush();
    sink!.event('lumidra://close-requested', { id: 1 });
    await flush(20);
    expect(sent).toEqual(['plugin:window|close_requested_answer']);
    answer.resolve(null);
    await flush(10);
    expect(sent).toEqual(['plugin:window|close_requested_answer', 'answered', 'plugin:window|destroy']);
  });

  it('holds the request, saves editors then everything, destroys the window; later requests pass', async () => {
    const host = shell();
    const save = deferred<void>();
    const { log, errors } = guard(host, { all: () => save.promise });
    await flush();
    host.request(1);
    await flush();
    expect(host.answers()).toEqual([{ id: 1, prevent: true }]);
    expect(log).toEqual(['editors', 'all']);
    expect(host.destroys()).toBe(0);
    save.resolve();
    await flush(10);
    expect(host.destroys()).toBe(1);
    expect(host.dialogs()).toEqual([]);
    expect(errors).toEqual([]);
    host.request(2);
    await flush();
    expect(host.answers()).toEqual([
      { id: 1, prevent: true },
      { id: 2, prevent: false },
    ]);
    expect(log).toEqual(['editors', 'all']);
  });

  it.each([
    { answer: true, destroys: 1 },
    { answer: false, destroys: 0 },
  ])('a failed save is notified and asks first; "仍然关闭" = $answer', async ({ answer, destroys }) => {
    const host = shell([answer]);
    const { errors, log } = guard(host, { all: () => Promise.reject(new Error('工作区尚未就绪')) });
    await flush();
    host.request(1);
    await flush(20);
    expect(errors).toEqual(['工作区尚未就绪']);
    expect(host.dialogs()).toEqual([
      {
        message: CLOSE_CONFIRM_TEXT,
        title: '关闭前保存未完成',
        kind: 'warning',
        okLabel: '仍然关闭',
        cancelLabel: '继续编辑',
        buttons: 'OkCancel',
      },
    ]);
    expect(host.destroys()).toBe(destroys);
    // Kept open: the next request is held and saved again.
    host.request(2);
    await flush(20);
    expect(host.answers().at(-1)).toEqual({ id: 2, prevent: answer ? false : true });
    expect(log.filter((s) => s === 'all')).toHaveLength(answer ? 1 : 2);
  });

  it('a failed editor flush still runs the full save and reports the first failure', async () => {
    const host = shell([false]);
    const { errors, log } = guard(host, {
      editors: () => Promise.reject(new Error('技能保存失败')),
      all: () => Promise.reject(new Error('工作区保存仍待重试')),
    });
    await flush();
    host.request(1);
    await flush(20);
    expect(log).toEqual(['editors', 'all']);
    expect(errors).toEqual(['技能保存失败']);
    expect(host.dialogs()).toHaveLength(1);
  });

  it('asks when the saves take longer than 5000 ms; a failure after that is still notified', async () => {
    const host = shell([true]);
    const slow = deferred<void>();
    const { errors } = guard(host, { all: () => slow.promise });
    await flush();
    host.request(1);
    await flush();
    await vi.advanceTimersByTimeAsync(4999);
    expect(host.dialogs()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush(10);
    expect(host.dialogs()).toHaveLength(1);
    expect(host.destroys()).toBe(1);
    expect(errors).toEqual([]);
    slow.reject(new Error('工作区保存仍待重试'));
    await flush(10);
    expect(errors).toEqual(['工作区保存仍待重试']);
    expect(host.dialogs()).toHaveLength(1);
  });

  it('a request while one is handled is held and ignored', async () => {
    const host = shell([false]);
    const save = deferred<void>();
    const { log } = guard(host, { all: () => save.promise });
    await flush();
    host.request(1);
    await flush();
    host.request(2);
    await flush();
    expect(host.answers()).toEqual([
      { id: 1, prevent: true },
      { id: 2, prevent: true },
    ]);
    expect(log).toEqual(['editors', 'all']);
    save.resolve();
    await flush(10);
    expect(host.destroys()).toBe(1);
  });

  it('also while the confirmation is open', async () => {
    const host = shell();
    const confirm = deferred<boolean>();
    const { log } = guard(host, { all: () => Promise.reject(new Error('x')) });
    host.platform.dialogs.confirm = () => confirm.promise;
    await flush();
    host.request(1);
    await flush(10);
    host.request(2);
    await flush();
    expect(host.answers().at(-1)).toEqual({ id: 2, prevent: true });
    expect(log).toEqual(['editors', 'all']);
    confirm.resolve(true);
    await flush(10);
    expect(host.destroys()).toBe(1);
  });

  it('without a guard, or after it is removed, the window is let go', async () => {
    const host = shell();
    host.request(1);
    await flush();
    const { remove } = guard(host);
    await flush();
    remove();
    host.request(2);
    await flush();
    expect(host.answers()).toEqual([
      { id: 1, prevent: false },
      { id: 2, prevent: false },
    ]);
  });
});
