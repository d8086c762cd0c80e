// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { balanceText, formatCredits } from './format';

describe('formatCredits', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [1500, '1.5k'],
    [1999, '1.9k'],
    [2000, '2k'],
    [9999, '9.9k'],
    [10000, '1w'],
    [12345, '1.2w'],
    [110000, '11w'],
    [1100, '1.1k'],
    [123456789, '12345.6w'],
  ])('%d → %s', (amount, text) => {
    expect(formatCredits(amount)).toBe(text);
  });
});

describe('balanceText', () => {
  it('reads "{formatted} 图币", "—" before the first read, and the error text', () => {
    expect(balanceText(12345, false)).toBe('1.2w 图币');
    expect(balanceText(1500, false)).toBe('1.5k 图币');
    expect(balanceText(null, false)).toBe('—');
    expect(balanceText(12345, true)).toBe('云端余额暂不可用');
  });
});
