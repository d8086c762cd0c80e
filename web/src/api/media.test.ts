// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readImageSize, sanitizeResultUrl } from './media';

describe('sanitizeResultUrl', () => {
  it.each([
    ['/v1/tasks/abc/items/0/image', ''],
    ['  /v1/tasks/t-1/items/12/video?x=1  ', ''],
    ['/v1/tasks/t/items/3/image#frag', ''],
    ['/v1/tasks/t/items/3/thumbnail', '/v1/tasks/t/items/3/thumbnail'],
    ['  /v1/tasks/a/b/items/1/image ', '/v1/tasks/a/b/items/1/image'],
    ['/v1/tasks/t/items/x/image', '/v1/tasks/t/items/x/image'],
    [' https://cdn.example.test/a.png ', 'https://cdn.example.test/a.png'],
  ])('%j → %j', (input, expected) => {
    expect(sanitizeResultUrl(input)).toBe(expected);
  });
  it('treats a missing text as empty', () => {
    expect(sanitizeResultUrl(undefined)).toBe('');
    expect(sanitizeResultUrl(null)).toBe('');
  });
});

describe('readImageSize', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const fakeImage = () => {
    const image = { onload: null as null | (() => void), onerror: null as null | (() => void), naturalWidth: 0, naturalHeight: 0, src: '' };
    return image;
  };

  it('resolves with the natural size', async () => {
    const image = fakeImage();
    const result = readImageSize('a', () => image as unknown as HTMLImageElement);
    image.naturalWidth = 640;
    image.naturalHeight = 480;
    image.onload?.();
    await expect(result).resolves.toEqual({ width: 640, height: 480 });
    expect(image.onload).toBeNull();
  });

  it('resolves with nothing for an empty image, an error, or after 1500 ms', async () => {
    const empty = fakeImage();
    const a = readImageSize('a', () => empty as unknown as HTMLImageElement);
    empty.onload?.();
    const broken = fakeImage();
    const b = readImageSize('b', () => broken as unknown as HTMLImageElement);
    broken.onerror?.();
    const slow = fakeImage();
    const c = readImageSize('c', () => slow as unknown as HTMLImageElement);
    vi.advanceTimersByTime(1499);
    let settled = false;
    void c.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    vi.advanceTimersByTime(1);
    await expect(Promise.all([a, b, c])).resolves.toEqual([undefined, undefined, undefined]);
  });
});
