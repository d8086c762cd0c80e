// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  actualScale,
  constrain,
  doubleClickScale,
  fitFactor,
  initialViewer,
  percentText,
  pictureMaxScale,
  usableSources,
  viewerReducer,
  wheelFactor,
  zoomAt,
} from './panZoom';

describe('pan and zoom', () => {
  it('keeps the point under the pointer in place', () => {
    const next = zoomAt({ s: 1, x: 0, y: 0 }, 2, { x: 100, y: -50 }, 1, 8);
    expect(next).toEqual({ s: 2, x: -100, y: 50 });
    // the content point under the pointer: (point - offset) / scale is unchanged
    expect((100 - next.x) / next.s).toBe(100);
  });

  it('clamps to the limits and snaps just above the minimum', () => {
    expect(zoomAt({ s: 7, x: 0, y: 0 }, 2, { x: 0, y: 0 }, 1, 8).s).toBe(8);
    expect(zoomAt({ s: 1.1, x: 10, y: 0 }, 0.92, { x: 0, y: 0 }, 1, 8).s).toBe(1);
  });

  it('constrains the offset to the overhang', () => {
    expect(constrain({ s: 2, x: 500, y: -500 }, { width: 400, height: 300 }, { width: 400, height: 300 })).toEqual({ s: 2, x: 200, y: -150 });
    expect(constrain({ s: 1, x: 30, y: 30 }, { width: 400, height: 300 }, { width: 400, height: 300 })).toEqual({ s: 1, x: 0, y: 0 });
  });

  it.each([
    ['a small picture shows 100 %, double click 200 %', { width: 300, height: 200 }, '100%', 2, '200%'],
    ['a 4000 px picture in 1000 px shows 25 %, pixel size 100 %', { width: 4000, height: 1000 }, '25%', 4, '100%'],
  ])('%s', (_n, natural, fitted, dbl, dblText) => {
    const f = fitFactor(natural, { width: 1000, height: 800 });
    expect(percentText(1, f)).toBe(fitted);
    expect(doubleClickScale(1, 1, f)).toBe(dbl);
    expect(percentText(dbl, f)).toBe(dblText);
  });

  it('the wheel zooms a 4000 px picture up to 400 %', () => {
    const f = fitFactor({ width: 4000, height: 1000 }, { width: 1000, height: 800 });
    let s = 1;
    for (let i = 0; i < 50; i++) s = zoomAt({ s, x: 0, y: 0 }, wheelFactor(-100, 0, true), { x: 0, y: 0 }, 1, pictureMaxScale(f)).s;
    expect(percentText(s, f)).toBe('400%');
    expect(actualScale(f)).toBe(4);
    expect(wheelFactor(-10, 1, false)).toBeCloseTo(Math.exp(0.66));
    expect(wheelFactor(1000, 0, true)).toBe(0.5);
  });
});

describe('viewer state', () => {
  it('a single source offers no compare and ignores previous and next', () => {
    const state = initialViewer(1, 5, true);
    expect(state).toMatchObject({ index: 0, partner: 0, compare: false });
    expect(viewerReducer(state, { type: 'go', delta: 1, count: 1 })).toBe(state);
  });

  it('the partner never equals the current item; swapping returns to fit', () => {
    let state = initialViewer(3, 0, true);
    expect(state).toMatchObject({ compare: true, partner: 1 });
    state = viewerReducer(state, { type: 'partner', value: 0, count: 3 });
    expect(state.partner).toBe(1);
    state = viewerReducer(viewerReducer(state, { type: 'mode', mode: 'actual' }), { type: 'swap' });
    expect(state).toMatchObject({ swapped: true, mode: 'fit' });
    state = viewerReducer(state, { type: 'go', delta: 1, count: 3 });
    expect(state).toMatchObject({ index: 1, partner: 2 });
    state = viewerReducer(state, { type: 'go', delta: -1, count: 3 });
    expect(state).toMatchObject({ index: 0, partner: 2 });
  });

  it('backgrounds cycle dark, white, grey; reset returns to fitted and dark', () => {
    let state = initialViewer(2, 0, false);
    const seen = [state.background];
    for (let i = 0; i < 3; i++) seen.push((state = viewerReducer(state, { type: 'background' })).background);
    expect(seen).toEqual(['dark', 'white', 'neutral', 'dark']);
    state = viewerReducer(viewerReducer(viewerReducer(state, { type: 'background' }), { type: 'mode', mode: 'actual' }), { type: 'reset' });
    expect(state).toMatchObject({ mode: 'fit', background: 'dark' });
  });

  it('drops sources without any address and uses the fallback as address', () => {
    expect(usableSources([{ id: 'a', label: 'A' }, { id: 'b', label: 'B', fallbackSrc: 'https://x/b' }])).toEqual([{ id: 'b', label: 'B', fallbackSrc: 'https://x/b', src: 'https://x/b' }]);
  });
});
