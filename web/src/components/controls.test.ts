// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { createDropRouter, type DropEnvironment } from './dropRouter';
import { clampPanelRect, defaultPanelRect, expandedPanelRect, readPanelRect } from './floatingPanel';
import { actionMenuPosition, placePopup } from './placement';
import { parsePromptLength } from './promptLength';
import { defaultImageSize, enabledModels, imagePrice, videoPrice, type CatalogModel } from './catalog';
import type { FileDropEvent } from '../platform/types';

describe('floating panel geometry', () => {
  it('defaults to 380 × 600, 16 px from the right and bottom', () => {
    expect(defaultPanelRect(1280, 820)).toEqual({ x: 884, y: 204, width: 380, height: 600 });
    expect(defaultPanelRect(20, 50)).toEqual({ x: 4, y: 34, width: 0, height: 0 });
  });
  it('a stored 2000 × 2000 panel shows at 1248 × 732 in a 1280 × 820 window', () => {
    expect(readPanelRect(JSON.stringify({ x: 500, y: 500, width: 2000, height: 2000 }), 1280, 820)).toEqual({ x: 16, y: 72, width: 1248, height: 732 });
  });
  it.each(['not json', '{"x":1,"y":2,"width":3}', '{"x":1,"y":2,"width":0,"height":500}', 'null', '{"x":"1","y":2,"width":400,"height":500}'])(
    'stored %s gives the default',
    (stored) => {
      expect(readPanelRect(stored, 1280, 820)).toEqual(defaultPanelRect(1280, 820));
    },
  );
  it('clamps small sizes up and positions into the window', () => {
    expect(clampPanelRect({ x: -50, y: 5000, width: 10, height: 10 }, 1280, 820)).toEqual({ x: 16, y: 384, width: 320, height: 420 });
  });
  it('expands to at most 720 wide, 72 from the top', () => {
    expect(expandedPanelRect(1280, 820)).toEqual({ x: 544, y: 72, width: 720, height: 732 });
  });
});

describe('placePopup', () => {
  const viewport = { width: 1000, height: 800 };
  it('opens below with its own height when there is room', () => {
    expect(placePopup({ left: 100, top: 100, width: 200, height: 44 }, { width: 200, height: 260 }, viewport)).toEqual({ left: 100, top: 148, width: 200, height: 260 });
  });
  it('opens above when the space below is short and above is larger', () => {
    const r = placePopup({ left: 100, top: 700, width: 200, height: 44 }, { width: 200, height: 260 }, viewport);
    expect(r.top + r.height).toBe(696);
    expect(r.height).toBe(260);
  });
  it('keeps at least 48 px below in the below-only direction and stays in the viewport', () => {
    const r = placePopup({ left: 950, top: 760, width: 200, height: 30 }, { width: 300, height: 260 }, viewport, 'below');
    expect(r.height).toBe(48);
    expect(r.left).toBe(692);
    expect(r.top).toBe(744);
  });
  it('limits the width to the viewport less 16', () => {
    expect(placePopup({ left: 0, top: 0, width: 10, height: 10 }, { width: 5000, height: 10 }, viewport).width).toBe(984);
  });
});

describe('actionMenuPosition', () => {
  it.each([
    [{ x: 990, y: 790 }, { left: 768, top: 752, maxHeight: 40 }],
    [{ x: 2, y: 10 }, { left: 8, top: 10, maxHeight: 782 }],
  ])('%j', (point, expected) => {
    expect(actionMenuPosition(point, { width: 1000, height: 800 })).toEqual(expected);
  });
});

describe('parsePromptLength', () => {
  it.each([
    ['250', 300],
    ['1200', 1000],
    [' 40 ', 100],
    ['549', 500],
    ['abc', null],
    ['', null],
  ])('%j → %j', (text, value) => {
    expect(parsePromptLength(text)).toBe(value);
  });
});

describe('catalogue lookups', () => {
  const models: CatalogModel[] = [
    { id: 'gpt-image-2.5-sunburst', status: 'enabled', imageSizes: ['1K', 'max'], prices: [{ quality: 'MAX', credits: 40 }, { quality: '1k', credits: 0 }] },
    { id: 'plain', status: 'enabled', imageSizes: [], prices: [{ quality: 'default', credits: 12 }] },
    { id: 'off', status: 'disabled' },
    {
      id: 'vid',
      status: 'enabled',
      mediaType: 'video',
      capabilities: { supportsVideoReferences: true, generationModes: ['t2v'] },
      prices: [{ quality: 'vref1|t2v:720p:5', credits: 30 }, { quality: 'vref0|t2v:720p:5', credits: -1 }],
    },
  ];
  it('lists enabled models of a media type', () => {
    expect(enabledModels({ models }).map((m) => m.id)).toEqual(['gpt-image-2.5-sunburst', 'plain']);
    expect(enabledModels({ models }, 'video').map((m) => m.id)).toEqual(['vid']);
    expect(enabledModels(null)).toEqual([]);
  });
  it('default image sizes', () => {
    expect(defaultImageSize(models[0])).toBe('max');
    expect(defaultImageSize({ id: 'x', imageSizes: ['1K', '2K'] })).toBe('2K');
    expect(defaultImageSize({ id: 'x', imageSizes: ['4K'] })).toBe('4K');
    expect(defaultImageSize({ id: 'x' })).toBe('default');
  });
  it('image prices by lower-cased quality; 0 counts as no price', () => {
    expect(imagePrice(models[0], 'max')).toBe(40);
    expect(imagePrice(models[0], '1K')).toBe(0);
    expect(imagePrice(models[1], '2K')).toBe(12);
  });
  it('video prices by the exact key, positive only', () => {
    const request = { resolution: '720p', durationSeconds: 5, generationMode: 't2v' };
    expect(videoPrice(models[3], { ...request, hasVideoReference: true })).toBe(30);
    expect(videoPrice(models[3], { ...request, hasVideoReference: false })).toBe(0);
  });
});

describe('drop router', () => {
  const element = (rect: { left: number; top: number; right: number; bottom: number }) =>
    ({ getBoundingClientRect: () => ({ ...rect, width: rect.right - rect.left, height: rect.bottom - rect.top }) }) as unknown as Element;

  function env(overrides: Partial<DropEnvironment> = {}) {
    let handler: ((e: FileDropEvent) => void) | null = null;
    const environment: DropEnvironment = {
      subscribe: vi.fn(async (h) => {
        handler = h;
        return () => undefined;
      }),
      devicePixelRatio: () => 2,
      visualViewport: () => ({ scale: 1, offsetLeft: 0, offsetTop: 0 }),
      isVisible: () => true,
      ...overrides,
    };
    return { environment, fire: (e: FileDropEvent) => handler?.(e) };
  }

  it('a drop over a hosted target reaches only it; elsewhere the targets without a host', async () => {
    const { environment, fire } = env();
    const router = createDropRouter(environment);
    const hosted = vi.fn();
    const loose = vi.fn();
    await router.register({ run: hosted, host: () => element({ left: 0, top: 0, right: 100, bottom: 100 }) });
    await router.register({ run: loose });
    expect(environment.subscribe).toHaveBeenCalledTimes(1);
    fire({ type: 'drop', paths: ['/a.png'], position: { x: 100, y: 100 } });
    expect(hosted).toHaveBeenCalledWith({ type: 'drop', paths: ['/a.png'], position: { x: 100, y: 100 } });
    expect(loose).not.toHaveBeenCalled();
    fire({ type: 'drop', paths: ['/b.png'], position: { x: 400, y: 400 } });
    expect(loose).toHaveBeenCalledTimes(1);
    expect(hosted).toHaveBeenCalledTimes(1);
  });

  it('moving off a target sends it a leave; a leave goes to the previous receivers', async () => {
    const { environment, fire } = env({ devicePixelRatio: () => 1 });
    const router = createDropRouter(environment);
    const a = vi.fn();
    const b = vi.fn();
    await router.register({ run: a, host: () => element({ left: 0, top: 0, right: 50, bottom: 50 }) });
    await router.register({ run: b, host: () => element({ left: 100, top: 0, right: 150, bottom: 50 }) });
    fire({ type: 'enter', paths: ['/x'], position: { x: 10, y: 10 } });
    fire({ type: 'over', position: { x: 120, y: 10 } });
    expect(a.mock.calls.map((c) => c[0].type)).toEqual(['enter', 'leave']);
    fire({ type: 'leave' });
    expect(b.mock.calls.map((c) => c[0].type)).toEqual(['over', 'leave']);
  });

  it('targets on a hidden page are not candidates', async () => {
    const hiddenPage = element({ left: 0, top: 0, right: 0, bottom: 0 });
    const { environment, fire } = env({ isVisible: (el) => el !== hiddenPage });
    const router = createDropRouter(environment);
    const hidden = vi.fn();
    await router.register({ run: hidden, pageHost: () => hiddenPage });
    fire({ type: 'drop', paths: [], position: { x: 0, y: 0 } });
    expect(hidden).not.toHaveBeenCalled();
  });

  it('a failed subscription fails the registration and the next one tries again', async () => {
    let attempts = 0;
    const { environment } = env({
      subscribe: async () => {
        attempts += 1;
        if (attempts === 1) throw new Error('no events');
        return () => undefined;
      },
    });
    const router = createDropRouter(environment);
    await expect(router.register({ run: () => undefined })).rejects.toThrow('no events');
    expect(router.size).toBe(0);
    const stop = await router.register({ run: () => undefined });
    expect(router.size).toBe(1);
    stop();
    expect(router.size).toBe(0);
  });
});
