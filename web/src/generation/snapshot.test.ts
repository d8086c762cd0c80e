// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readGenerationSnapshot } from './snapshot';

describe('readGenerationSnapshot', () => {
  it('cuts texts to their limits without splitting a surrogate pair', () => {
    const snapshot = readGenerationSnapshot({
      model: 'm'.repeat(199) + '😀',
      prompt: 'p'.repeat(19999) + '🎨tail',
      aspect: 'a'.repeat(31) + '😀',
      standardRules: ['r'.repeat(3999) + '😀'],
    });
    expect(snapshot?.model).toBe('m'.repeat(199));
    expect(snapshot?.prompt).toBe('p'.repeat(19999));
    expect(snapshot?.aspect).toBe('a'.repeat(31));
    expect(snapshot?.standardRules).toEqual(['r'.repeat(3999)]);
    const whole = readGenerationSnapshot({ model: 'm'.repeat(198) + '😀', prompt: '😀' });
    expect(whole?.model).toBe('m'.repeat(198) + '😀');
    expect(whole?.prompt).toBe('😀');
  });
});
