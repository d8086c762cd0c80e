import { messageOf } from '../platform/errors';
import type { Clock, TimerId } from '../lib/services';

export const PROMPT_WRITING_LIMITS = Object.freeze({
  concurrency: 100,
  startsPerWindow: 6000,
  windowMs: 61000,
  queueCapacity: 1000,
});

export interface PromptWritingLimits {
  readonly concurrency: number;
  readonly startsPerWindow: number;
  readonly windowMs: number;
  readonly queueCapacity: number;
}

export const QUEUE_FULL_MESSAGE = '帮写等待队列已满，请等待当前任务完成。';

/** Throws the first failed check's message; lengths count UTF-16 code units. */
export function checkPromptWritingRequest(
  description: string,
  styleHint: string,
  targetLength: number,
  variation?: number,
): void {
  if (variation !== undefined && (typeof variation !== 'number' || !Number.isFinite(variation) || variation < 0 || variation > 1)) {
    throw new Error('变化程度须为 0–1。');
  }
  const trimmed = String(description ?? '').trim();
  if (trimmed.length === 0) throw new Error('请填写创作需求或添加参考图。');
  if (trimmed.length > 2000) throw new Error('需求与参考图描述合计超过 2000 字，请精简后重试。');
  if (String(styleHint ?? '').trim().length > 8000) throw new Error('设计规范合计超过 8000 字，请精简后重试。');
  if (!Number.isInteger(targetLength) || targetLength < 100 || targetLength > 1000 || targetLength % 100 !== 0) {
    throw new Error('目标字数须为 100–1000，每 100 字一档。');
  }
}

interface Waiting {
  job: () => Promise<unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface PromptWritingQueue {
  <T>(job: () => Promise<T>): Promise<T>;
  readonly stats: () => { running: number; waiting: number; startsInWindow: number; timerPending: boolean };
}

/** Bounds how many prompt-writing requests run and how fast they start. */
export function createPromptWritingQueue(clock: Clock, limits: PromptWritingLimits = PROMPT_WRITING_LIMITS): PromptWritingQueue {
  let running = 0;
  let starts: number[] = [];
  const waiting: Waiting[] = [];
  let timer: TimerId | null = null;

  const pump = (): void => {
    if (timer !== null) return;
    const now = clock.now();
    starts = starts.filter((at) => now - at < limits.windowMs);
    while (waiting.length > 0 && running < limits.concurrency && starts.length < limits.startsPerWindow) {
      const next = waiting.shift()!;
      starts.push(now);
      running += 1;
      let settled: Promise<unknown>;
      try {
        settled = Promise.resolve(next.job());
      } catch (error) {
        settled = Promise.reject(error);
      }
      settled.then(next.resolve, next.reject).finally(() => {
        running -= 1;
        pump();
      });
    }
    if (waiting.length > 0 && running < limits.concurrency && starts.length >= limits.startsPerWindow) {
      const delay = Math.max(1, starts[0]! + limits.windowMs - now);
      timer = clock.setTimeout(() => {
        timer = null;
        pump();
      }, delay);
    }
  };

  const queue = (<T>(job: () => Promise<T>): Promise<T> => {
    if (waiting.length >= limits.queueCapacity) return Promise.reject(new Error(QUEUE_FULL_MESSAGE));
    return new Promise<T>((resolve, reject) => {
      waiting.push({ job, resolve: resolve as (value: unknown) => void, reject });
      pump();
    });
  }) as PromptWritingQueue;
  Object.defineProperty(queue, 'stats', {
    value: () => ({ running, waiting: waiting.length, startsInWindow: starts.length, timerPending: timer !== null }),
  });
  return queue;
}

export interface FallbackRecord {
  command: string;
  reason: 'legacy-temperature-schema';
  at: number;
}

export const TEMPERATURE_FALLBACK_WARNING = '帮写后台尚不支持变化程度，已按路线默认值兼容重试一次。';

const SCHEMA_REJECTED = /PROMPT_SCHEMA_REJECTED/i;
const HTTP_422_TEMPERATURE = /HTTP\s*422[^\n]*(unrecognized|unknown)[^\n]*temperature/i;

export function isTemperatureSchemaRejection(message: string): boolean {
  return SCHEMA_REJECTED.test(message) || HTTP_422_TEMPERATURE.test(message);
}

export async function invokeWithTemperatureFallback(
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>,
  command: string,
  args: Record<string, unknown>,
  variation: number | undefined,
  onFallback: (record: FallbackRecord) => void = (record) => console.warn(TEMPERATURE_FALLBACK_WARNING, record),
  now: () => number = Date.now,
): Promise<unknown> {
  const base: Record<string, unknown> = { ...args };
  delete base.temperature;
  const sent = variation === undefined ? base : { ...base, temperature: variation };
  try {
    return await invoke(command, sent);
  } catch (error) {
    if (!('temperature' in sent) || !isTemperatureSchemaRejection(messageOf(error))) throw error;
    onFallback({ command, reason: 'legacy-temperature-schema', at: now() });
    return invoke(command, base);
  }
}
