// History retention: which records a policy keeps, and the policy and last
// cleanup as kept in local storage.
//
//   retentionKeeps('1week', record, Date.now());
//   const policy = readRetentionPolicy(prefs);   // "1month" when nothing valid is stored

import type { Preferences } from '../../lib/services';
import { recordTime } from './document';

export type RetentionPolicy = 'off' | '1day' | '1week' | '1month';

export const RETENTION_POLICY_SAVED_KEY = 'lumidra.retentionPolicySaved';
export const RETENTION_POLICY_KEY = 'lumidra.retentionPolicy';
export const RETENTION_LAST_CLEANUP_KEY = 'lumidra.retentionLastCleanup';
export const RETENTION_LAST_COUNT_KEY = 'lumidra.retentionLastCleanupCount';
export const DEFAULT_RETENTION_POLICY: RetentionPolicy = '1month';
export const CLEANUP_INTERVAL_MS = 3_600_000;
export const CLEANUP_MIN_AGE_MS = 86_400_000;

const WINDOWS: Record<RetentionPolicy, number | null> = {
  off: null,
  '1day': 86_400_000,
  '1week': 604_800_000,
  '1month': 2_592_000_000,
};

export const isRetentionPolicy = (value: unknown): value is RetentionPolicy =>
  typeof value === 'string' && Object.prototype.hasOwnProperty.call(WINDOWS, value);

/** Shortlisted records and records without a valid time always stay. */
export function retentionKeeps(policy: RetentionPolicy, record: { excellent?: unknown; createdAt?: unknown }, now: number): boolean {
  const window = WINDOWS[policy];
  if (window === null || record.excellent === true) return true;
  const time = recordTime(record);
  return Number.isNaN(time) || time >= now - window;
}

export function readRetentionPolicy(prefs: Preferences): RetentionPolicy {
  for (const key of [RETENTION_POLICY_SAVED_KEY, RETENTION_POLICY_KEY]) {
    const value = prefs.get(key);
    if (isRetentionPolicy(value)) return value;
  }
  return DEFAULT_RETENTION_POLICY;
}

export function readLastCleanup(prefs: Preferences): { at: number; count: number | null } {
  const at = Number(prefs.get(RETENTION_LAST_CLEANUP_KEY));
  const rawCount = prefs.get(RETENTION_LAST_COUNT_KEY);
  const count = rawCount === null ? null : Number(rawCount);
  return { at: Number.isFinite(at) && at > 0 ? at : 0, count: count !== null && Number.isFinite(count) ? count : null };
}
