// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from '../lib/services';
import { revealFrames, revealWindowOnce } from './reveal';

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

describe('revealFrames', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function page(visibilityState: DocumentVisibilityState) {
    const frames: (() => void)[] = [];
    return {
      frames,
      win: {
        document: { visibilityState },
        requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(() => cb(0)),
        setTimeout: ((cb: () => void, ms?: number) => setTimeout(cb, ms)) as unknown as Window['setTimeout'],
      },
    };
  }

  it('a hidden page (a window not shown yet renders no frames) reveals after two frame-long timers', () => {
    const { win, frames } = page('hidden');
    const show = vi.fn();
    revealWindowOnce(show, revealFrames(win), systemClock);
    vi.advanceTimersByTime(16);
    expect(show).not.toHaveBeenCalled();
    vi.advanceTimersByTime(16);
    expect(show).toHaveBeenCalledTimes(1);
    expect(frames).toHaveLength(0);
  });

  it('a visible page waits for real animation frames', () => {
    const { win, frames } = page('visible');
    const show = vi.fn();
    revealWindowOnce(show, revealFrames(win), systemClock);
    vi.advanceTimersByTime(100);
    expect(show).not.toHaveBeenCalled();
    frames.shift()!();
    frames.shift()!();
    expect(show).toHaveBeenCalledTimes(1);
  });
});
