// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ThumbMemory } from './thumbMemory';

describe('thumbnail states kept while a card is out of the grid', () => {
  const failedLocal = { current: 'https://x/fallback.png', state: 'failed' as const };
  it.each([
    ['the same sources and generation find the state', 1, 'a', '/local.png', 'https://x/fallback.png', failedLocal],
    ['another generation (the filters changed) forgets it', 2, 'a', '/local.png', 'https://x/fallback.png', null],
    ['other sources (the record changed) forget it', 1, 'a', '/other.png', 'https://x/fallback.png', null],
    ['another card has none', 1, 'b', '/local.png', 'https://x/fallback.png', null],
  ])('%s', (_name, generation, id, primary, fallback, expected) => {
    const memory = new ThumbMemory();
    memory.write('a', 1, '/local.png', 'https://x/fallback.png', failedLocal);
    expect(memory.read(id, generation, primary, fallback)).toEqual(expected);
  });

  it('a write in a new generation drops the old states', () => {
    const memory = new ThumbMemory();
    memory.write('a', 1, '/a.png', '', { current: '/a.png', state: 'ready' });
    memory.write('b', 1, '/b.png', '', { current: '/b.png', state: 'failed' });
    memory.write('c', 2, '/c.png', '', { current: '/c.png', state: 'loading' });
    expect(memory.size).toBe(1);
    expect(memory.read('b', 2, '/b.png', '')).toBeNull();
  });
});
