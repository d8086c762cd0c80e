// The steps of one video submission with their time limits, and what a
// failure leaves on the node: a task that may exist is never sent again on
// its own, it waits as "pending_confirmation" to be looked up by its key.
//
//   const answer = await runVideoSubmission({ key, persist, phase, upload, quote, submit, accepted });
//   catch (error) { const { status, phase, message } = videoSubmissionOutcome(error); }

export class CanvasVideoSubmissionPersistenceError extends Error {
  constructor() {
    super('视频提交记录保存失败，本次生成已取消。');
  }
}
export class CanvasVideoSubmissionMissingTaskIdError extends Error {
  readonly uncertain = true;
  constructor() {
    super('视频提交已发送但结果待确认。');
  }
}
export class CanvasVideoAcceptedPersistenceError extends Error {
  readonly uncertain = true;
  constructor(readonly taskId: string, override readonly cause: unknown) {
    super('视频任务已受理，本地记录暂未保存，请查询原任务，勿重复提交。');
  }
}
export class CanvasVideoSubmissionTimeout extends Error {
  constructor(message: string, readonly uncertain: boolean) {
    super(message);
  }
}
export class CanvasVideoRequestFailure extends Error {
  readonly uncertain: boolean;
  constructor(readonly original: unknown) {
    super(errorText(original));
    this.uncertain = !isDefiniteRefusal(original);
  }
}

export const VIDEO_TIME_LIMITS = { catalogue: 15_000, record: 10_000, quote: 30_000, upload: 120_000, submit: 60_000 } as const;

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') return (error as { message: string }).message;
  return String(error ?? '');
}

/** An HTTP 4xx other than 408, from the message's "HTTP nnn" or else the error's status. */
export function isDefiniteRefusal(error: unknown): boolean {
  const match = /HTTP\s+(\d{3})/i.exec(errorText(error));
  const raw = match ? Number(match[1]) : (error as { status?: unknown } | null)?.status;
  const status = typeof raw === 'number' ? raw : Number(raw);
  return Number.isInteger(status) && status >= 400 && status <= 499 && status !== 408;
}

export interface TimerPort {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}
const globalTimers: TimerPort = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

export function withTimeout<T>(work: Promise<T>, ms: number, message: string, uncertain: boolean, timers: TimerPort = globalTimers): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const id = timers.setTimeout(() => reject(new CanvasVideoSubmissionTimeout(message, uncertain)), ms);
    work.then(
      (value) => {
        timers.clearTimeout(id);
        resolve(value);
      },
      (error) => {
        timers.clearTimeout(id);
        reject(error);
      },
    );
  });
}

export interface VideoSubmissionSteps<H, Q, A extends { taskId?: unknown }> {
  key: string;
  persist(): Promise<boolean>;
  phase(phase: 'uploading' | 'quoting' | 'submitting'): void;
  upload?(): Promise<H>;
  quote?(handles: H | undefined): Promise<Q>;
  submit(quote: Q | undefined, key: string, handles: H | undefined): Promise<A>;
  accepted(answer: A): Promise<void>;
}

const asRequestFailure = (error: unknown) => (error instanceof CanvasVideoSubmissionTimeout ? error : new CanvasVideoRequestFailure(error));

export async function runVideoSubmission<H, Q, A extends { taskId?: unknown }>(steps: VideoSubmissionSteps<H, Q, A>): Promise<A> {
  let saved = false;
  try {
    saved = await steps.persist();
  } catch (error) {
    if (error instanceof CanvasVideoSubmissionTimeout) throw error;
  }
  if (!saved) throw new CanvasVideoSubmissionPersistenceError();
  let handles: H | undefined;
  if (steps.upload) {
    steps.phase('uploading');
    handles = await steps.upload();
  }
  steps.phase('quoting');
  let quote: Q | undefined;
  if (steps.quote) {
    try {
      quote = await steps.quote(handles);
    } catch (error) {
      throw asRequestFailure(error);
    }
  }
  steps.phase('submitting');
  let answer: A;
  try {
    answer = await steps.submit(quote, steps.key, handles);
  } catch (error) {
    throw asRequestFailure(error);
  }
  const taskId = answer?.taskId;
  if (typeof taskId !== 'string' || !taskId) throw new CanvasVideoSubmissionMissingTaskIdError();
  try {
    await steps.accepted(answer);
  } catch (error) {
    throw new CanvasVideoAcceptedPersistenceError(taskId, error);
  }
  return answer;
}

const CODE_MESSAGES: [string, string][] = [
  ['VIDEO_FRAME_ROLE_CONFLICT', '图片首尾帧角色冲突，请调整角色后重试。'],
  ['VIDEO_IMAGE_ROLES_INVALID', '图片角色与参考图不匹配，请重新整理素材。'],
  ['VIDEO_METHOD_MISMATCH', '所选视频方式与素材不匹配，请检查模型和素材。'],
  ['MEDIA_UPLOAD_TOO_LARGE', '参考素材超过大小限制，请压缩后重试。'],
  ['VIDEO_UPLOAD_CONCURRENCY_LIMIT', '视频上传任务较多，请稍后重试。'],
  ['VIDEO_UPLOAD_GLOBAL_BUSY', '当前视频上传繁忙，请稍后重试。'],
  ['TEMP_VIDEO_CAPACITY_EXCEEDED', '视频暂存空间已满，请稍后重试。'],
];
const PATTERNS: [RegExp, string][] = [
  [/画布内容已变化|画布素材已变化/, '画布内容已变化，请重新提交。'],
  [/INSUFFICIENT[_ ]?BALANCE|余额不足|图币不足/i, '云端图币不足，请联系管理员加图币后重试。'],
  [/upload_video_reference.*video|参考视频上传|VIDEO_UPLOAD|INVALID_VIDEO/i, '参考视频上传失败，请检查视频格式和大小后重试。'],
  [/上传参考文件|参考文件|UPSTREAM_UPLOAD_FAILED|ASSET_(?:STORAGE_UNAVAILABLE|PERSISTENCE_FAILED)/i, '参考图上传失败，请稍后重试。'],
  [/视频报价|\bquote\b/i, '视频报价暂不可用，请稍后重试。'],
  [/提交视频任务|视频任务提交|\/v1\/tasks/i, '视频任务提交失败，请稍后重试。'],
];

/** The user's message for a failed video submission's error text. */
export function videoFailureMessage(text: string): string {
  for (const [code, message] of CODE_MESSAGES) if (new RegExp(`(^|[^A-Za-z0-9_])${code}($|[^A-Za-z0-9_])`).test(text)) return message;
  for (const [pattern, message] of PATTERNS) if (pattern.test(text)) return message;
  if (text.trim() && !text.trimStart().startsWith('{') && !/"error"/i.test(text)) return text;
  return '视频提交失败，请重试。';
}

/** What a node says while its submission may or may not have created a task. */
export const VIDEO_SUBMISSION_IN_DOUBT = '上次提交结果待确认，请查询原任务。';

export function videoSubmissionOutcome(error: unknown): { status: 'pending_confirmation' | 'idle'; phase: 'pending_confirmation' | 'idle' | 'failed'; message: string } {
  if (error instanceof CanvasVideoSubmissionPersistenceError) return { status: 'idle', phase: 'idle', message: error.message };
  const uncertain =
    (error instanceof CanvasVideoSubmissionTimeout && error.uncertain) ||
    error instanceof CanvasVideoSubmissionMissingTaskIdError ||
    error instanceof CanvasVideoAcceptedPersistenceError ||
    (error instanceof CanvasVideoRequestFailure && error.uncertain);
  const keeps =
    error instanceof CanvasVideoSubmissionMissingTaskIdError || error instanceof CanvasVideoAcceptedPersistenceError || error instanceof CanvasVideoSubmissionTimeout;
  if (uncertain) {
    // A task may exist: a failure text would invite a second, paid submission.
    return { status: 'pending_confirmation', phase: 'pending_confirmation', message: keeps ? (error as Error).message : VIDEO_SUBMISSION_IN_DOUBT };
  }
  return { status: 'idle', phase: 'failed', message: keeps ? (error as Error).message : videoFailureMessage(errorText(error)) };
}
