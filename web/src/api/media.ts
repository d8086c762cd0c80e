import type { Clock } from '../lib/services';

export interface ImageSize {
  width: number;
  height: number;
}

/** Loads an address into an image element; the natural size, or nothing after 1500 ms or a failure. */
export function readImageSize(
  address: string,
  makeImage: () => HTMLImageElement = () => new Image(),
  // Called as the window's own functions: as methods of another object they throw "Illegal invocation".
  clock: Pick<Clock, 'setTimeout' | 'clearTimeout'> = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
): Promise<ImageSize | undefined> {
  return new Promise((resolve) => {
    const image = makeImage();
    let done = false;
    const finish = (size: ImageSize | undefined) => {
      if (done) return;
      done = true;
      clock.clearTimeout(timer);
      image.onload = null;
      image.onerror = null;
      resolve(size);
    };
    const timer = clock.setTimeout(() => finish(undefined), 1500);
    image.onload = () => {
      const width = image.naturalWidth;
      const height = image.naturalHeight;
      finish(width > 0 && height > 0 ? { width, height } : undefined);
    };
    image.onerror = () => finish(undefined);
    image.src = address;
  });
}

export interface MeasurableItem {
  localPath?: string;
  thumbnail?: string;
  width?: number;
  height?: number;
}

export async function withMeasuredSize<T extends MeasurableItem>(
  item: T,
  toAssetUrl: (path: string) => string,
  measure: ((address: string) => Promise<ImageSize | undefined>) | null = typeof Image === 'function' ? (a) => readImageSize(a) : null,
): Promise<T> {
  if (!item || typeof item !== 'object') return item;
  if ((item.width ?? 0) > 0 && (item.height ?? 0) > 0) return item;
  if (!measure) return item;
  const address = item.localPath ? toAssetUrl(item.localPath) : item.thumbnail;
  if (!address) return item;
  const size = await measure(address);
  return size ? { ...item, width: size.width, height: size.height } : item;
}

const GATEWAY_RESULT_PATH = /^\/v1\/tasks\/[^/]+\/items\/\d+\/(image|video)([?#].*)?$/;

/** A gateway-relative result path cannot be loaded by the page: it becomes the empty text. */
export function sanitizeResultUrl(text: string | null | undefined): string {
  const trimmed = String(text ?? '').trim();
  return GATEWAY_RESULT_PATH.test(trimmed) ? '' : trimmed;
}
