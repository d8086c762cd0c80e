import { describe, expect, it } from 'vitest';
import { dotsLayerTransform } from './CanvasDots';

const mod = (v: number, m: number) => ((v % m) + m) % m;

describe('dotsLayerTransform', () => {
  // React Flow's dots lie at the view's offset less half a gap, plus half a dot, every gap on screen.
  it.each([
    ['a tier at its own zoom', [40, 40, 0.2], 0.2],
    ['within a tier, moved left and up', [-1234.5, -77.25, 0.3], 0.25],
    ['just below half', [613.7, 9.1, 0.49], 0.33],
  ] as const)('%s', (_name, transform, tier) => {
    const [x, y, zoom] = transform;
    const [, tx = NaN, ty = NaN, s = NaN] = /translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/.exec(dotsLayerTransform(transform, 22, tier))!.map(Number);
    const period = 22 * zoom;
    const dot = 0.5 * zoom;
    expect(s).toBeCloseTo(zoom / tier, 10);
    for (const [start, offset] of [[tx, x], [ty, y]] as const) {
      // the layer starts within one period before the pane, so it covers it once scaled
      expect(start).toBeGreaterThanOrEqual(-period);
      expect(start).toBeLessThan(0);
      // its first dot (half a dot into its tile, scaled) falls on React Flow's grid
      expect(mod(start + ((0.5 * tier) * s) - (offset - period / 2 + dot) + period / 2, period)).toBeCloseTo(period / 2, 6);
    }
  });
});
