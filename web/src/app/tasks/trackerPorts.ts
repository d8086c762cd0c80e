// What the task tracker is given and what it shows: the commands and the
// workspace it runs on, the create page's submission, and the view of the
// queue, the polling and the banner.

import type { Clock } from '../../lib/services';
import { isObject, type JsonObject } from '../../lib/values';
import type { NoticeKind } from '../../lib/notifications';
import type { HeldWorkspace, WorkspacePatchLike } from './workspacePort';
import type { GenerationSnapshot } from '../../generation/snapshot';
import type { BannerSummary, TaskDetail } from './schedule';

export const SAVE_FAILED_CANCELLED = '本地提交记录保存失败，本次生成已取消，请重试。';
export const POLL_PARTIAL = '部分任务状态暂未同步，将自动重试';
export const POLL_INTERRUPTED = '任务状态同步中断，将自动重试';
export const LOOKUP_AFTER_FAILURE_MS = [5000, 30000];

export interface TaskCommands {
  submitTask(request: JsonObject): Promise<unknown>;
  getTask(taskId: string): Promise<unknown>;
  listTasks(): Promise<unknown>;
  lookupTasks(keys: string[]): Promise<unknown>;
}

export interface TrackerWorkspace {
  getState(): { read: boolean; held: HeldWorkspace | null };
  update(patch: WorkspacePatchLike | ((held: HeldWorkspace) => WorkspacePatchLike)): void;
  forceWorkspaceSave(): Promise<void>;
  scheduleWorkspaceSave(): Promise<void>;
}

export type FinalizeResult = 'persisted' | 'paused' | 'retry';

export interface TrackerServices {
  client: TaskCommands;
  workspace: TrackerWorkspace;
  clock: Clock;
  v4: () => string;
  notify(kind: NoticeKind, text: string): void;
  refreshBalance?(): void;
  /** Each tick's states reach the canvases of the projects. */
  onStates?(states: ReadonlyMap<string, TaskDetail>): void;
  /** A looked-up key of a canvas submission: its task joins its node. */
  onAdopted?(entry: JsonObject, detail: TaskDetail): Promise<void> | void;
  /** Keys the lookup answered without a find (`missed`, still kept) or gave up (`dropped`): their nodes settle. */
  onKeysSettled?(missed: readonly JsonObject[], dropped: readonly JsonObject[]): void;
  /** Set after construction by the finaliser (it needs the tracker). */
  finalize?(taskId: string, detail: TaskDetail, options?: { pausedDownload?: string }): Promise<FinalizeResult>;
}

export interface CreateSubmission {
  fingerprint: string;
  count: number;
  snapshot: GenerationSnapshot;
  /** `submit_task`'s arguments without the key. */
  request: JsonObject;
}

export interface TrackerView {
  queue: readonly string[];
  polling: boolean;
  pollMessage: string;
  banner: BannerSummary | null;
  bannerVisible: boolean;
  /** Create-page results and failures of the session, filled by finalisation. */
  results: readonly { taskId: string; index: number; url: string; localPath: string }[];
  failures: readonly { index: number; stage: string; message: string }[];
  lastDurationMs: number;
}

export const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : isObject(value) && Array.isArray(value.items) ? value.items : []);
