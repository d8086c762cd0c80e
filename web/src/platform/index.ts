import { createShellPlatform } from './shell';
import { createTestHostPlatform, takeTestHostKey } from './testhost';
import type { HostPlatform } from './types';
import { createDetachedPlatform } from './detached';

export type * from './types';
export { messageOf } from './errors';

/** Picks the host the page runs in: the GTK shell, the test host, or none. */
export function detectPlatform(win: Window): HostPlatform {
  if (win.__lumidraBridge && typeof win.__lumidraBridge.invoke === 'function') {
    return createShellPlatform(win, win.__lumidraBridge);
  }
  const key = takeTestHostKey(win);
  if (key) return createTestHostPlatform(win, key);
  return createDetachedPlatform();
}
