import { CHANNEL_PREFIX, ChannelRegistry, OrderedChannel } from './channel';
import { messageOf } from './errors';
import type {
  Dialogs,
  FileDropEvent,
  HostChannel,
  HostPlatform,
  MessageDialogOptions,
  OpenDialogOptions,
  SaveDialogOptions,
  WindowOps,
} from './types';

/** What a concrete host gives: sending one call, and a stream of host events. */
export interface Transport {
  readonly kind: HostPlatform['kind'];
  /**
   * Sends the call's arguments as their JSON text, with the ids of the channels
   * among them. Resolves with the reply value; rejects with anything (normalised
   * to the message text).
   */
  send(command: string, body: string, channels: readonly number[]): Promise<unknown>;
  /** The same, with the message made ready now and sent when the returned function is called. */
  prepare?(command: string, body: string, channels: readonly number[]): () => Promise<unknown>;
  /** Channel messages and named events arrive through `sink`. */
  connect(sink: HostSink): void;
}

export interface HostSink {
  channel(id: number, packet: { index?: number; message?: unknown; end?: boolean }): void;
  event(name: string, payload: unknown): void;
}

// Host event names the shell and the test host emit.
export const HOST_EVENTS = {
  resized: 'lumidra://resized',
  closeRequested: 'lumidra://close-requested',
  fileDrop: 'lumidra://file-drop',
} as const;

/**
 * The arguments' JSON text, written once: channels travel as their
 * "__CHANNEL__:n" text, and undefined keys are left out, so optional
 * arguments arrive absent rather than null.
 */
function serialiseArgs(args: Record<string, unknown> | undefined): { body: string; channels: number[] } {
  const channels: number[] = [];
  for (const [key, value] of Object.entries(args ?? {})) {
    const sent: unknown = isObjectWithToJson(value) ? value.toJSON(key) : value;
    if (typeof sent === 'string' && sent.startsWith(CHANNEL_PREFIX)) {
      const id = Number(sent.slice(CHANNEL_PREFIX.length));
      if (Number.isInteger(id)) channels.push(id);
    }
  }
  return { body: JSON.stringify(args ?? {}), channels };
}

function isObjectWithToJson(value: unknown): value is { toJSON(key: string): unknown } {
  return value !== null && typeof value === 'object' && typeof (value as { toJSON?: unknown }).toJSON === 'function';
}

export function createBridgePlatform(
  transport: Transport,
  assetUrl: (path: string, protocol: string) => string,
  mediaUrl: (path: string) => string,
): HostPlatform {
  const channels = new ChannelRegistry();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  transport.connect({
    channel: (id, packet) => channels.deliver(id, packet),
    event: (name, payload) => {
      const handlers = [...(listeners.get(name) ?? [])];
      if (name === HOST_EVENTS.closeRequested && handlers.length === 0) {
        // Nobody on the page holds the window: let it close rather than ignore the click.
        void answerClose(payload, false);
        return;
      }
      for (const handler of handlers) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const prepare = (command: string, args: Record<string, unknown>): (() => Promise<unknown>) => {
    let send: () => Promise<unknown>;
    try {
      const { body, channels } = serialiseArgs(args);
      send = transport.prepare ? transport.prepare(command, body, channels) : () => transport.send(command, body, channels);
    } catch (error) {
      send = () => Promise.reject(error);
    }
    return async () => {
      try {
        return await send();
      } catch (error) {
        throw messageOf(error);
      }
    };
  };

  const invoke = (command: string, args: Record<string, unknown>): Promise<unknown> => prepare(command, args)();

  const listen = async (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    return () => {
      set?.delete(handler);
    };
  };

  const op = (name: string, args: Record<string, unknown> = {}) => invoke(`plugin:${name}`, args);

  // Close answers the host has not confirmed yet. A host may take calls in
  // parallel (the test host does): a destroy that overtook the answer would
  // leave the close request unanswered, so destroying waits for them. A close
  // handler therefore must not wait for its own destroy.
  const answersInFlight = new Set<Promise<unknown>>();
  const trackAnswer = (answer: Promise<unknown>) => {
    answersInFlight.add(answer);
    void answer.finally(() => answersInFlight.delete(answer));
  };

  // The host waits for this answer before it lets the window go.
  const answerClose = (payload: unknown, prevent: boolean) => {
    const id = payload && typeof payload === 'object' ? (payload as { id?: unknown }).id : undefined;
    return op('window|close_requested_answer', { id: id ?? null, prevent }).catch(() => undefined);
  };

  const windowOps: WindowOps = {
    minimize: async () => void (await op('window|minimize')),
    toggleMaximize: async () => void (await op('window|toggle_maximize')),
    isMaximized: async () => (await op('window|is_maximized')) === true,
    close: async () => void (await op('window|close')),
    destroy: async () => {
      await Promise.all([...answersInFlight]);
      await op('window|destroy');
    },
    show: async () => void (await op('window|show')),
    onResized: (handler) => listen(HOST_EVENTS.resized, () => handler()),
    onCloseRequested: (handler) =>
      listen(HOST_EVENTS.closeRequested, (payload) => {
        let prevented = false;
        // A handler that throws still gets its answer sent.
        trackAnswer(
          new Promise<void>((resolve) => resolve(handler({ preventDefault: () => (prevented = true) })))
            .catch((error: unknown) => console.error(error))
            .finally(() => answerClose(payload, prevented)),
        );
      }),
  };

  const dialogs: Dialogs = {
    open: async (options: OpenDialogOptions) => {
      const reply = await op('dialog|open', { options });
      if (reply === null || reply === undefined) return null;
      if (typeof reply === 'string') return [reply];
      return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === 'string') : null;
    },
    save: async (options: SaveDialogOptions) => {
      const reply = await op('dialog|save', { options });
      return typeof reply === 'string' ? reply : null;
    },
    message: async (text: string, options?: MessageDialogOptions) => {
      await op('dialog|message', { message: text, ...(options ?? {}), buttons: 'Ok' });
    },
    confirm: async (text: string, options?: MessageDialogOptions) => {
      const reply = await op('dialog|message', {
        message: text,
        ...(options ?? {}),
        buttons: 'OkCancel',
      });
      return reply === true || reply === 'Ok' || reply === 'OK';
    },
  };

  return {
    kind: transport.kind,
    invoke,
    prepare,
    createChannel: (): HostChannel => channels.create(),
    listen,
    onFileDrop: (handler: (event: FileDropEvent) => void) =>
      listen(HOST_EVENTS.fileDrop, (payload) => {
        if (payload && typeof payload === 'object' && 'type' in payload) handler(payload as FileDropEvent);
      }),
    toAssetUrl: (path: string, protocol = 'asset') => assetUrl(path, protocol),
    toMediaUrl: (path: string) => mediaUrl(path),
    window: windowOps,
    dialogs,
  };
}

export { OrderedChannel };
