// The history page's handlers: repairs of a record's delivery (download,
// folder copy, Eagle), opening its files, shortlisting, the batch export and
// the clearing of records. Every change goes through the workspace's history
// update, which schedules the save.
//
//   const actions = new HistoryActions({ client, records, changeHistory, ... });
//   await actions.retryEagle(record.id);       // only the failed files are sent again
//   actions.subscribe(render); actions.getSnapshot().running.get(id)

import { isObject, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { NoticeKind } from '../../lib/notifications';
import type { HistoryRecord } from '../../app/workspace/document';
import { eagleFailureText } from '../../app/tasks/schedule';
import { classifyDeliveryError, eagleProjectName, exportBaseName, folderBaseName, MAX_SELECTED, type CardAction } from './cards';
import { addRecordsToCanvas, CanvasAddRefusal, NO_OPEN_CANVAS, type CanvasPort } from './canvasAdd';
import { aggregateEagleFiles, deliveryState, localResultFiles, recordMediaType, type EagleFile, type StepStatus } from './records';

export interface HistoryCommands {
  archiveToEagle(paths: string[], projectName: string, standardName: string): Promise<unknown>;
  saveResultsToFolder(sources: string[], targetDir: string, baseName: string): Promise<unknown>;
  resolveResultPaths(sources: string[], copies: string[]): Promise<unknown>;
  openResultFile(path: string): Promise<unknown>;
  revealResultFile(path: string): Promise<unknown>;
}

export interface HistoryPorts {
  client: HistoryCommands;
  records(): readonly HistoryRecord[];
  /** The root's history update; schedules the workspace save. */
  changeHistory(change: (history: HistoryRecord[]) => HistoryRecord[]): Promise<void> | void;
  /** Tombstones and the cleanup backup live beside the history. */
  removeRecords(keep: (record: HistoryRecord) => boolean, discardCleanupBackup: boolean): void;
  /** The task finalisation's repeat of a failed download; it reports its own notices. */
  retryDownload(record: HistoryRecord): Promise<void>;
  /** The create page's local output folder ("" when none is chosen). */
  outputDir(): string;
  pickFolder(title: string): Promise<string | null>;
  confirm(text: string, options: { title: string; okLabel: string; cancelLabel: string }): Promise<boolean>;
  notify(kind: NoticeKind, text: string): void;
  /** The open project's canvas; absent until projects can be opened. */
  canvas?: CanvasPort;
}

export interface HistoryActionState {
  /** The retry running on a record. */
  running: ReadonlyMap<string, CardAction>;
  batch: 'export' | 'canvas' | null;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : '')) : []);
const STATUSES: readonly StepStatus[] = ['not_requested', 'succeeded', 'failed', 'unknown'];

class StopAction extends Error {}

export class HistoryActions {
  private state: HistoryActionState = { running: new Map(), batch: null };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly ports: HistoryPorts) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): HistoryActionState => this.state;

  private set(next: Partial<HistoryActionState>): void {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  private find(id: string): HistoryRecord | undefined {
    return this.ports.records().find((r) => r.id === id);
  }

  private replace(record: HistoryRecord): Promise<void> | void {
    return this.ports.changeHistory((history) => history.map((r) => (r.id === record.id ? record : r)));
  }

  /** The stored delivery, or the one read from an older record, with some steps changed. */
  private withDelivery(record: HistoryRecord, change: (delivery: JsonObject) => void): HistoryRecord {
    const d = deliveryState(record);
    const delivery: JsonObject = isObject(record.delivery)
      ? (JSON.parse(JSON.stringify(record.delivery)) as JsonObject)
      : { cloud: d.cloud, download: d.download, folder: d.folder, eagle: d.eagle, eagleFiles: d.eagleFiles };
    change(delivery);
    return { ...record, delivery };
  }

  /**
   * Follows result files the folder copy holds when the originals moved:
   * the shell answers each file's usable path, and a changed one is saved.
   */
  async recoverLocalResults(record: HistoryRecord): Promise<HistoryRecord> {
    const folder = deliveryState(record).folder;
    const copies = folder.paths ?? [];
    if (folder.status !== 'succeeded' || copies.length === 0) return record;
    const sources = localResultFiles(record);
    let answer: string[];
    try {
      answer = strings(await this.ports.client.resolveResultPaths(sources, copies));
    } catch (error) {
      this.ports.notify('error', `恢复本地结果失败：${messageOf(error)}`);
      throw new StopAction();
    }
    const moved = new Map<string, string>();
    sources.forEach((old, i) => {
      const now = answer[i];
      if (now && now !== old) moved.set(old, now);
    });
    if (moved.size === 0) return record;
    const follow = (path: unknown) => (typeof path === 'string' ? (moved.get(path) ?? path) : path);
    let next: HistoryRecord = { ...record };
    if (Array.isArray(record.results)) next.results = record.results.map((r) => (isObject(r) ? { ...r, localPath: follow(r.localPath) } : r)) as JsonObject[];
    if (isObject(record.video)) next.video = { ...record.video, localPath: follow(record.video.localPath) };
    if (isObject(record.delivery) && Array.isArray(record.delivery.eagleFiles)) {
      next = this.withDelivery(next, (d) => {
        d.eagleFiles = (d.eagleFiles as unknown[]).map((f) => (isObject(f) ? { ...f, localPath: follow(f.localPath) } : f));
      });
    }
    await this.replace(next);
    return next;
  }

  private async runOn(id: string, action: CardAction, body: (record: HistoryRecord) => Promise<void>): Promise<void> {
    const record = this.find(id);
    if (!record || this.state.running.has(id)) return;
    this.set({ running: new Map(this.state.running).set(id, action) });
    try {
      await body(record);
    } catch (error) {
      if (!(error instanceof StopAction)) throw error;
    } finally {
      const running = new Map(this.state.running);
      running.delete(id);
      this.set({ running });
    }
  }

  retryEagle(id: string): Promise<void> {
    return this.runOn(id, 'retryEagle', async (stored) => {
      try {
        const record = await this.recoverLocalResults(stored);
        const local = localResultFiles(record);
        if (local.length === 0) {
          this.ports.notify('warning', '这条记录没有可回存的本地结果。');
          return;
        }
        const storedFiles = deliveryState(record).eagleFiles;
        const files: EagleFile[] = storedFiles.length > 0 ? storedFiles : local.map((localPath) => ({ localPath, status: 'failed' as const }));
        const sent = files.filter((f) => f.status === 'failed').map((f) => f.localPath);
        if (sent.length === 0) {
          this.ports.notify('warning', '没有可安全重试的 Eagle 文件；请先在 Eagle 中确认未知项。');
          return;
        }
        const answered = new Map<string, EagleFile>();
        try {
          const reply = await this.ports.client.archiveToEagle(sent, eagleProjectName(record), typeof record.standardName === 'string' ? record.standardName : '');
          for (const f of Array.isArray(reply) ? reply : []) {
            if (!isObject(f) || typeof f.localPath !== 'string') continue;
            const status = STATUSES.includes(f.status as StepStatus) ? (f.status as StepStatus) : 'unknown';
            answered.set(f.localPath, typeof f.error === 'string' && f.error ? { localPath: f.localPath, status, error: eagleFailureText(f.error) } : { localPath: f.localPath, status });
          }
          // A sent file the reply does not mention cannot be known to have arrived.
          for (const path of sent) if (!answered.has(path)) answered.set(path, { localPath: path, status: 'unknown' });
        } catch (error) {
          const text = messageOf(error);
          for (const path of sent) answered.set(path, { localPath: path, status: classifyDeliveryError(text), error: eagleFailureText(text) });
        }
        const eagleFiles = files.map((f) => answered.get(f.localPath) ?? f);
        const eagle = aggregateEagleFiles(eagleFiles);
        const next = this.withDelivery({ ...record, eagleState: eagle.status === 'succeeded' ? 'saved' : 'pending' }, (d) => {
          d.eagleFiles = eagleFiles;
          d.eagle = eagle;
        });
        await this.replace(next);
        if (eagle.status === 'succeeded') this.ports.notify('success', '已重新回存到 Eagle。');
        else if (eagle.status === 'unknown') this.ports.notify('warning', 'Eagle 回存结果未知，已停止自动重试，请先在 Eagle 中确认。');
        else this.ports.notify('warning', 'Eagle 仍有部分文件回存失败。');
      } catch (error) {
        if (error instanceof StopAction) throw error;
        this.ports.notify('error', `Eagle 回存失败：${messageOf(error)}`);
      }
    });
  }

  retryFolder(id: string): Promise<void> {
    return this.runOn(id, 'retryFolder', async (stored) => {
      if (deliveryState(stored).folder.status !== 'failed') return;
      const dir = this.ports.outputDir();
      if (!dir) {
        this.ports.notify('warning', '请先在创建页选择结果保存目录。');
        return;
      }
      const record = await this.recoverLocalResults(stored);
      const files = localResultFiles(record);
      if (files.length === 0) {
        this.ports.notify('warning', '这条记录没有可保存的本地结果。');
        return;
      }
      try {
        const paths = strings(await this.ports.client.saveResultsToFolder(files, dir, folderBaseName(record)));
        await this.replace(this.withDelivery(record, (d) => (d.folder = { status: 'succeeded', paths })));
        this.ports.notify('success', '已保存到指定目录。');
      } catch (error) {
        const text = messageOf(error);
        await this.replace(this.withDelivery(record, (d) => (d.folder = { status: 'failed', error: text })));
        this.ports.notify('error', `保存到指定目录失败：${text}`);
      }
    });
  }

  retryDownload(id: string): Promise<void> {
    return this.runOn(id, 'retryDownload', async (record) => {
      if (!record.sourceTaskId || deliveryState(record).download.status !== 'failed') return;
      await this.ports.retryDownload(record);
    });
  }

  private async openWith(id: string, open: (path: string) => Promise<unknown>): Promise<void> {
    const stored = this.find(id);
    if (!stored) return;
    try {
      const record = await this.recoverLocalResults(stored);
      const first = localResultFiles(record)[0];
      if (!first) {
        this.ports.notify('warning', '这条记录没有可打开的本地结果。');
        return;
      }
      await open(first);
    } catch (error) {
      if (error instanceof StopAction) return;
      this.ports.notify('error', `无法打开结果：${messageOf(error)}`);
    }
  }

  openFile(id: string): Promise<void> {
    return this.openWith(id, (path) => this.ports.client.openResultFile(path));
  }

  revealFile(id: string): Promise<void> {
    return this.openWith(id, (path) => this.ports.client.revealResultFile(path));
  }

  setShortlisted(ids: readonly string[], excellent: boolean): Promise<void> | void {
    const chosen = new Set(ids);
    return this.ports.changeHistory((history) => history.map((r) => (chosen.has(r.id) ? { ...r, excellent } : r)));
  }

  /** Copies the selected records' files into one chosen folder, "{i}-{name}" each. */
  async exportRecords(ids: readonly string[]): Promise<void> {
    if (ids.length > MAX_SELECTED || this.state.batch) {
      this.ports.notify('warning', '一次最多导出 20 条方案，请等待当前操作结束。');
      return;
    }
    this.set({ batch: 'export' });
    try {
      const folder = await this.ports.pickFolder('选择批量导出目录');
      if (!folder) return;
      let copied = 0;
      const failures: string[] = [];
      for (const [n, id] of ids.entries()) {
        const position = n + 1;
        const stored = this.find(id);
        if (!stored) continue;
        try {
          const record = await this.recoverLocalResults(stored);
          const files = localResultFiles(record);
          if (files.length === 0) throw new Error('本地结果缺失，请先重试下载。');
          const paths = strings(await this.ports.client.saveResultsToFolder(files, folder, exportBaseName(position, record)));
          if (paths.length < files.length) throw new Error('部分文件未能复制，请检查目标目录。');
          copied += paths.length;
          await this.replace(this.withDelivery(record, (d) => (d.folder = { status: 'succeeded', paths })));
        } catch (error) {
          if (error instanceof StopAction) failures.push(`第 ${position} 条：恢复本地结果失败`);
          else failures.push(`第 ${position} 条：${messageOf(error)}`);
        }
      }
      const summary = `已导出 ${copied} 个文件。`;
      if (failures.length > 0) this.ports.notify('warning', `${summary}${failures.length} 条记录导出失败：${failures.join('；')}`);
      else this.ports.notify('success', summary);
    } catch (error) {
      this.ports.notify('error', `批量导出失败：${messageOf(error)}`);
    } finally {
      this.set({ batch: null });
    }
  }

  /** One image node per local result image of the records, on the open canvas. */
  async addToCanvas(ids: readonly string[]): Promise<void> {
    const { canvas, notify } = this.ports;
    if (this.state.batch === 'canvas') {
      notify('warning', '正在向画布添加素材，请稍候。');
      return;
    }
    if (this.state.batch || !canvas) {
      notify('warning', NO_OPEN_CANVAS);
      return;
    }
    const chosen = new Set(ids);
    const records = this.ports.records().filter((r) => chosen.has(r.id));
    this.set({ batch: 'canvas' });
    try {
      const { added, projectName } = await addRecordsToCanvas(records, canvas, (r) => this.recoverLocalResults(r));
      notify('success', `已向“${projectName}”加入 ${added} 张素材图片。`);
    } catch (error) {
      if (error instanceof StopAction) return;
      if (error instanceof CanvasAddRefusal) notify('warning', error.message);
      else notify('error', `加入画布失败：${messageOf(error)}`);
    } finally {
      this.set({ batch: null });
    }
  }

  async clearFailed(): Promise<boolean> {
    const n = this.ports.records().filter((r) => r.status === 'failed').length;
    if (n === 0) return false;
    const ok = await this.ports.confirm(`将删除 ${n} 条失败的本地生图历史记录。成功案例、已生成的图片、Eagle 文件、队列任务和云端数据均不受影响。`, {
      title: '清除失败案例',
      okLabel: '清除',
      cancelLabel: '取消',
    });
    if (!ok) return false;
    this.ports.removeRecords((r) => r.status !== 'failed', false);
    this.ports.notify('success', `已清除 ${n} 条失败案例。`);
    return true;
  }

  async clearAll(): Promise<boolean> {
    const n = this.ports.records().length;
    const ok = await this.ports.confirm(`将一次性删除全部 ${n} 条本地生图历史记录，且无法恢复。已生成的图片文件、Eagle 文件、队列任务和云端数据均不受影响。`, {
      title: '清除所有历史',
      okLabel: '全部清除',
      cancelLabel: '取消',
    });
    if (!ok) return false;
    this.ports.removeRecords(() => false, true);
    this.ports.notify('success', `已清除全部 ${n} 条生图历史。`);
    return true;
  }
}

/** Records of a selection that can be compared or exported, in the history's order. */
export function selectedRecords(records: readonly HistoryRecord[], ids: readonly string[]): HistoryRecord[] {
  const chosen = new Set(ids);
  return records.filter((r) => chosen.has(r.id));
}

export const isImageRecord = (record: HistoryRecord) => recordMediaType(record) === 'image';
