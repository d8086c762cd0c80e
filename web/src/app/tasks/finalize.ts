// Turning an ended task into its lasting outcome: results downloaded (with a
// retry schedule, paused after five ordinary failures), archived into Eagle or
// copied to the local folder, the history record written and saved, and the
// task taken out of the tracking.
//
//   const finalizer = new Finalizer({ client, workspace, tracker, clock, v4, notify, delivery });
//   tracker services' finalize = (id, detail, options) => finalizer.finalizeTask(id, detail, options);

import type { Clock } from '../../lib/services';
import { isObject, type JsonObject } from '../../lib/values';
import { findTaskLink } from '../../lib/taskLinks';
import { messageOf } from '../../platform/errors';
import type { NoticeKind } from '../../lib/notifications';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { ConcurrencyLimiter } from '../../generation/claims';
import {
  eagleErrorIsUncertain,
  eagleFailureText,
  failureText,
  isPermanentDownloadError,
  nextDownloadRetry,
  readTaskDetail,
  type RetryEntry,
  type TaskDetail,
} from './schedule';
import type { FinalizeResult, TaskTracker, TrackerWorkspace } from './tracker';
import type { HistoryRecord } from './workspacePort';

export const DOWNLOAD_SCHEDULED = '任务结果下载失败，已安排稍后重试。';
export const DOWNLOAD_PAUSED = '任务结果多次下载失败，已暂停自动重试；可在任务卡片或历史记录手动重试。';
export const DOWNLOAD_FAILED_TEXT = '结果下载失败';

export interface FinalizeCommands {
  downloadTaskImage(url: string, taskId: string, index: number): Promise<unknown>;
  downloadTaskVideo(url: string, taskId: string, index: number): Promise<unknown>;
  archiveToEagle(paths: string[], projectName: string, standardName: string): Promise<unknown>;
  saveResultsToFolder(sources: string[], targetDir: string, baseName: string): Promise<unknown>;
  getTask(taskId: string): Promise<unknown>;
  getAppConfig(): Promise<unknown>;
}

export interface DeliverySettings {
  /** Automatic Eagle archiving; false while the shell has no Eagle commands. */
  autoArchive: boolean;
  localOutputDir: string;
}

export interface FinalizerServices {
  client: FinalizeCommands;
  workspace: TrackerWorkspace;
  tracker: TaskTracker;
  clock: Clock;
  v4: () => string;
  notify(kind: NoticeKind, text: string): void;
  delivery(): DeliverySettings;
  refreshBalance?(): void;
  /** The canvas node of a project task learns its outcome (Part of the canvas). */
  applyToCanvas?(taskId: string, status: 'succeeded' | 'failed', error: string, first?: JsonObject): void;
  /** A project task's runner saves (none while no project is open). */
  saveProject?(taskId: string): Promise<void>;
}

type StepStatus = 'not_requested' | 'succeeded' | 'failed' | 'unknown';
interface Step {
  status: StepStatus;
  paths?: string[];
  error?: string;
}
interface EagleFile {
  localPath: string;
  status: StepStatus;
  error?: string;
}
interface Delivery {
  cloud: Step;
  download: Step;
  folder: Step;
  eagle: Step;
  eagleFiles?: EagleFile[];
}

interface ResultEntry {
  index: number;
  url: string;
  localPath: string;
}

const notRequested = (): Step => ({ status: 'not_requested' });
const cutChars = (text: string, n: number) => Array.from(text).slice(0, n).join('');

export function eagleStepStatus(files: readonly EagleFile[]): Step {
  if (files.length === 0 || files.every((f) => f.status === 'not_requested')) return notRequested();
  const unknown = files.find((f) => f.status === 'unknown');
  if (unknown) return { status: 'unknown', error: unknown.error };
  const failed = files.find((f) => f.status === 'failed');
  if (failed) return { status: 'failed', error: failed.error };
  return { status: 'succeeded' };
}

export class Finalizer {
  private readonly images = new ConcurrencyLimiter(8);
  private readonly videos = new ConcurrencyLimiter(4);
  private readonly written = new Map<string, HistoryRecord>();
  private readonly delivered = new Set<string>();
  private readonly archived = new Set<string>();
  private readonly gate = new Set<string>();
  private readonly busyWaits = new Map<string, number>();
  private pausedNoticeShown = false;

  constructor(private readonly s: FinalizerServices) {}

  private held() {
    const held = this.s.workspace.getState().held;
    if (!held) throw new Error('工作区尚未就绪');
    return held;
  }

  private writeRecord(record: HistoryRecord, inPlace = false): void {
    this.written.set(record.sourceTaskId as string, record);
    this.s.workspace.update((h) => {
      if (inPlace && h.history.some((r) => r.id === record.id)) return { history: h.history.map((r) => (r.id === record.id ? record : r)) };
      return { history: [record, ...h.history.filter((r) => r.sourceTaskId !== record.sourceTaskId)] };
    });
  }

  private async saveDelivery(taskId: string): Promise<void> {
    await this.s.workspace.forceWorkspaceSave();
    if (this.s.saveProject) {
      await this.s.saveProject(taskId);
      await this.s.workspace.forceWorkspaceSave();
    }
  }

  private async deliver(taskId: string): Promise<void> {
    await this.saveDelivery(taskId);
    this.s.tracker.finalised.add(taskId);
    this.delivered.add(taskId);
    this.forget(taskId);
  }

  /** The task leaves the known ids and the snapshot map. */
  private forget(taskId: string): void {
    this.s.workspace.update((h) => {
      const known = new Set(h.knownTaskIds);
      known.delete(taskId);
      const snapshots = new Map(h.taskSnapshots);
      snapshots.delete(taskId);
      return { knownTaskIds: known, taskSnapshots: snapshots };
    });
    void this.s.workspace.scheduleWorkspaceSave();
  }

  private canvas(taskId: string, status: 'succeeded' | 'failed', error: string, first?: JsonObject) {
    this.s.applyToCanvas?.(taskId, status, error, first);
  }

  private projectOf(taskId: string): string | undefined {
    const links = this.s.workspace.getState().held?.projectTasks;
    return links ? findTaskLink(links, taskId)?.projectId : undefined;
  }

  async finalizeTask(taskId: string, detail: TaskDetail, options: { pausedDownload?: string } = {}): Promise<FinalizeResult> {
    const held = this.held();
    if (held.deletedHistoryTaskIds.has(taskId)) {
      this.forget(taskId);
      return 'persisted';
    }
    if (this.delivered.has(taskId)) return 'persisted';
    const existing = this.written.get(taskId) ?? held.history.find((r) => r.sourceTaskId === taskId);
    const snapshot = (isObject(existing?.generation) ? (existing.generation as unknown as GenerationSnapshot) : undefined) ?? held.taskSnapshots.get(taskId);
    if (detail.status === 'pending_confirmation') return 'paused';
    if (this.gate.has(taskId)) return 'retry';
    this.gate.add(taskId);
    try {
      return await this.run(taskId, detail, options, existing, snapshot);
    } catch (error) {
      this.s.tracker.finalised.delete(taskId);
      this.delivered.delete(taskId);
      this.s.notify('error', `任务结果收尾失败：${messageOf(error)}`);
      return 'retry';
    } finally {
      this.gate.delete(taskId);
    }
  }

  private async run(
    taskId: string,
    detail: TaskDetail,
    options: { pausedDownload?: string },
    existing: HistoryRecord | undefined,
    snapshot: GenerationSnapshot | undefined,
  ): Promise<FinalizeResult> {
    const now = this.s.clock.now();
    const video = detail.mediaType === 'video';
    const created = Date.parse(detail.createdAt);
    const completed = detail.completedAt ? Date.parse(detail.completedAt) : NaN;
    const duration = Number.isFinite(created) && Number.isFinite(completed) && completed >= created ? completed - created : 0;
    const base: HistoryRecord = {
      id: existing?.id ?? this.s.v4(),
      createdAt: existing?.createdAt ?? new Date(now).toISOString(),
      prompt: snapshot?.prompt ?? detail.prompt,
      brief: snapshot?.brief ?? '',
      aspect: snapshot?.aspect ?? '',
      standardName: snapshot?.standardName || '未指定',
      standardVersion: snapshot?.standardVersion ?? 1,
      standardId: snapshot?.standardId ?? '',
      excellent: existing?.excellent === true,
      durationMs: duration,
      sourceTaskId: taskId,
      mediaType: video ? 'video' : 'image',
      results: [],
      eagleState: 'pending',
    };
    const projectId = this.projectOf(taskId);
    if (projectId) base.projectId = projectId;
    if (snapshot) base.generation = snapshot as unknown as JsonObject;

    const writtenHere = this.written.get(taskId);
    if (writtenHere && typeof writtenHere.downloadError === 'string' && isPermanentDownloadError(writtenHere.downloadError)) {
      this.writeRecord({ ...writtenHere });
      this.canvas(taskId, 'succeeded', DOWNLOAD_FAILED_TEXT);
      await this.deliver(taskId);
      return 'persisted';
    }

    const succeeded = detail.items.filter((i) => i.status === 'succeeded' && i.resultUrl);
    const failed = detail.items.filter((i) => i.status === 'failed').map((i) => ({ index: i.index, message: failureText(i.failureReason) }));
    const held = (existing?.results as ResultEntry[] | undefined) ?? [];
    const heldVideo = isObject(existing?.video) ? (existing.video as { url?: string; localPath?: string }) : undefined;
    const holdsAll = existing
      ? video
        ? !!heldVideo?.localPath
        : succeeded.length > 0
          ? succeeded.every((i) => held.some((r) => r.index === i.index && r.localPath))
          : held.length > 0 && held.every((r) => r.localPath)
      : false;
    if (existing && holdsAll && !options.pausedDownload && existing.status === 'done' && !existing.downloadError) {
      this.writeRecord({ ...existing, ...(projectId ? { projectId } : {}), generation: snapshot as unknown as JsonObject });
      this.canvas(taskId, 'succeeded', '', video ? (heldVideo as JsonObject) : (held[0] as unknown as JsonObject));
      await this.deliver(taskId);
      return 'persisted';
    }

    const downloadFailedRecord = (error: string, results: ResultEntry[]): HistoryRecord => ({
      ...base,
      status: 'done',
      results: video ? [] : results,
      ...(video && results[0] ? { video: { url: results[0].url, localPath: results[0].localPath } } : {}),
      downloadError: error,
      delivery: { cloud: { status: 'succeeded' }, download: { status: 'failed', error }, folder: notRequested(), eagle: notRequested() },
    });

    if (options.pausedDownload !== undefined) {
      const results = succeeded.map((i) => ({
        index: i.index,
        url: i.resultUrl as string,
        localPath: held.find((r) => r.index === i.index)?.localPath ?? '',
      }));
      this.writeRecord(downloadFailedRecord(options.pausedDownload, results));
      await this.saveDelivery(taskId);
      return 'paused';
    }

    const createTask = !this.s.tracker.isCleared(taskId) && !projectId;
    if (succeeded.length > 0) {
      const paths = new Map<number, string>();
      for (const r of held) if (r.localPath) paths.set(r.index, r.localPath);
      const wanted = video ? succeeded.slice(0, 1) : succeeded;
      for (const first of succeeded.slice(0, 1)) if (video && heldVideo?.localPath) paths.set(first.index, heldVideo.localPath);
      const errors: string[] = [];
      if (!holdsAll) {
        await Promise.all(
          wanted
            .filter((i) => !paths.has(i.index))
            .map(async (item) => {
              try {
                const limiter = video ? this.videos : this.images;
                const path = await limiter.run(() =>
                  video
                    ? this.s.client.downloadTaskVideo(item.resultUrl as string, taskId, item.index)
                    : this.s.client.downloadTaskImage(item.resultUrl as string, taskId, item.index),
                );
                if (typeof path !== 'string' || !path) throw new Error(DOWNLOAD_FAILED_TEXT);
                paths.set(item.index, path);
              } catch (error) {
                errors.push(messageOf(error));
              }
            }),
        );
      }
      const results: ResultEntry[] = wanted
        .filter((i) => paths.has(i.index))
        .map((i) => ({ index: i.index, url: i.resultUrl as string, localPath: paths.get(i.index) as string }));
      const complete = results.length === wanted.length;
      if (!complete) {
        const error = errors[0] ?? DOWNLOAD_FAILED_TEXT;
        if (isPermanentDownloadError(error)) {
          this.writeRecord(downloadFailedRecord(error, results));
          this.canvas(taskId, 'succeeded', DOWNLOAD_FAILED_TEXT);
          await this.deliver(taskId);
          return 'persisted';
        }
        const entry = this.updateRetry(taskId, error);
        this.writeRecord(downloadFailedRecord(error, results));
        await this.saveDelivery(taskId);
        return entry.paused ? 'paused' : 'retry';
      }
      if (createTask) {
        this.s.tracker.addCreateResults(
          video ? [] : results.map((r) => ({ taskId, ...r })),
          failed.map((f) => ({ index: f.index, stage: 'upstream', message: f.message })),
        );
      }
      const delivery: Delivery = isObject(existing?.delivery)
        ? (JSON.parse(JSON.stringify(existing.delivery)) as Delivery)
        : { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, folder: notRequested(), eagle: notRequested() };
      delivery.cloud = { status: 'succeeded' };
      delivery.download = { status: 'succeeded' };
      const resultPaths = results.map((r) => r.localPath);
      const settings = this.s.delivery();
      let eagleState = 'pending';
      if (existing?.eagleState === 'saved' || this.archived.has(taskId)) {
        delivery.eagle = { status: 'succeeded' };
        eagleState = 'saved';
      } else if (settings.autoArchive) {
        let files: EagleFile[];
        try {
          const brief = (snapshot?.brief ?? '').trim();
          const reply = await this.s.client.archiveToEagle(resultPaths, cutChars(brief, 32) || '绘枢作品', base.standardName as string);
          files = Array.isArray(reply)
            ? reply.filter(isObject).map((f) => ({ localPath: String(f.localPath ?? ''), status: (f.status as StepStatus) ?? 'unknown', error: typeof f.error === 'string' ? eagleFailureText(f.error) : undefined }))
            : resultPaths.map((p) => ({ localPath: p, status: 'succeeded' as StepStatus }));
        } catch (error) {
          const text = messageOf(error);
          const status: StepStatus = eagleErrorIsUncertain(text) ? 'unknown' : 'failed';
          files = resultPaths.map((p) => ({ localPath: p, status, error: eagleFailureText(text) }));
        }
        delivery.eagleFiles = files;
        delivery.eagle = eagleStepStatus(files);
        if (delivery.eagle.status === 'succeeded') {
          eagleState = 'saved';
          this.archived.add(taskId);
        }
      } else {
        delivery.eagleFiles = resultPaths.map((p) => ({ localPath: p, status: 'not_requested' }));
        delivery.eagle = notRequested();
      }
      if (!settings.autoArchive && settings.localOutputDir && !holdsAll) {
        const name = cutChars((snapshot?.prompt ?? detail.prompt).trim() || (snapshot?.brief ?? '').trim() || '未命名', 60);
        try {
          const copied = await this.s.client.saveResultsToFolder(resultPaths, settings.localOutputDir, name);
          delivery.folder = { status: 'succeeded', paths: Array.isArray(copied) ? copied.map(String) : [] };
        } catch (error) {
          delivery.folder = { status: 'failed', error: messageOf(error) };
        }
      }
      const record: HistoryRecord = holdsAll && existing
        ? { ...existing, eagleState, delivery: delivery as unknown as JsonObject, generation: snapshot as unknown as JsonObject }
        : {
            ...base,
            status: 'done',
            results: video ? [] : results,
            ...(video && results[0] ? { video: { url: results[0].url, localPath: results[0].localPath } } : {}),
            delivery: delivery as unknown as JsonObject,
            eagleState,
          };
      this.writeRecord(record, holdsAll);
      this.canvas(taskId, 'succeeded', '', results[0] as unknown as JsonObject);
      await this.deliver(taskId);
      this.s.workspace.update((h) => {
        if (!h.downloadRetries.has(taskId)) return {};
        const retries = new Map(h.downloadRetries);
        retries.delete(taskId);
        return { downloadRetries: retries };
      });
      this.busyWaits.delete(taskId);
      this.s.tracker.setLastDuration(duration);
      return 'persisted';
    }

    if (createTask) this.s.tracker.addCreateResults([], failed.map((f) => ({ index: f.index, stage: 'upstream', message: f.message })));
    const firstFailure = failed[0]?.message;
    this.writeRecord({
      ...base,
      status: 'failed',
      results: [],
      eagleState: 'pending',
      delivery: { cloud: { status: 'failed', error: firstFailure ?? '生成失败' }, download: notRequested(), folder: notRequested(), eagle: notRequested() },
    });
    this.canvas(taskId, 'failed', firstFailure ?? '生成失败，请稍后重试');
    await this.deliver(taskId);
    void this.s.client.getAppConfig().catch(() => undefined);
    this.s.refreshBalance?.();
    return 'persisted';
  }

  private updateRetry(taskId: string, error: string): RetryEntry {
    const held = this.held();
    const stored = held.downloadRetries.get(taskId);
    const previous = stored ? { ...stored, busyWaits: this.busyWaits.get(taskId) ?? 0 } : undefined;
    const entry = nextDownloadRetry(previous, this.s.clock.now(), error);
    this.busyWaits.set(taskId, entry.busyWaits);
    if (entry.attempts === 1 && (!previous || previous.attempts === 0)) this.s.notify('warning', DOWNLOAD_SCHEDULED);
    if (entry.paused && !entry.pausedNotificationShown) {
      entry.pausedNotificationShown = true;
      const anyShown = [...held.downloadRetries.values()].some((r) => r.pausedNotificationShown);
      if (!this.pausedNoticeShown && !anyShown) this.s.notify('warning', DOWNLOAD_PAUSED);
      this.pausedNoticeShown = true;
    }
    const { busyWaits: _busy, ...saved } = entry;
    void _busy;
    this.s.workspace.update((h) => {
      const retries = new Map(h.downloadRetries);
      retries.set(taskId, saved);
      return { downloadRetries: retries };
    });
    return entry;
  }

  /** The task card's "重试下载". */
  async retryTaskDownload(taskId: string): Promise<void> {
    const record = this.held().history.find((r) => r.sourceTaskId === taskId);
    const download = isObject(record?.delivery) && isObject(record.delivery.download) ? record.delivery.download : null;
    if (record && download?.status === 'failed') {
      await this.retryOriginalDownload(record);
      return;
    }
    this.unmark(taskId);
    this.s.tracker.pollingSet.add(taskId);
    this.s.tracker.setPolling(true);
    this.s.notify('info', '已重新尝试下载任务结果。');
  }

  private unmark(taskId: string): void {
    this.s.tracker.finalised.delete(taskId);
    this.delivered.delete(taskId);
    this.written.delete(taskId);
    this.busyWaits.delete(taskId);
    this.s.workspace.update((h) => {
      const retries = new Map(h.downloadRetries);
      retries.delete(taskId);
      return { downloadRetries: retries };
    });
  }

  /** The history page's retry of a record whose download failed. */
  async retryOriginalDownload(record: HistoryRecord): Promise<void> {
    const taskId = record.sourceTaskId;
    if (!taskId) return;
    try {
      const detail = readTaskDetail(await this.s.client.getTask(taskId));
      if (!detail) throw new Error('任务详情无效');
      this.unmark(taskId);
      this.s.tracker.setState(taskId, detail);
      const result = await this.finalizeTask(taskId, detail);
      if (result === 'retry') {
        this.s.tracker.pollingSet.add(taskId);
        this.s.tracker.setPolling(true);
      }
      if (result === 'persisted') this.s.notify('success', '原任务下载已处理，请查看交付状态。');
      else this.s.notify('info', '原任务结果下载等待重试。');
    } catch (error) {
      this.s.notify('error', `原任务结果下载失败：${messageOf(error)}`);
    }
  }
}
