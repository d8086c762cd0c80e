// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cutText } from './text';

describe('cutText', () => {
  it.each([
    ['abc', 5, 'abc'],
    ['abc', 3, 'abc'],
    ['abcd', 3, 'abc'],
    ['ab😀', 3, 'ab'], // the cut would fall inside the pair
    ['ab😀', 4, 'ab😀'],
    ['a😀b', 3, 'a😀'],
    ['😀😀', 1, ''],
    ['绘枢😀', 2, '绘枢'],
    ['abc', 0, ''],
    ['abc', -1, ''],
    ['ab\ud83d', 3, 'ab\ud83d'], // a half pair already in the text is not the cut's doing
  ])('%j cut to %d → %j', (text, max, want) => {
    expect(cutText(text, max)).toBe(want);
  });

  it('never leaves a lone leading surrogate at the end of a cut', () => {
    const text = '🎨'.repeat(50) + 'x';
    for (let max = 0; max <= text.length; max += 1) {
      const cut = cutText(text, max);
      expect(cut.length).toBeLessThanOrEqual(max);
      expect(cut.length).toBeGreaterThanOrEqual(max - 1);
      expect(/[\ud800-\udbff]$/.test(cut)).toBe(false);
    }
  });
});
