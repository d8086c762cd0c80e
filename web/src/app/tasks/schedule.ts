// The timing and wording rules of task tracking, kept free of state so the
// tracker, the finaliser and the pages share one reading of them.

import { isActiveStatus } from '../../generation/status';

import type { JsonObject } from '../../lib/values';
import type { DownloadRetry } from '../workspace/document';

export const POLL_INTERVAL_MS = 3000;
export const POLL_MAX_MS = 60000;
export const RATE_LIMIT_BASE_MS = 6000;
export const LOOKUP_CHUNK = 50;
export const HOUR_MS = 3_600_000;

export type TaskStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'pending_confirmation';

export interface TaskItem {
  index: number;
  status: string;
  resultUrl?: string | null;
  failureReason?: string | null;
}

export interface TaskDetail {
  id: string;
  status: string;
  model: string;
  prompt: string;
  mediaType?: 'image' | 'video';
  items: TaskItem[];
  reservedCents: number;
  createdAt: string;
  updatedAt?: string | null;
  completedAt?: string | null;
  idempotencyKey?: string | null;
}


/** "429" or RATE, one optional character, LIMIT (any case). */
export function isRateLimitError(text: string): boolean {
  return /429/.test(text) || /RATE.?LIMIT/i.test(text);
}

/** The wait before the next polling tick. */
export function pollDelay(ok: boolean, failures: number, errorText: string, rateLimited: boolean): number {
  if (ok) return POLL_INTERVAL_MS;
  const retryAfter = /retry-after\s*[=:]\s*(\d{1,6})(?!\d)/i.exec(errorText);
  if (retryAfter) return Math.min(POLL_MAX_MS, Math.max(POLL_INTERVAL_MS, Number(retryAfter[1]) * 1000));
  const base = rateLimited ? RATE_LIMIT_BASE_MS : POLL_INTERVAL_MS;
  return Math.min(POLL_MAX_MS, base * 2 ** Math.max(0, failures - 1));
}

const FAILURE_TEXTS: Record<string, string> = {
  CONTENT_BLOCKED: '提示词可能包含违规内容，请修改后重试',
  INVALID_INPUT: '生图参数不支持，请检查模型和画幅设置',
  UPSTREAM_BUSY: '生图服务繁忙，请稍后重试',
  UPSTREAM_TIMEOUT: '生图响应超时，请稍后重试',
  SERVICE_CONFIG_ERROR: '生图服务暂时不可用，请联系客服',
  NETWORK_ERROR: '网络异常，请检查网络后重试',
  UNKNOWN_ERROR: '生成失败，请稍后重试',
};

export function failureText(reason: unknown): string {
  const code = typeof reason === 'string' ? reason.trim().toUpperCase() : '';
  return FAILURE_TEXTS[code] ?? '生成失败，请稍后重试';
}

/** Reads `get_task`'s reply into the fields the interface uses; the media type rule applied. */
export function readTaskDetail(value: unknown, snapshotMedia?: string): TaskDetail | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as JsonObject;
  if (typeof v.id !== 'string' || typeof v.status !== 'string') return null;
  const items = Array.isArray(v.items)
    ? v.items
        .filter((item): item is JsonObject => !!item && typeof item === 'object')
        .map((item) => ({
          index: typeof item.index === 'number' ? item.index : 0,
          status: typeof item.status === 'string' ? item.status : '',
          resultUrl: typeof item.resultUrl === 'string' ? item.resultUrl : null,
          failureReason: typeof item.failureReason === 'string' ? item.failureReason : null,
        }))
    : [];
  const media = v.mediaType === 'image' || v.mediaType === 'video' ? v.mediaType : snapshotMedia === 'video' ? 'video' : 'image';
  const str = (x: unknown) => (typeof x === 'string' ? x : null);
  return {
    id: v.id,
    status: v.status,
    model: str(v.model) ?? '',
    prompt: str(v.prompt) ?? '',
    mediaType: media,
    items,
    reservedCents: typeof v.reservedCents === 'number' ? v.reservedCents : 0,
    createdAt: str(v.createdAt) ?? '',
    updatedAt: str(v.updatedAt),
    completedAt: str(v.completedAt),
    idempotencyKey: str(v.idempotencyKey),
  };
}

export interface BannerSummary {
  key: string;
  text: string;
  className: string;
  icon: 'warning' | 'spinner' | 'clock' | 'check';
  active: number;
  pendingConfirmation: number;
  failed: number;
  succeeded: number;
  total: number;
  /** Auto-hide after this many milliseconds; null: stays. */
  autoHideMs: number | null;
}

export function taskBannerSummary(queue: readonly string[], states: ReadonlyMap<string, TaskDetail>): BannerSummary | null {
  if (queue.length === 0) return null;
  let active = 0;
  let pending = 0;
  let failed = 0;
  let succeeded = 0;
  for (const id of queue) {
    const status = states.get(id)?.status;
    if (!status || isActiveStatus(status)) active += 1;
    else if (status === 'pending_confirmation') pending += 1;
    else if (status === 'failed') failed += 1;
    else if (status === 'succeeded') succeeded += 1;
    else active += 1;
  }
  const total = queue.length;
  const key = [active > 0 ? 'active' : 'done', pending, failed, active > 0 ? 0 : succeeded, total].join(':');
  const base = { key, active, pendingConfirmation: pending, failed, succeeded, total };
  if (active > 0) return { ...base, text: `生成中 ${succeeded + failed}/${total}`, className: 'task-banner', icon: 'spinner', autoHideMs: null };
  if (pending > 0)
    return { ...base, text: `${pending} 个任务结果确认中`, className: 'task-banner auto-hide-pending', icon: 'clock', autoHideMs: 10000 };
  if (failed > 0) return { ...base, text: `成功 ${succeeded} 失败 ${failed}`, className: 'task-banner has-failures', icon: 'warning', autoHideMs: null };
  return { ...base, text: `生成完成 ${succeeded}/${total}`, className: 'task-banner auto-hide-success', icon: 'check', autoHideMs: 6000 };
}

// ---- result downloads ------------------------------------------------------

export const DOWNLOAD_DELAYS_MS = [5000, 15000, 45000, 120000, 300000];
export const BUSY_DELAYS_MS = [5000, 5000, 8000, 13000, 20000, 30000];
export const DOWNLOAD_PAUSE_ATTEMPTS = 5;
export const BUSY_WAIT_LIMIT = 60;

export interface RetryEntry extends DownloadRetry {
  busyWaits: number;
}

export const isBusyDownloadError = (text: string) => /IMAGE_DOWNLOAD_BUSY|下载服务繁忙|HTTP 429/.test(text);
export const isPermanentDownloadError = (text: string) => /HTTP 404|HTTP 410|404 Not Found|410 Gone/.test(text);

/** The retry entry after a failed download at `now`. */
export function nextDownloadRetry(previous: RetryEntry | undefined, now: number, error: string): RetryEntry {
  const entry: RetryEntry = previous
    ? { ...previous }
    : { attempts: 0, busyWaits: 0, nextRetryAt: 0, paused: false, error: '', pausedNotificationShown: false };
  entry.error = error;
  if (isBusyDownloadError(error) && entry.busyWaits < BUSY_WAIT_LIMIT) {
    entry.busyWaits += 1;
    entry.nextRetryAt = now + (BUSY_DELAYS_MS[Math.min(entry.busyWaits, BUSY_DELAYS_MS.length) - 1] ?? 30000);
    entry.paused = false;
    return entry;
  }
  entry.attempts += 1;
  entry.nextRetryAt = now + (DOWNLOAD_DELAYS_MS[Math.min(entry.attempts, DOWNLOAD_DELAYS_MS.length) - 1] ?? 300000);
  entry.paused = entry.attempts >= DOWNLOAD_PAUSE_ATTEMPTS;
  return entry;
}

export const retryDue = (entry: DownloadRetry | undefined, now: number) => !entry || (!entry.paused && entry.nextRetryAt <= now);

/** Eagle errors that leave the archive's outcome unknown rather than failed. */
export function eagleErrorIsUncertain(text: string): boolean {
  return /timeout|timed out|deadline|elapsed|reset|closed|abort|broken pipe|unexpected end of file|\beof\b|incomplete message|body error|malformed|invalid json|解析 Eagle 响应失败|连接中断|连接重置|断连/i.test(
    text,
  );
}

export const EAGLE_UNREACHABLE_TEXT = '无法连接 Eagle，请确认 Eagle 已打开后重试。';

/**
 * The text a user sees for an Eagle delivery error: a transport failure reads
 * as one fixed sentence (its raw text, a library's wording, goes to the log);
 * Eagle's own answers stay as they are.
 */
export function eagleFailureText(raw: string, log: (raw: string) => void = (text) => console.warn('Eagle transport failure:', text)): string {
  if (!raw.startsWith('连接 Eagle 失败')) return raw;
  log(raw);
  return EAGLE_UNREACHABLE_TEXT;
}

export function isTaskNotFound(text: string): boolean {
  return /404|NOT_FOUND|TASK_NOT_FOUND/i.test(text);
}

export function lookupRouteMissing(text: string): boolean {
  return /404/.test(text) || /ROUTE POST:\/V1\/TASKS\/LOOKUP NOT FOUND/i.test(text);
}
