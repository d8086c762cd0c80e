import { createBridgePlatform, type HostSink, type Transport } from './bridge';
import type { HostPlatform } from './types';

/**
 * Inside the GTK window the shell injects, before any page script runs,
 * `window.__lumidraBridge` (it holds the invoke key in its own closure) and
 * calls back into `window.__lumidraHost` for channel messages and events.
 */
export interface InjectedBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The same call with the arguments already written as JSON text (an object's). */
  invokeJson?(command: string, text: string): Promise<unknown>;
  /** "http://127.0.0.1:PORT/TOKEN/": the loopback media endpoint; empty or absent when it is not running. */
  readonly mediaBase?: string;
}

export interface HostCallbacks {
  channel(id: number, index: number, message: unknown): void;
  channelEnd(id: number, index: number): void;
  event(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __lumidraBridge?: InjectedBridge;
    __lumidraHost?: HostCallbacks;
  }
}

function parseMaybe(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

export function shellTransport(win: Window, bridge: InjectedBridge): Transport {
  return {
    kind: 'shell',
    send: (command, body) => (bridge.invokeJson ? bridge.invokeJson(command, body) : bridge.invoke(command, JSON.parse(body) as Record<string, unknown>)),
    connect(sink: HostSink) {
      win.__lumidraHost = {
        channel: (id, index, message) => sink.channel(id, { index, message: parseMaybe(message) }),
        channelEnd: (id, index) => sink.channel(id, { index, end: true }),
        event: (name, payload) => sink.event(name, parseMaybe(payload)),
      };
    },
  };
}

/** asset://localhost/<percent-encoded absolute path> */
export function assetUrl(path: string, protocol = 'asset'): string {
  return `${protocol}://localhost/${encodeURIComponent(path)}`;
}

/**
 * The media endpoint's base followed by the percent-encoded absolute path,
 * one path segment that the endpoint decodes. Without an endpoint the asset
 * address is the best there is (images load; videos do not).
 */
export function mediaUrl(base: string | undefined, path: string): string {
  return typeof base === 'string' && /^http:\/\/127\.0\.0\.1:\d+\/[^/]+\/$/.test(base)
    ? `${base}${encodeURIComponent(path)}`
    : assetUrl(path);
}

export function createShellPlatform(win: Window, bridge: InjectedBridge): HostPlatform {
  return createBridgePlatform(shellTransport(win, bridge), assetUrl, (path) => mediaUrl(bridge.mediaBase, path));
}
