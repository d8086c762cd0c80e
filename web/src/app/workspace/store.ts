// The workspace document held by the root: read once (and on "重新读取"),
// every change saved through one ordered queue, nothing saved before a read
// succeeded, Eagle inbox batches acknowledged only after a save that holds
// their assets, and the history retention cleanup with its one-step restore.
//
//   const store = new WorkspaceStore({ client, notify, clock, prefs, readCanvas: loadCanvasDocument });
//   await store.read();                                   // AppController.readWorkspace; reloadWorkspace on "重新读取"
//   store.update({ references: [...] });                  // saved 300 ms after the last change
//   store.changeHistory((list) => [record, ...list]);     // saved at once (scheduleWorkspaceSave)
//   await store.forceWorkspaceSave();                     // on disk before the caller goes on; rejects on failure
//   store.runRetentionCleanup({ force: true, policy });   // the settings page; restoreLastCleanup() undoes it
//   const view = useWorkspace(store);                     // React (./useWorkspace.ts)
//
// `store.saving` is the chain the exit flush waits for (AppController).

import type { Clock, Preferences, TimerId } from '../../lib/services';
import { isObject, type JsonObject } from '../../lib/values';
import { fillHistoryStandardIds, type StandardRecord } from '../../pages/standards/records';
import { messageOf } from '../../platform/errors';
import type { WorkspaceSaving } from './saving';
import type { NoticeKind } from '../../lib/notifications';
import { buildWorkspaceDocument, historyTaskId, readWorkspaceDocumentInSlices, recordTime, type HeldWorkspace, type HistoryRecord } from './document';
import {
  CLEANUP_INTERVAL_MS,
  CLEANUP_MIN_AGE_MS,
  RETENTION_LAST_CLEANUP_KEY,
  RETENTION_LAST_COUNT_KEY,
  RETENTION_POLICY_KEY,
  RETENTION_POLICY_SAVED_KEY,
  readLastCleanup,
  readRetentionPolicy,
  retentionKeeps,
  type RetentionPolicy,
} from './retention';
import { WorkspaceSaveQueue } from './saveQueue';

export const SAVE_DEBOUNCE_MS = 300;
export const EAGLE_POLL_MS = 1200;
export const UNREAD_SAVE_MESSAGE = '本地工作区尚未成功读取，已阻止覆盖保存。请重试读取。';

export interface WorkspaceCommands {
  getWorkspace(): Promise<unknown>;
  saveWorkspace(data: unknown): Promise<unknown>;
  listDeletedLocalProjectIds(): Promise<unknown>;
  listPendingLocalProjectDeletionIds(): Promise<unknown>;
  consumeEagleInboxDetailed(): Promise<unknown>;
  acknowledgeEagleInbox(batchId: string): Promise<unknown>;
}

export interface WorkspaceStoreServices {
  client: WorkspaceCommands;
  notify(kind: NoticeKind, text: string): void;
  clock: Clock;
  prefs: Preferences;
  /** The canvas reader (checkpoints must pass it); throws on a canvas that must not be saved over. */
  readCanvas(canvas: unknown): unknown;
  /** Poll the Eagle inbox once the workspace was read (off while the shell lacks the inbox commands). */
  eagleInbox?: boolean;
  /** References arrived from Eagle: the root shows the create page. */
  onReferencesArrived?(): void;
  /** After a cleanup: tasks no longer queued lose their held state (task tracking). */
  onTaskQueuePruned?(queue: readonly string[]): void;
  /** A turn of the page's event loop between the slices of a long read (default: a posted message). */
  pause?(): Promise<void>;
}

/** A macrotask: input and painting run before the read goes on. */
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export interface WorkspaceView {
  read: boolean;
  /** The last read's failure, shown in the root's alert panel. */
  error: string | null;
  held: HeldWorkspace | null;
  /**
   * The workspace's own canvas, read with the canvas reader, for the node state used while no
   * project is open; changes there are never written back (null when it cannot be read).
   */
  looseCanvas: unknown;
  deletedProjectIds: readonly string[];
  pendingDeletionIds: readonly string[];
  savePending: boolean;
  retentionPolicy: RetentionPolicy;
  savedRetentionPolicy: RetentionPolicy;
  lastCleanupAt: number;
  lastCleanupCount: number | null;
  cleanupRunning: boolean;
}

/** The parts of the held state a change may replace. */
export type WorkspacePatch = Partial<Omit<HeldWorkspace, 'canvas'>>;

/** Keys whose change restarts the debounce timer. */
const DEBOUNCED_KEYS: readonly (keyof HeldWorkspace)[] = [
  'history',
  'standards',
  'standardFolders',
  'references',
  'downloadRetries',
  'taskQueueIds',
  'clearedTaskIds',
  'deletedHistoryTaskIds',
  'knownTaskIds',
];

export interface EagleBatch {
  batchId?: unknown;
  assets?: unknown;
  warnings?: unknown;
}

const stringList = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

export class WorkspaceStore {
  private view: WorkspaceView;
  private readonly listeners = new Set<() => void>();
  private readonly queue = new WorkspaceSaveQueue();
  private rootChain: Promise<void> = Promise.resolve();
  private debounce: TimerId | null = null;
  private pollTimer: TimerId | null = null;
  private cleanupTimer: TimerId | null = null;
  private polling = false;
  private changeSerial = 0;
  private readSerial = 0;
  private disposed = false;
  /** Eagle batch id to the ids of its assets still awaiting a save. */
  private readonly pendingBatches = new Map<string, string[]>();

  constructor(private readonly services: WorkspaceStoreServices) {
    const policy = readRetentionPolicy(services.prefs);
    const last = readLastCleanup(services.prefs);
    this.view = {
      read: false,
      error: null,
      held: null,
      looseCanvas: null,
      deletedProjectIds: [],
      pendingDeletionIds: [],
      savePending: false,
      retentionPolicy: policy,
      savedRetentionPolicy: policy,
      lastCleanupAt: last.at,
      lastCleanupCount: last.count,
      cleanupRunning: false,
    };
    this.queue.setSave((document) => this.writeWorkspace(document));
  }

  getState = (): WorkspaceView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<WorkspaceView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private get held(): HeldWorkspace {
    if (!this.view.held) throw new Error(UNREAD_SAVE_MESSAGE);
    return this.view.held;
  }

  dispose(): void {
    this.disposed = true;
    for (const timer of [this.debounce, this.pollTimer]) if (timer !== null) this.services.clock.clearTimeout(timer);
    if (this.cleanupTimer !== null) this.services.clock.clearInterval(this.cleanupTimer);
    this.debounce = this.pollTimer = this.cleanupTimer = null;
    this.listeners.clear();
  }

  // ---- reading -------------------------------------------------------------

  /** The start-up read, also the button "重新读取". Resolves in every case; the outcome is in the view. */
  async read(): Promise<void> {
    const { client, notify } = this.services;
    const serial = ++this.readSerial;
    this.stopTimers();
    this.set({ read: false, error: null });
    try {
      const [deleted, pending] = await Promise.all([client.listDeletedLocalProjectIds(), client.listPendingLocalProjectDeletionIds()]);
      const document = await client.getWorkspace();
      const deletedProjectIds = stringList(deleted);
      const held = await readWorkspaceDocumentInSlices(document, { deletedProjectIds, readCanvas: this.services.readCanvas }, this.services.pause ?? nextTurn);
      if (serial !== this.readSerial) return;
      held.history = fillHistoryStandardIds(held.history, held.standards);
      this.queue.sync(buildWorkspaceDocument(held));
      const warning = isObject(document) && typeof document.workspaceWarning === 'string' ? document.workspaceWarning : '';
      if (warning) notify('warning', warning);
      let looseCanvas: unknown = null;
      try {
        looseCanvas = held.canvas === null ? null : this.services.readCanvas(held.canvas);
      } catch {
        // The stored canvas stays as it is; only the loose view of it is empty.
      }
      this.set({ held, looseCanvas, deletedProjectIds, pendingDeletionIds: stringList(pending), read: true, error: null, savePending: false });
      this.startTimers();
    } catch (error) {
      if (serial !== this.readSerial) return;
      const message = messageOf(error);
      notify('error', `读取本地工作区失败：${message}`);
      this.set({ read: false, error: message });
    }
  }

  /** The button "重新读取": the start-up read again. */
  reloadWorkspace(): Promise<void> {
    return this.read();
  }

  // ---- changes -------------------------------------------------------------

  /**
   * Replaces parts of the held state. Changes of the listed keys are saved
   * 300 ms after the last one; others wait for the next save.
   */
  update(patch: WorkspacePatch | ((held: HeldWorkspace) => WorkspacePatch)): void {
    const held = this.view.held;
    if (!held) return;
    const next = typeof patch === 'function' ? patch(held) : patch;
    const merged: HeldWorkspace = { ...held, ...next };
    if (next.history || next.standards) merged.history = fillHistoryStandardIds(merged.history, merged.standards);
    this.changeSerial += 1;
    this.set({ held: merged });
    if (DEBOUNCED_KEYS.some((key) => key in next)) this.restartDebounce();
  }

  /** Applies a change to the history list and requests a save at once. */
  changeHistory(change: (history: HistoryRecord[]) => HistoryRecord[]): Promise<void> {
    this.update((held) => ({ history: change(held.history) }));
    return this.scheduleWorkspaceSave();
  }

  registerKnownTaskIds(ids: readonly string[]): Promise<void> {
    this.update((held) => ({ knownTaskIds: new Set([...held.knownTaskIds, ...ids]) }));
    return this.scheduleWorkspaceSave();
  }

  pruneKnownTaskIds(ids: readonly string[]): Promise<void> {
    this.update((held) => {
      const known = new Set(held.knownTaskIds);
      for (const id of ids) known.delete(id);
      return { knownTaskIds: known };
    });
    return this.scheduleWorkspaceSave();
  }

  /** The standards page's save: the list goes into the document and is saved at once. */
  saveStandards(standards: StandardRecord[]): Promise<void> {
    this.update({ standards });
    return this.forceWorkspaceSave();
  }

  /** Removes a reference; a pending Eagle batch without assets left is acknowledged by the next save. */
  removeReference(id: string): void {
    for (const [batch, ids] of this.pendingBatches) if (ids.includes(id)) this.pendingBatches.set(batch, ids.filter((x) => x !== id));
    this.update((held) => ({ references: held.references.filter((r) => r.id !== id) }));
  }

  private restartDebounce(): void {
    if (!this.view.read) return;
    if (this.debounce !== null) this.services.clock.clearTimeout(this.debounce);
    this.debounce = this.services.clock.setTimeout(() => {
      this.debounce = null;
      void this.scheduleWorkspaceSave();
    }, SAVE_DEBOUNCE_MS);
  }

  // ---- saving --------------------------------------------------------------

  /** Requests a save; a burst of requests leads to one save of the newest state. */
  scheduleWorkspaceSave(): Promise<void> {
    this.set({ savePending: true });
    const step = this.rootChain.then(async () => {
      if (!this.view.savePending) return;
      this.set({ savePending: false });
      try {
        this.queue.sync(buildWorkspaceDocument(this.held));
        await this.queue.saveLatest();
      } catch (error) {
        this.set({ savePending: true });
        this.services.notify('error', `保存本地工作区失败：${messageOf(error)}`);
      }
    });
    this.rootChain = step;
    return step;
  }

  /** Saves the current state at once, through the queue; rejects when that save fails. */
  async forceWorkspaceSave(): Promise<void> {
    const serial = this.changeSerial;
    this.queue.sync(buildWorkspaceDocument(this.held));
    await this.queue.forcePersist();
    // The disk now holds every change made so far: nothing is left waiting.
    if (serial === this.changeSerial) {
      if (this.debounce !== null) this.services.clock.clearTimeout(this.debounce);
      this.debounce = null;
      if (this.view.savePending) this.set({ savePending: false });
    }
  }

  /** Removes a task id from the latest document's known ids and saves. */
  pruneLatest(taskId: string): Promise<void> {
    return this.queue.prune(taskId);
  }

  /** The queue's save function: refused before the workspace was read. */
  private async writeWorkspace(document: JsonObject): Promise<void> {
    if (!this.view.read || !this.view.held) throw new Error(UNREAD_SAVE_MESSAGE);
    document.standardFolders = this.view.held.standardFolders;
    await this.saveWorkspaceAndAcknowledgeInbox(document);
  }

  /** Saves, then acknowledges the Eagle batches whose assets all are in the saved references. */
  private async saveWorkspaceAndAcknowledgeInbox(document: JsonObject): Promise<void> {
    const referenceIds = new Set(
      (Array.isArray(document.references) ? document.references : []).map((r) => (isObject(r) ? r.id : undefined)),
    );
    const noted: [string, string[]][] = [];
    for (const [batch, ids] of this.pendingBatches) if (ids.every((id) => referenceIds.has(id))) noted.push([batch, ids]);
    await this.services.client.saveWorkspace(document);
    for (const [batch, ids] of noted) {
      await this.services.client.acknowledgeEagleInbox(batch);
      if (this.pendingBatches.get(batch) === ids) this.pendingBatches.delete(batch);
    }
  }

  /** For the exit flush (AppController.flushAllBeforeExit). */
  readonly saving: WorkspaceSaving = {
    force: () => this.forceWorkspaceSave(),
    saveLatest: () => this.scheduleWorkspaceSave(),
    settled: async () => {
      await this.rootChain;
      await this.queue.settled();
    },
    pending: () => this.view.savePending || this.debounce !== null,
  };

  // ---- timers --------------------------------------------------------------

  private startTimers(): void {
    if (this.services.eagleInbox) void this.pollEagleInbox();
    this.restartCleanupTimer();
  }

  private stopTimers(): void {
    const { clock } = this.services;
    if (this.debounce !== null) clock.clearTimeout(this.debounce);
    if (this.pollTimer !== null) clock.clearTimeout(this.pollTimer);
    if (this.cleanupTimer !== null) clock.clearInterval(this.cleanupTimer);
    this.debounce = this.pollTimer = this.cleanupTimer = null;
  }

  // ---- Eagle inbox -----------------------------------------------------------

  pendingEagleBatches(): ReadonlyMap<string, readonly string[]> {
    return this.pendingBatches;
  }

  /** One poll; the next follows 1200 ms after it settles. */
  async pollEagleInbox(): Promise<void> {
    if (this.polling || !this.view.read || this.disposed) return;
    this.polling = true;
    try {
      const batch = (await this.services.client.consumeEagleInboxDetailed()) as EagleBatch | null;
      if (batch) this.handleEagleBatch(batch);
      if (this.pendingBatches.size > 0) void this.scheduleWorkspaceSave();
    } catch (error) {
      this.services.notify('error', `接收 Eagle 素材失败：${messageOf(error)}`);
    } finally {
      this.polling = false;
      if (this.services.eagleInbox && this.view.read && !this.disposed) {
        if (this.pollTimer !== null) this.services.clock.clearTimeout(this.pollTimer);
        this.pollTimer = this.services.clock.setTimeout(() => {
          this.pollTimer = null;
          void this.pollEagleInbox();
        }, EAGLE_POLL_MS);
      }
    }
  }

  /** A batch from the inbox (also the create page's manual consume). */
  handleEagleBatch(batch: EagleBatch): void {
    const batchId = typeof batch.batchId === 'string' ? batch.batchId : '';
    if (!batchId || this.pendingBatches.has(batchId) || !this.view.held) return;
    const assets = (Array.isArray(batch.assets) ? batch.assets : []).filter(
      (a): a is JsonObject => isObject(a) && typeof a.id === 'string',
    );
    const warnings = stringList(batch.warnings);
    this.pendingBatches.set(
      batchId,
      assets.map((a) => a.id as string),
    );
    if (assets.length > 0) {
      const known = new Set(this.view.held.references.map((r) => r.id));
      const fresh = assets.filter((a) => !known.has(a.id)).length;
      const incoming = new Set(assets.map((a) => a.id));
      this.update((held) => ({ references: [...assets, ...held.references.filter((r) => !incoming.has(r.id))] }));
      this.services.onReferencesArrived?.();
      if (fresh > 0) this.services.notify('success', `已从 Eagle 接收 ${fresh} 张参考素材。`);
    }
    if (warnings.length > 0) {
      this.services.notify('warning', `Eagle 已接收 ${assets.length} 张，${warnings.length} 张失败：${warnings.join('；')}`);
    }
    void this.scheduleWorkspaceSave();
  }

  // ---- retention cleanup -------------------------------------------------------

  /** The settings page's save of a new policy: both copies stored, automatic runs follow it. */
  setSavedRetentionPolicy(policy: RetentionPolicy): void {
    const { prefs } = this.services;
    prefs.set(RETENTION_POLICY_SAVED_KEY, policy);
    prefs.set(RETENTION_POLICY_KEY, policy);
    const changed = policy !== this.view.savedRetentionPolicy;
    this.set({ retentionPolicy: policy, savedRetentionPolicy: policy });
    if (changed && this.view.read) this.restartCleanupTimer();
  }

  /** The settings page's working copy. */
  setRetentionPolicy(policy: RetentionPolicy): void {
    this.set({ retentionPolicy: policy });
  }

  private restartCleanupTimer(): void {
    const { clock } = this.services;
    if (this.cleanupTimer !== null) clock.clearInterval(this.cleanupTimer);
    const run = () => {
      this.runRetentionCleanup({ force: false, policy: this.view.savedRetentionPolicy }).catch((error) =>
        this.services.notify('error', `历史清理未完成，记录已保留：${messageOf(error)}`),
      );
    };
    this.cleanupTimer = clock.setInterval(run, CLEANUP_INTERVAL_MS);
    run();
  }

  /** Removes the records the policy no longer keeps (restricted to `recordIds` when given); resolves with their number. */
  async runRetentionCleanup(options: { force: boolean; policy: RetentionPolicy; recordIds?: ReadonlySet<string> }): Promise<number> {
    const { clock, prefs } = this.services;
    if (options.policy === 'off' || this.view.cleanupRunning || !this.view.read) return 0;
    if (!options.force) {
      const last = this.view.lastCleanupAt;
      if (last === 0 || clock.now() - last < CLEANUP_MIN_AGE_MS) return 0;
    }
    this.set({ cleanupRunning: true });
    try {
      const removed = await this.removeExpired(options.policy, options.recordIds);
      const at = clock.now();
      prefs.set(RETENTION_LAST_CLEANUP_KEY, String(at));
      prefs.set(RETENTION_LAST_COUNT_KEY, String(removed));
      this.set({ lastCleanupAt: at, lastCleanupCount: removed });
      this.services.onTaskQueuePruned?.(this.held.taskQueueIds);
      if (removed > 0) this.services.notify('info', `已清理 ${removed} 条过期记录，可在设置中恢复上次清理。`);
      return removed;
    } finally {
      this.set({ cleanupRunning: false });
    }
  }

  private expired(policy: RetentionPolicy, recordIds: ReadonlySet<string> | undefined): HistoryRecord[] {
    const now = this.services.clock.now();
    return this.held.history.filter((r) => (!recordIds || recordIds.has(r.id)) && !retentionKeeps(policy, r, now));
  }

  /** Two phases, each saved: first the backup alone, then the removal. */
  private async removeExpired(policy: RetentionPolicy, recordIds: ReadonlySet<string> | undefined): Promise<number> {
    const first = this.expired(policy, recordIds);
    if (first.length === 0) return 0;
    const before = this.held;
    const oldBackup = {
      historyCleanupBackup: before.historyCleanupBackup,
      historyCleanupQueueIds: before.historyCleanupQueueIds,
      historyCleanupAddedTombstones: before.historyCleanupAddedTombstones,
    };
    const backupOf = (records: HistoryRecord[], held: HeldWorkspace) => {
      const taskIds = records.map(historyTaskId).filter((id): id is string => Boolean(id));
      const queue = new Set(held.taskQueueIds);
      return {
        historyCleanupBackup: records,
        historyCleanupQueueIds: taskIds.filter((id) => queue.has(id)),
        historyCleanupAddedTombstones: taskIds.filter((id) => !held.deletedHistoryTaskIds.has(id)),
      };
    };

    this.update((held) => backupOf(first, held));
    try {
      await this.forceWorkspaceSave();
    } catch (error) {
      this.update(oldBackup);
      throw error;
    }

    const firstIds = new Set(first.map((r) => r.id));
    const still = this.expired(policy, recordIds).filter((r) => firstIds.has(r.id));
    if (still.length === 0) {
      this.update(oldBackup);
      await this.forceWorkspaceSave();
      return 0;
    }
    const removedIds = new Set(still.map((r) => r.id));
    const phase2Backup = backupOf(still, this.held);
    const removedTaskIds = new Set(still.map(historyTaskId).filter((id): id is string => Boolean(id)));
    this.update((held) => ({
      ...phase2Backup,
      history: held.history.filter((r) => !removedIds.has(r.id)),
      taskQueueIds: held.taskQueueIds.filter((id) => !removedTaskIds.has(id)),
      deletedHistoryTaskIds: new Set([...held.deletedHistoryTaskIds, ...removedTaskIds]),
    }));
    try {
      await this.forceWorkspaceSave();
    } catch (error) {
      this.update((held) => {
        const tombstones = new Set(held.deletedHistoryTaskIds);
        for (const id of phase2Backup.historyCleanupAddedTombstones) tombstones.delete(id);
        return {
          history: sortNewestFirst([...held.history, ...still.filter((r) => !held.history.some((h) => h.id === r.id))]),
          taskQueueIds: [...held.taskQueueIds, ...phase2Backup.historyCleanupQueueIds.filter((id) => !held.taskQueueIds.includes(id))],
          deletedHistoryTaskIds: tombstones,
        };
      });
      throw error;
    }
    return still.length;
  }

  /** The settings page's restore of the last cleanup; resolves with the number of records added. */
  async restoreLastCleanup(): Promise<number> {
    const held = this.view.held;
    if (!held || this.view.cleanupRunning || held.historyCleanupBackup.length === 0) return 0;
    const ids = new Set(held.history.map((r) => r.id));
    const taskIds = new Set(held.history.map(historyTaskId).filter(Boolean));
    const added = held.historyCleanupBackup.filter((r) => !ids.has(r.id) && !(historyTaskId(r) && taskIds.has(historyTaskId(r))));
    const history = sortNewestFirst([...held.history, ...added]);
    const mergedTasks = new Set(history.map(historyTaskId).filter(Boolean));
    const backQueue = held.historyCleanupQueueIds.filter((id) => mergedTasks.has(id) && !held.taskQueueIds.includes(id));
    const tombstones = new Set(held.deletedHistoryTaskIds);
    for (const id of held.historyCleanupAddedTombstones) tombstones.delete(id);
    const oldBackup = {
      historyCleanupBackup: held.historyCleanupBackup,
      historyCleanupQueueIds: held.historyCleanupQueueIds,
      historyCleanupAddedTombstones: held.historyCleanupAddedTombstones,
    };
    this.update({
      history,
      taskQueueIds: [...held.taskQueueIds, ...backQueue],
      deletedHistoryTaskIds: tombstones,
      historyCleanupBackup: [],
      historyCleanupQueueIds: [],
      historyCleanupAddedTombstones: [],
    });
    try {
      await this.forceWorkspaceSave();
    } catch (error) {
      this.update(oldBackup);
      this.services.notify('error', `恢复未保存，请重试：${messageOf(error)}`);
      return 0;
    }
    this.setSavedRetentionPolicy('off');
    this.services.notify('success', `已恢复 ${added.length} 条历史记录，自动清理已关闭。`);
    return added.length;
  }
}

/** Newest first; records without a valid time go last, in their order. */
export function sortNewestFirst(history: HistoryRecord[]): HistoryRecord[] {
  const time = (r: HistoryRecord) => {
    const t = recordTime(r);
    return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
  };
  return [...history].sort((a, b) => time(b) - time(a));
}
