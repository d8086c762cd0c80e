// What the project executor is given and what it answers: the services it
// runs on (commands, task tracking, workspace, projects), the outcome of one
// node step, and the texts its submission flows share.

import type { CloudCapabilities, CloudCatalog } from '../../components/catalog';
import { isObject, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { StandardRecord } from '../../pages/standards/records';
import type { GenerationSnapshot } from '../../generation/snapshot';
import type { TimerPort } from '../videoSubmission';
import type { RunRunner } from './attempts';
import type { RunBatch } from './batches';

export const NO_PROJECT = '请先创建或打开一个本地项目。';
export const RUN_ENDED = '项目运行已结束';
export const MODEL3D_NOT_READY = '3D执行器尚未就绪';
export const CATALOG_UNAVAILABLE = '无法同步模型与价格，请稍后重试。';
export const MAINTENANCE = '系统维护中，请稍后再试。';
export const BALANCE_SHORT = '云端图币不足，请联系管理员加图币后重试。';
export const OVER_BUDGET = '最新报价超过本步骤已批准预算，请重新检查计划。';
export const PREVIOUS_UNCONFIRMED = '上次提交结果待确认，请查询原任务。';
export const PARTLY_UNCONFIRMED = '部分提交结果待确认，请查询原任务。';
export const RECORD_FAILED_NODE = '本地提交记录保存失败，本次生成已取消。';
export const RECORD_FAILED = '本地提交记录保存失败，本次生成已取消，请重试。';
export const HELP_WRITE_SAVE_ALERT = '原结果已保留，正在重试保存。保存完成后此提示会消失，请勿重复提交。';
export const RESET_DONE = '节点报错和运行状态已重置，可以重新运行。已提交的云端任务仍会在历史记录中收取结果。';

/**
 * What one node step came to:
 * - "succeeded": the work was handed over and accepted (image and video: the
 *   gateway took the task, now linked to the node; help-write: the prompt was
 *   written into the node; 3D: the job was submitted);
 * - "failed": definitely not sent or refused; running it again is safe;
 * - "pending_confirmation": something was sent whose reply is not known; its
 *   keys wait for the lookup and the node is never submitted again on its own;
 * - "unknown": the outcome is uncertain in any other way (a reply that may
 *   have been lost, a step already in flight); never resubmit automatically.
 */
export interface StepOutcome {
  status: 'succeeded' | 'failed' | 'unknown' | 'pending_confirmation';
  message: string;
  /** Tasks accepted for the node by this step. */
  taskIds: string[];
}

export interface StepOptions {
  /** The credits a workflow step was approved for; a newer quote above it stops the step. */
  budget?: number;
  /** When given, the step runs only while the node still has this attempt. */
  attemptId?: string;
}

/** The executor of one project runner: what the workflow runner and the canvas page call. */
export interface NodeStepExecutor {
  submitNodeStep(nodeId: string, options?: StepOptions): Promise<StepOutcome>;
}

export interface RunCommands {
  refreshCatalog(): Promise<unknown>;
  submitTask(request: JsonObject): Promise<unknown>;
  uploadVideoReference(model: string, path: string, mediaType: string): Promise<unknown>;
  createVideoQuote(request: JsonObject, idempotencyKey: string): Promise<unknown>;
  submitVideoTask(request: JsonObject, idempotencyKey: string): Promise<unknown>;
  preflightPromptReferences(groups: string[][]): Promise<unknown>;
  describeReference(imageSource: string): Promise<unknown>;
  brainWrite(description: string, styleHint: string, targetLength: number, variation?: number): Promise<unknown>;
  multimodalWrite(description: string, styleHint: string, targetLength: number, referencePaths: string[], variation?: number): Promise<unknown>;
}

/** The task tracking the executor hands accepted tasks to. */
export interface RunTracker {
  readonly pollingSet: Set<string>;
  recordUnconfirmedKeys(keys: readonly string[], fingerprint: string, extra?: JsonObject): Promise<boolean>;
  removeUnconfirmedKeys(keys: readonly string[]): void;
  lookupUnconfirmedKeys(): Promise<void>;
  /** An accepted task: tracked, polled, queued and known (resolves once known on disk). */
  trackAccepted(taskId: string, snapshot: GenerationSnapshot, state: JsonObject): Promise<void>;
  setPolling(on: boolean): void;
}

export interface RunWorkspace {
  unconfirmedKeys(): readonly JsonObject[];
  knownTaskIds(): ReadonlySet<string>;
  projectTasks(): readonly { taskId: string; projectId: string; nodeId: string; attemptId?: string }[];
  forceWorkspaceSave(): Promise<void>;
}

export interface RunProjects {
  current(): RunRunner | null;
  loadProjectRunner(projectId: string): Promise<RunRunner>;
  isDeleted(projectId: string): boolean;
  recordTaskLink(taskId: string, nodeId: string, snapshot: JsonObject, projectId: string, extra: JsonObject): Promise<void>;
  /** Runners already loaded (outcomes and polled states reach them). */
  loaded(): Iterable<RunRunner>;
}

export interface CanvasRunServices {
  client: RunCommands;
  tracker: RunTracker;
  workspace: RunWorkspace;
  projects: RunProjects;
  catalog(): CloudCatalog | null;
  capabilities(): CloudCapabilities | null;
  balance(): number | null;
  standards(): readonly StandardRecord[];
  notify(kind: 'success' | 'info' | 'warning' | 'error', text: string): void;
  confirm(text: string, options: { title: string; kind: 'warning'; okLabel?: string; cancelLabel?: string }): Promise<boolean>;
  showProjectsPage(): void;
  refreshBalance?(): void;
  /** The project's workflow runner forgets its run (reset). */
  resetWorkflow?(runner: RunRunner): void;
  /** The skill runner of this project forgets its runs (reset). */
  forgetSkillRuns?(runner: RunRunner): void;
  now(): number;
  v4(): string;
  timers: TimerPort;
}

export interface HelpWriteSaveFailure {
  projectId: string;
  projectName: string;
  nodeId: string;
  attemptId: string;
  startedAt: string;
  failedAt: string;
  patch: JsonObject;
  error: string;
}

export interface RunsView {
  batches: readonly RunBatch[];
  helpWriteFailures: readonly HelpWriteSaveFailure[];
  /** Bumped when polled task states changed. */
  taskChanges: number;
}

export const done = (status: StepOutcome['status'], message = '', taskIds: string[] = []): StepOutcome => ({ status, message, taskIds });
export const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v.length > 0) : []);

/**
 * A readable 4xx answer other than 408 and 429: the gateway refused the key
 * and created nothing. A 5xx, a timeout or an unreadable body may hide an
 * accepted task and stays in doubt.
 */
export function definitelyRefused(error: unknown): boolean {
  const match = /HTTP\s+(\d{3})\b[^：:]*[：:]\s*([\s\S]*)$/.exec(messageOf(error));
  if (!match) return false;
  const status = Number(match[1]);
  if (status < 400 || status > 499 || status === 408 || status === 429) return false;
  try {
    return isObject(JSON.parse(match[2]!));
  } catch {
    return false;
  }
}
export const iso = (ms: number) => new Date(ms).toISOString();

export function statusError(message: string): Error {
  return Object.assign(new Error(message), { status: 400 });
}
