import type { Clock } from '../lib/services';

export const REVEAL_FALLBACK_MS = 1800;

/**
 * Animation frames for the reveal. A window not shown yet renders no frames
 * in WebKitGTK (the page is hidden), so there a frame-long timer stands in:
 * otherwise only the 1800 ms fallback would ever show the window.
 */
export function revealFrames(win: Pick<Window, 'requestAnimationFrame' | 'setTimeout'> & { document: Pick<Document, 'visibilityState'> }) {
  return (callback: () => void): void => {
    if (win.document.visibilityState === 'hidden') win.setTimeout(callback, 16);
    else win.requestAnimationFrame(callback);
  };
}

/** Shows the window after two animation frames or 1800 ms, whichever comes first, and only once. */
export function revealWindowOnce(
  show: () => unknown,
  requestFrame: (callback: () => void) => unknown,
  clock: Pick<Clock, 'setTimeout' | 'clearTimeout'>,
): void {
  let shown = false;
  const reveal = () => {
    if (shown) return;
    shown = true;
    clock.clearTimeout(timer);
    try {
      void Promise.resolve(show()).catch(() => undefined);
    } catch {
      // The shell shows the window itself later.
    }
  };
  const timer = clock.setTimeout(reveal, REVEAL_FALLBACK_MS);
  requestFrame(() => requestFrame(reveal));
}
