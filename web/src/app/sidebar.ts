import type { Preferences } from '../lib/services';

export const SIDEBAR_COLLAPSED_KEY = 'lumidra.sidebarCollapsed';
export const SIDEBAR_WIDTH_KEY = 'lumidra.sidebarWidth';
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 460;
export const SIDEBAR_DEFAULT = 240;

export function readSidebarWidth(prefs: Preferences): number {
  const raw = prefs.get(SIDEBAR_WIDTH_KEY);
  if (raw === null || raw.trim() === '') return SIDEBAR_DEFAULT;
  const value = Number(raw);
  return Number.isFinite(value) && value >= SIDEBAR_MIN && value <= SIDEBAR_MAX ? value : SIDEBAR_DEFAULT;
}

export function readSidebarCollapsed(prefs: Preferences): boolean {
  return prefs.get(SIDEBAR_COLLAPSED_KEY) === '1';
}

export function clampSidebarWidth(width: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));
}
