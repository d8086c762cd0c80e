import { ChannelRegistry } from '../platform/channel';
import type { HostPlatform } from '../platform/types';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

/** A scripted host for unit tests: answers from a table, records every call. */
export function createFakeHost(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const channels = new ChannelRegistry();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const table = { ...handlers };
  const platform: HostPlatform = {
    kind: 'none',
    invoke: async (command, args) => {
      const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ command, args: sent });
      const handler = table[command];
      if (!handler) throw `命令不存在：${command}`;
      try {
        return await handler(sent);
      } catch (error) {
        throw error instanceof Error ? error.message : error;
      }
    },
    createChannel: () => channels.create(),
    listen: async (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    onFileDrop: async () => () => undefined,
    toAssetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    toMediaUrl: (path) => `http://127.0.0.1:1/fake-token/${encodeURIComponent(path)}`,
    window: {
      minimize: async () => void calls.push({ command: 'plugin:window|minimize', args: {} }),
      toggleMaximize: async () => void calls.push({ command: 'plugin:window|toggle_maximize', args: {} }),
      isMaximized: async () => false,
      close: async () => void calls.push({ command: 'plugin:window|close', args: {} }),
      destroy: async () => undefined,
      show: async () => void calls.push({ command: 'plugin:window|show', args: {} }),
      onResized: async () => () => undefined,
      onCloseRequested: async () => () => undefined,
    },
    dialogs: {
      open: async () => null,
      save: async () => null,
      message: async () => undefined,
      confirm: async () => false,
    },
  };
  return {
    platform,
    calls,
    channels,
    set(command: string, handler: Handler) {
      table[command] = handler;
    },
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    names: () => calls.map((c) => c.command),
  };
}

/** A promise with its settle functions, for ordering tests. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
