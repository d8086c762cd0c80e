// Services the logic receives instead of reaching for globals, so that unit
// tests drive time and randomness.

export type TimerId = ReturnType<typeof setTimeout>;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

export interface UuidSource {
  /** A version-4 UUID; throws "浏览器未提供 UUID v4。" when the page has no secure generator. */
  v4(): string;
}

export const browserUuid: UuidSource = {
  v4: () => {
    const c = globalThis.crypto as Crypto | undefined;
    if (!c || typeof c.randomUUID !== 'function') throw new Error('浏览器未提供 UUID v4。');
    return c.randomUUID();
  },
};

/** Lower-case hex SHA-256 of the UTF-8 bytes of a text. */
export type Sha256Hex = (text: string) => Promise<string>;

export const webCryptoSha256: Sha256Hex = async (text) => {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
};

/** Small preferences in the page's local storage; failures are ignored. */
export interface Preferences {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function storagePreferences(storage: () => Storage | undefined): Preferences {
  return {
    get: (key) => {
      try {
        return storage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set: (key, value) => {
      try {
        storage()?.setItem(key, value);
      } catch {
        // ignored
      }
    },
    remove: (key) => {
      try {
        storage()?.removeItem(key);
      } catch {
        // ignored
      }
    },
  };
}

export function memoryPreferences(initial: Record<string, string> = {}): Preferences & { dump(): Record<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
    dump: () => Object.fromEntries(data),
  };
}
