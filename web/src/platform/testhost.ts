import { createBridgePlatform, type HostSink, type Transport } from './bridge';
import type { HostPlatform } from './types';

/**
 * The loopback test host: `POST /invoke/<command>` with the key header,
 * answered by {"ok":true,"value":…} or {"ok":false,"error":"…"}; channel
 * messages of a call come back in "events" of its answer. Host events
 * (window, file drops) arrive as a server-sent event stream.
 */
export const KEY_HASH_PARAM = 'lumidra-key';
const KEY_STORAGE = 'lumidra.testhostKey';

interface InvokeAnswer {
  ok?: boolean;
  value?: unknown;
  error?: unknown;
  events?: unknown[];
}

/** Reads the key from "#lumidra-key=…" (then drops it from the address) or from this tab's storage. */
export function takeTestHostKey(win: Window): string | null {
  const hash = win.location.hash.replace(/^#/, '');
  const params = new URLSearchParams(hash);
  const fromHash = params.get(KEY_HASH_PARAM);
  if (fromHash) {
    try {
      win.sessionStorage.setItem(KEY_STORAGE, fromHash);
    } catch {
      // A tab without storage still works until it reloads.
    }
    params.delete(KEY_HASH_PARAM);
    const rest = params.toString();
    try {
      win.history.replaceState(null, '', `${win.location.pathname}${win.location.search}${rest ? `#${rest}` : ''}`);
    } catch {
      // Leaving the address as it is does no harm.
    }
    return fromHash;
  }
  try {
    return win.sessionStorage.getItem(KEY_STORAGE);
  } catch {
    return null;
  }
}

export function testHostTransport(win: Window, key: string, fetchImpl: typeof fetch = win.fetch.bind(win)): Transport {
  let sink: HostSink | null = null;
  const prepare = (command: string, body: string, ids: readonly number[]) => {
    const request: RequestInit = {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Lumidra-Key': key },
      // The same UTF-8 bytes as the text itself; chromium hands a blob to the
      // network side for a fraction of what a long text body costs the page.
      body: new Blob([body]),
    };
    return () => call(command, request, ids);
  };
  const call = async (command: string, request: RequestInit, ids: readonly number[]): Promise<unknown> => {
    const response = await fetchImpl(`/invoke/${encodeURIComponent(command)}`, request);
    let answer: InvokeAnswer;
    try {
      answer = (await response.json()) as InvokeAnswer;
    } catch {
      throw `测试宿主应答无效（HTTP ${response.status}）`;
    }
    if (Array.isArray(answer.events) && ids.length > 0 && sink) {
      const id = ids[0]!;
      answer.events.forEach((message, index) => sink?.channel(id, { index, message }));
      sink.channel(id, { index: answer.events.length, end: true });
    } else if (ids.length > 0 && sink) {
      for (const id of ids) sink.channel(id, { index: 0, end: true });
    }
    if (answer.ok) return answer.value ?? null;
    throw typeof answer.error === 'string' ? answer.error : `测试宿主应答无效（HTTP ${response.status}）`;
  };
  return {
    kind: 'testhost',
    prepare,
    send: (command, body, ids) => prepare(command, body, ids)(),
    connect(next) {
      sink = next;
      const Source = (win as Window & { EventSource?: typeof EventSource }).EventSource;
      if (typeof Source !== 'function') return;
      try {
        const source = new Source(`/events?key=${encodeURIComponent(key)}`);
        source.onmessage = (message: MessageEvent) => {
          try {
            const data = JSON.parse(String(message.data)) as { event?: string; payload?: unknown };
            if (typeof data.event === 'string') sink?.event(data.event, data.payload);
          } catch {
            // A malformed line is skipped.
          }
        };
        source.onerror = () => {
          // Browsers reconnect by themselves; a host without the stream just closes it.
          if (source.readyState === 2) source.close();
        };
      } catch {
        // The stream is optional.
      }
    },
  };
}

export function testHostAssetUrl(path: string, protocol = 'asset'): string {
  return `/${protocol}/${encodeURIComponent(path)}`;
}

export function createTestHostPlatform(win: Window, key: string): HostPlatform {
  // The test host serves media on its own origin, byte ranges included.
  return createBridgePlatform(testHostTransport(win, key), testHostAssetUrl, (path) => testHostAssetUrl(path));
}
