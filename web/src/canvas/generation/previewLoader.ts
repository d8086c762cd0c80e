// The one queue that loads image previews for the canvas: at most four
// requests at a time, priority requests first, requests nobody waits for any
// more dropped before they start, and a cache of 600 previews that answers a
// repeat within 5 s without asking the shell.
//
//   const withdraw = loader.requestPreview(path, 512, onScreen, (preview) => show(preview));
//   withdraw();   // when the node leaves or wants another size

export interface Preview {
  path: string;
  [key: string]: unknown;
}

export type PreviewConsumer = (preview: Preview | null) => void;

export interface PreviewServices {
  /** `get_image_preview` with path, size and priority. */
  getImagePreview(args: { path: string; size: number; priority: boolean }): Promise<Preview>;
  now(): number;
}

export const PREVIEW_IN_FLIGHT = 4;
export const PREVIEW_CACHE_SIZE = 600;
export const PREVIEW_FRESH_MS = 5000;
export const PREVIEW_SIZES = [256, 512, 1024] as const;

interface Waiting {
  key: string;
  path: string;
  size: number;
  priority: boolean;
  consumers: Set<PreviewConsumer>;
}

export class PreviewLoader {
  private readonly cache = new Map<string, { preview: Preview; at: number }>();
  private readonly waiting = new Map<string, Waiting>();
  private queue: Waiting[] = [];
  private inFlight = 0;

  constructor(private readonly services: PreviewServices) {}

  get activeRequests(): number {
    return this.inFlight;
  }

  requestPreview(path: string, size: number, priority: boolean, consumer: PreviewConsumer): () => void {
    const key = `${path}|${size}`;
    const cached = this.cache.get(key);
    if (cached && this.services.now() - cached.at < PREVIEW_FRESH_MS) {
      consumer(cached.preview);
      return () => undefined;
    }
    let request = this.waiting.get(key);
    if (!request) {
      request = { key, path, size, priority, consumers: new Set() };
      this.waiting.set(key, request);
      if (priority) this.queue.unshift(request);
      else this.queue.push(request);
    } else if (priority && !request.priority && this.queue.includes(request)) {
      request.priority = true;
      this.queue = [request, ...this.queue.filter((r) => r !== request)];
    }
    const held = request;
    held.consumers.add(consumer);
    this.pump();
    return () => {
      held.consumers.delete(consumer);
    };
  }

  /** Forgets a preview that failed to display, so that the next request asks again. */
  dropCached(path: string, size: number): void {
    this.cache.delete(`${path}|${size}`);
  }

  private pump(): void {
    while (this.inFlight < PREVIEW_IN_FLIGHT && this.queue.length > 0) {
      const request = this.queue.shift()!;
      if (request.consumers.size === 0) {
        this.waiting.delete(request.key);
        continue;
      }
      this.inFlight += 1;
      void this.services
        .getImagePreview({ path: request.path, size: request.size, priority: request.priority })
        .then(
          (preview) => {
            this.store(request.key, preview);
            return preview;
          },
          () => null,
        )
        .then((preview) => {
          this.waiting.delete(request.key);
          this.inFlight -= 1;
          for (const consumer of request.consumers) consumer(preview);
          this.pump();
        });
    }
  }

  private store(key: string, preview: Preview): void {
    this.cache.delete(key);
    this.cache.set(key, { preview, at: this.services.now() });
    while (this.cache.size > PREVIEW_CACHE_SIZE) this.cache.delete(this.cache.keys().next().value!);
  }

  get cachedCount(): number {
    return this.cache.size;
  }
}

/** The preview size for a need: the size in use stays while the need lies within 0.4 to 1.15 of it. */
export function previewSizeFor(need: number, current: number | null): number {
  if (current !== null && need >= current * 0.4 && need <= current * 1.15) return current;
  return need <= 256 ? 256 : need <= 512 ? 512 : 1024;
}
