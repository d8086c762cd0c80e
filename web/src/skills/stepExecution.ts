// One plan step of a skill run: text steps through the assistant, split steps
// through the grid split. Every request id and batch id is saved into the
// step before the call that uses it, so that an interrupted call is resumed
// under the same id and never repeated blindly.

import { messageOf } from '../platform/errors';
import type { PlanStep, RunArtifact, SkillRevision, SkillRun } from './documents';

export const RETRYABLE_PREFIX = 'ASSISTANT_RETRYABLE:';
const RESUMABLE = ['可恢复同一条回复', '长时间没有数据'];

export const stripRetryable = (message: string): string => (message.startsWith(RETRYABLE_PREFIX) ? message.slice(RETRYABLE_PREFIX.length) : message);

/** A run invalidated by a reset: the work ends quietly. */
export class RunResetError extends Error {
  constructor() {
    super('运行已重置');
  }
}

export interface RetryOptions {
  retries: number;
  requestId?: string;
  skip?: (message: string) => boolean;
  onRetry?: (attempt: number) => void;
  guard?: () => void | Promise<void>;
}

export interface RetryServices {
  uuid(): string;
  wait(ms: number): Promise<void>;
}

export async function retryAssistantCall<T>(call: (requestId: string) => Promise<T>, options: RetryOptions, services: RetryServices): Promise<T> {
  let requestId = options.requestId ?? services.uuid();
  for (let attempt = 0; ; attempt++) {
    try {
      return await call(requestId);
    } catch (error) {
      const message = messageOf(error);
      const resumable = RESUMABLE.some((marker) => message.includes(marker));
      if (attempt >= options.retries || options.skip?.(message) || !(resumable || message.startsWith(RETRYABLE_PREFIX))) throw error;
      options.onRetry?.(attempt + 1);
      await services.wait(1500 * (attempt + 1));
      await options.guard?.();
      if (!resumable) requestId = services.uuid();
    }
  }
}

export interface UserMessage {
  role: 'user';
  content: string;
}

export const MESSAGE_BYTE_LIMIT = 225_280;
const PIECE = 23_000;
const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

export function splitIntoMessages(texts: readonly string[], byteLimit = MESSAGE_BYTE_LIMIT): UserMessage[] | null {
  const messages: UserMessage[] = [];
  let chars = 0;
  for (const text of texts) {
    if (!text.trim()) continue;
    const count = Math.ceil(text.length / PIECE);
    for (let i = 0; i < count; i++) {
      const piece = text.slice(i * PIECE, (i + 1) * PIECE);
      chars += piece.length;
      messages.push({ role: 'user', content: count > 1 ? `（第 ${i + 1}/${count} 段，内容连续）\n${piece}` : piece });
    }
  }
  if (messages.length === 0 || messages.length > 28 || chars > 75_000 || utf8Bytes(JSON.stringify(messages)) > byteLimit) return null;
  return messages;
}

/** The first complete JSON object or array in a reply, as text. */
export function extractJsonDocument(text: string): string | null {
  const body = text.trim().replace(/^```(?:json)?\s*/i, '');
  const start = body.search(/[{[]/);
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = start; i < body.length; i++) {
    const c = body[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') {
      depth--;
      if (depth === 0) {
        const slice = body.slice(start, i + 1);
        try {
          JSON.parse(slice);
          return slice;
        } catch {
          return null;
        }
      }
    }
  }
  return null;
}

// ---------------------------------------------------------------- executing a step

export interface StepOutcome {
  status: 'succeeded' | 'failed' | 'unknown';
  artifacts: RunArtifact[];
  taskId?: string;
  error?: string;
}

const failed = (error: string): StepOutcome => ({ status: 'failed', artifacts: [], error });

export interface AssistantRequest {
  requestId: string;
  mode: 'text';
  skill: SkillRevision;
  messages: UserMessage[];
  context?: { projectId?: string };
}

export interface StepServices extends RetryServices {
  /** The run's guard: throws `RunResetError` once the run was reset, or the project or node is gone. */
  guard(): void;
  assistant(request: AssistantRequest, images: string[]): Promise<{ content?: unknown }>;
  /** Saves an idempotency key (request id or batch id) into the step, as a budget mutation of cost 0. */
  saveStepKey(stepId: string, key: string): Promise<void>;
  splitImageGrid(request: { sourcePath: string; rows: number; columns: number; batchId: string }): Promise<{ assets?: { localPath: string }[] }>;
  /** Image and video steps, which run as hidden generation nodes on the canvas. */
  executeMedia?(run: SkillRun, step: PlanStep, prompt: string, images: string[], resumed: boolean): Promise<StepOutcome>;
}

const JSON_STEP_NOTE =
  '本步骤的 content 字符串里只放一个完整 JSON 文档：不要 Markdown 围栏、说明文字，也不要附带其他步骤的成果。回复本身仍按约定包含 reply 和 content 两个字段。';
export const TOO_MUCH_TEXT = '本步骤需要读取的资料超过单次上限（约 7.5 万字），已保留前面结果；请缩小本次任务范围或拆分步骤。';

const noRetryOn = (message: string) => message.includes('截断') || message.includes('超时');

export async function executeStep(run: SkillRun, step: PlanStep, resumed: boolean, services: StepServices): Promise<StepOutcome> {
  services.guard();
  const record = run.steps.find((s) => s.id === step.id);
  const previousError = record?.error ?? '';
  if (resumed && !record?.nodeId && previousError.startsWith(RETRYABLE_PREFIX)) return failed(stripRetryable(previousError));
  if (resumed && step.type === 'text' && !record?.idempotencyKey) {
    return { status: 'unknown', artifacts: [], error: '上次文字调用没有确定回执。请核对已有结果，当前步骤不会自动再次请求。' };
  }
  const stepText = step.type === 'text' && step.format === 'json' ? `${step.instruction}\n\n${JSON_STEP_NOTE}` : step.instruction;
  const upstream = run.steps
    .filter((s) => step.dependsOn.includes(s.id))
    .flatMap((s) => s.artifacts)
    .filter((a) => a.kind === 'text' && a.text !== undefined)
    .map((a) => `上游步骤成果「${a.name}」：\n${a.text}`);
  const referenceSteps = step.referenceStepIds ?? [];
  const images = referenceSteps.length
    ? run.steps.filter((s) => referenceSteps.includes(s.id)).flatMap((s) => s.artifacts.filter((a) => a.kind === 'image' && a.localPath).map((a) => a.localPath!))
    : run.inputPaths;

  if (step.type === 'split') return executeSplit(run, step, images, services);
  if (step.type !== 'text') {
    // A run without a brief (nothing read) adds no blank lines before the step text.
    const prompt = [run.brief, stepText, ...upstream].filter((part) => part.trim()).join('\n\n');
    if (prompt.length > 24000) return failed('本步骤需要的文字超过读取范围，已保留前面结果；请缩小本次任务范围。');
    if (!services.executeMedia) return failed('媒体未提交，请检查模型和参数。');
    return services.executeMedia(run, step, prompt, images, resumed);
  }
  return executeText(run, step, stepText, upstream, images, resumed, services);
}

async function executeText(run: SkillRun, step: PlanStep, stepText: string, upstream: string[], images: string[], resumed: boolean, services: StepServices): Promise<StepOutcome> {
  const record = run.steps.find((s) => s.id === step.id);
  const readings: string[] = [];
  let sendImages = images;
  if (images.length > 6) {
    sendImages = [];
    if (step.referenceStepIds?.length) {
      for (let start = 0; start < images.length; start += 6) {
        const batch = images.slice(start, start + 6);
        const [first, last] = [start + 1, start + batch.length];
        const content = `读取第 ${first} 至 ${last} 张图片，逐张提取与以下要求相关的信息，不能猜测。回复仍按约定包含 reply 和 content 两个字段，全部描述写进 content 纯文本字符串：${step.instruction}`;
        const reply = await retryAssistantCall(
          async (requestId) => {
            const answer = await services.assistant({ requestId, mode: 'text', skill: run.skillSnapshot, messages: [{ role: 'user', content }] }, batch);
            if (typeof answer.content !== 'string' || !answer.content) throw new Error(`${RETRYABLE_PREFIX}中间图片读取未返回内容。`);
            return answer.content;
          },
          { retries: 4, guard: () => services.guard() },
          services,
        );
        readings.push(`第 ${first} 至 ${last} 张图片：\n${reply.slice(0, 12000)}`);
      }
    }
  }
  const skillBytes = utf8Bytes(JSON.stringify(run.skillSnapshot));
  const limit = Math.min(MESSAGE_BYTE_LIMIT, 256_000 - skillBytes);
  const messages = splitIntoMessages([run.brief, ...upstream, ...readings, `本步骤要求：\n${stepText}`], limit);
  if (!messages) return failed(TOO_MUCH_TEXT);
  let storedKey = record?.idempotencyKey;
  let content: unknown;
  try {
    const reply = await retryAssistantCall(
      async (requestId) => {
        if (requestId !== storedKey) {
          await services.saveStepKey(step.id, requestId);
          storedKey = requestId;
        }
        services.guard();
        return services.assistant({ requestId, mode: 'text', skill: run.skillSnapshot, messages, context: { projectId: run.projectId } }, sendImages);
      },
      { retries: resumed ? 0 : 2, requestId: resumed ? record?.idempotencyKey : undefined, skip: noRetryOn, guard: () => services.guard() },
      services,
    );
    content = reply.content;
  } catch (error) {
    const message = messageOf(error);
    if (message.startsWith(RETRYABLE_PREFIX)) return failed(stripRetryable(message));
    throw error;
  }
  if (typeof content !== 'string' || !content.trim()) return failed('文字服务未返回有效内容。');
  let text = content;
  if (step.format === 'json') {
    const document = extractJsonDocument(content);
    if (!document) return failed('文字结果不是有效 JSON，请调整要求后重试。');
    text = document;
  }
  return { status: 'succeeded', artifacts: [{ id: services.uuid(), name: step.title, kind: 'text', text, format: step.format ?? 'md', sourceStepId: step.id }] };
}

async function executeSplit(run: SkillRun, step: PlanStep, images: string[], services: StepServices): Promise<StepOutcome> {
  if (images.length !== 1) return failed('切图步骤需要恰好一张输入图片，请通过参考步骤明确来源。');
  const record = run.steps.find((s) => s.id === step.id);
  const batchId = record?.idempotencyKey ?? services.uuid();
  if (batchId !== record?.idempotencyKey) await services.saveStepKey(step.id, batchId);
  services.guard();
  const rows = step.rows ?? 3;
  const columns = step.columns ?? 3;
  const result = await services.splitImageGrid({ sourcePath: images[0]!, rows, columns, batchId });
  const assets = result.assets ?? [];
  if (assets.length !== rows * columns) return failed('切图结果数量不完整，未作为完成交付。');
  return {
    status: 'succeeded',
    artifacts: assets.map((asset, index) => ({ id: `${batchId}-${index}`, name: `${step.title}-${index + 1}`, kind: 'image', localPath: asset.localPath, sourceStepId: step.id })),
  };
}
