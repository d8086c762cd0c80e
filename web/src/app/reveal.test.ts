import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from '../lib/services';
import { revealWindowOnce } from './reveal';

describe('revealWindowOnce', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows after the second animation frame, once, even when the 1800 ms path fires too', () => {
    const frames: (() => void)[] = [];
    const show = vi.fn();
    revealWindowOnce(show, (cb) => frames.push(cb), systemClock);
    frames.shift()!();
    expect(show).not.toHaveBeenCalled();
    frames.shift()!();
    expect(show).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(show).toHaveBeenCalledTimes(1);
  });

  it('falls back to 1800 ms when frames do not run', () => {
    const show = vi.fn();
    const frames: (() => void)[] = [];
    revealWindowOnce(show, (cb) => frames.push(cb), systemClock);
    vi.advanceTimersByTime(1799);
    expect(show).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(show).toHaveBeenCalledTimes(1);
    frames.shift()!();
    frames.shift()!();
    expect(show).toHaveBeenCalledTimes(1);
  });

  it('a failing show is ignored', async () => {
    revealWindowOnce(() => Promise.reject('no window'), (cb) => cb(), systemClock);
    await Promise.resolve();
  });
});
