import { useEffect } from 'react';
import type { Clock, TimerId } from '../lib/services';
import { messageOf } from '../platform/errors';
import type { Dialogs, HostPlatform, WindowOps } from '../platform/types';

export const CLOSE_SAVE_LIMIT_MS = 5000;
export const CLOSE_CONFIRM_TEXT = '本机数据保存失败或超时，仍要关闭吗？未保存的技能、会话或画布修改可能丢失。';
export const CLOSE_CONFIRM_OPTIONS = {
  title: '关闭前保存未完成',
  kind: 'warning',
  okLabel: '仍然关闭',
  cancelLabel: '继续编辑',
} as const;

export interface CloseGuardServices {
  window: Pick<WindowOps, 'onCloseRequested' | 'destroy'>;
  dialogs: Pick<Dialogs, 'confirm'>;
  clock: Clock;
  /** The flush of the editor registry. */
  flushEditors(): Promise<void>;
  /** The root's full save (`flushAllBeforeExit`). */
  flushAll(): Promise<void>;
  /** A save failure, shown by the root as an error notice. */
  onSaveError(message: string): void;
}

/** Only a real window (or the test host standing in for it) sends close requests. */
export function closeGuardApplies(kind: HostPlatform['kind']): boolean {
  return kind === 'shell' || kind === 'testhost';
}

/**
 * Holds every close request of the window until everything is saved, then
 * destroys the window itself. Returns the function that removes the guard.
 */
export function installCloseGuard(services: CloseGuardServices): () => void {
  let handling = false;
  let released = false;
  let removed = false;
  let unlisten: (() => void) | null = null;

  // Both saves run even when the first fails: closing should lose as little as possible.
  const saveEverything = async (): Promise<void> => {
    let failure: { error: unknown } | null = null;
    try {
      await services.flushEditors();
    } catch (error) {
      failure = { error };
    }
    try {
      await services.flushAll();
    } catch (error) {
      failure ??= { error };
    }
    if (failure) throw failure.error;
  };

  const handle = async (): Promise<void> => {
    let timer: TimerId | null = null;
    const timedOut = new Promise<'timeout'>((resolve) => {
      timer = services.clock.setTimeout(() => resolve('timeout'), CLOSE_SAVE_LIMIT_MS);
    });
    // A failure is reported even when it comes after the time limit.
    const saved = saveEverything().then(
      () => 'saved' as const,
      (error: unknown) => {
        services.onSaveError(messageOf(error));
        return 'failed' as const;
      },
    );
    const outcome = await Promise.race([saved, timedOut]);
    if (timer !== null) services.clock.clearTimeout(timer);
    if (outcome !== 'saved') {
      const proceed = await services.dialogs.confirm(CLOSE_CONFIRM_TEXT, CLOSE_CONFIRM_OPTIONS).catch(() => false);
      if (!proceed) return;
    }
    released = true;
    // Should destroying fail, the next close request passes and the shell closes the window.
    await services.window.destroy().catch(() => undefined);
  };

  void services.window
    .onCloseRequested((event) => {
      if (released || removed) return;
      event.preventDefault();
      if (handling) return;
      handling = true;
      void handle().finally(() => {
        handling = false;
      });
    })
    .then((stop) => {
      if (removed) stop();
      else unlisten = stop;
    })
    .catch(() => undefined);

  return () => {
    removed = true;
    unlisten?.();
    unlisten = null;
  };
}

/** Installs the guard for the life of the component when `services` is given. */
export function useCloseGuard(services: CloseGuardServices | null): void {
  useEffect(() => (services ? installCloseGuard(services) : undefined), [services]);
}
