// Generation tasks of this installation, from the unconfirmed key saved before
// anything is sent to the recorded outcome: submission, polling with back-off,
// lookup of lost receipts, resume after a restart, the queue and its banner.
//
//   const tracker = new TaskTracker({ client, workspace, clock, uuid, notify, finalize });
//   tracker.resume();                          // once the workspace was read
//   await tracker.submitCreate(request);       // the create page's generation
//   tracker.subscribeTask(id, render);         // one task card follows one task
//
// A task card subscribes to its own task, so one task's change re-renders one card.

import type { Clock, TimerId } from '../../lib/services';
import { isObject, isUuidV4, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { NoticeKind } from '../../lib/notifications';
import type { HeldWorkspace, HistoryRecord, WorkspacePatchLike } from './workspacePort';
import { SubmissionClaims, submitClaimedKeys, type SubmitReply } from '../../generation/claims';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { fallbackSnapshot } from '../../generation/snapshot';
import {
  HOUR_MS,
  LOOKUP_CHUNK,
  isActiveStatus,
  isEndedStatus,
  isRateLimitError,
  isTaskNotFound,
  lookupRouteMissing,
  pollDelay,
  readTaskDetail,
  retryDue,
  taskBannerSummary,
  type BannerSummary,
  type TaskDetail,
} from './schedule';
import { submitFailureText, submitSummary } from '../../pages/create/request';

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
  /** Create-page results and failures of the session (Part of finalisation). */
  results: readonly { taskId: string; index: number; url: string; localPath: string }[];
  failures: readonly { index: number; stage: string; message: string }[];
  lastDurationMs: number;
}

type Listener = () => void;

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : isObject(value) && Array.isArray(value.items) ? value.items : []);

export class TaskTracker {
  readonly claims: SubmissionClaims;
  readonly states = new Map<string, TaskDetail>();
  readonly pollingSet = new Set<string>();
  readonly finalised = new Set<string>();
  lookupAvailability: 'unknown' | 'available' | 'unavailable' = 'unknown';

  private view: TrackerView = {
    queue: [],
    polling: false,
    pollMessage: '',
    banner: null,
    bannerVisible: false,
    results: [],
    failures: [],
    lastDurationMs: 0,
  };
  private readonly listeners = new Set<Listener>();
  private readonly taskListeners = new Map<string, Set<Listener>>();
  private pollTimer: TimerId | null = null;
  private ticking = false;
  private failures = 0;
  private looking = false;
  private dismissedKey = '';
  /** Found tasks being put into their nodes: their outcome waits for it. */
  private readonly adopting = new Map<string, Promise<void>>();
  private keyChecks: { from: readonly JsonObject[] | null; unavailable: boolean; map: Map<string, boolean> } = { from: null, unavailable: false, map: new Map() };
  private bannerTimer: TimerId | null = null;
  private disposed = false;

  constructor(private readonly services: TrackerServices) {
    this.claims = new SubmissionClaims(services.v4);
  }

  /**
   * Generation still under way (the update's install question): the distinct
   * task ids queued, running or pending confirmation, plus the submission keys
   * not yet confirmed.
   */
  inFlightCount(): number {
    let count = 0;
    for (const detail of this.states.values()) if (isActiveStatus(detail.status) || detail.status === 'pending_confirmation') count += 1;
    const keys = new Set<unknown>((this.services.workspace.getState().held?.unconfirmedKeys ?? []).map((e) => e.key));
    keys.delete(undefined);
    return count + keys.size;
  }

  /** Each unconfirmed key: true once a lookup answered without its task (or no lookup can be made). */
  unconfirmedKeyChecks(): ReadonlyMap<string, boolean> {
    const entries = this.held()?.unconfirmedKeys ?? null;
    const unavailable = this.lookupAvailability === 'unavailable';
    if (this.keyChecks.from !== entries || this.keyChecks.unavailable !== unavailable) {
      const map = new Map<string, boolean>();
      for (const e of entries ?? []) if (typeof e.key === 'string') map.set(e.key, unavailable || typeof e.lastCheckedAt === 'string');
      this.keyChecks = { from: entries, unavailable, map };
    }
    return this.keyChecks.map;
  }

  /** The finaliser is built on the tracker, so it joins afterwards. */
  setFinalizer(finalize: NonNullable<TrackerServices['finalize']>): void {
    this.services.finalize = finalize;
  }

  // ---- subscriptions -----------------------------------------------------

  getView = (): TrackerView => this.view;
  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getTask = (id: string): TaskDetail | undefined => this.states.get(id);
  subscribeTask = (id: string, listener: Listener): (() => void) => {
    let set = this.taskListeners.get(id);
    if (!set) this.taskListeners.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.taskListeners.delete(id);
    };
  };

  private setView(patch: Partial<TrackerView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private notifyTask(id: string): void {
    for (const l of [...(this.taskListeners.get(id) ?? [])]) l();
  }

  /** Replaces a task's state when it changed; the banner follows. */
  setState(id: string, detail: TaskDetail): void {
    const before = this.states.get(id);
    if (before && JSON.stringify(before) === JSON.stringify(detail)) return;
    this.states.set(id, detail);
    this.notifyTask(id);
    this.refreshBanner();
  }

  private held(): HeldWorkspace | null {
    return this.services.workspace.getState().held;
  }

  private cleared(): Set<string> {
    return new Set(this.held()?.clearedTaskIds ?? []);
  }

  private refreshBanner(): void {
    const summary = taskBannerSummary(this.view.queue, this.states);
    const key = summary?.key ?? '';
    const old = this.view.banner;
    if (old?.key === key && old?.text === summary?.text) return;
    if (key !== this.dismissedKey) this.dismissedKey = '';
    if (this.bannerTimer !== null) this.services.clock.clearTimeout(this.bannerTimer);
    this.bannerTimer = null;
    const visible = !!summary && key !== this.dismissedKey;
    if (summary?.autoHideMs && visible) {
      this.bannerTimer = this.services.clock.setTimeout(() => {
        this.bannerTimer = null;
        this.dismissBanner();
      }, summary.autoHideMs);
    }
    this.setView({ banner: summary, bannerVisible: visible });
  }

  dismissBanner(): void {
    this.dismissedKey = this.view.banner?.key ?? '';
    this.setView({ bannerVisible: false });
  }

  private setQueue(queue: string[]): void {
    this.services.workspace.update({ taskQueueIds: queue });
    this.setView({ queue });
    this.refreshBanner();
  }

  private appendToQueue(ids: readonly string[]): void {
    const queue = [...this.view.queue];
    for (const id of ids) if (!queue.includes(id)) queue.push(id);
    if (queue.length !== this.view.queue.length) this.setQueue(queue);
  }

  /** Called once the workspace was read: the saved queue comes back. */
  adoptWorkspace(): void {
    const held = this.held();
    if (!held) return;
    const cleared = new Set(held.clearedTaskIds);
    this.finalised.clear();
    for (const r of held.history) if (typeof r.sourceTaskId === 'string') this.finalised.add(r.sourceTaskId);
    this.setView({ queue: held.taskQueueIds.filter((id) => !cleared.has(id)) });
    this.refreshBanner();
  }

  addCreateResults(results: TrackerView['results'], failures: TrackerView['failures']): void {
    if (results.length === 0 && failures.length === 0) return;
    this.setView({ results: [...this.view.results, ...results], failures: [...this.view.failures, ...failures] });
  }

  setLastDuration(ms: number): void {
    if (ms > 0) this.setView({ lastDurationMs: ms });
  }

  clearResults(): void {
    this.setView({ results: [] });
  }

  // ---- unconfirmed keys --------------------------------------------------

  async recordUnconfirmedKeys(keys: readonly string[], fingerprint: string, extra: JsonObject = {}): Promise<boolean> {
    const held = this.held();
    if (!held) return false;
    const present = new Set(held.unconfirmedKeys.map((e) => e.key));
    const added = keys.filter((k) => !present.has(k));
    const createdAt = new Date(this.services.clock.now()).toISOString();
    this.services.workspace.update((h) => ({
      unconfirmedKeys: [...h.unconfirmedKeys, ...added.map((key) => ({ key, fingerprint, createdAt, ...extra }))],
    }));
    try {
      await this.services.workspace.forceWorkspaceSave();
      return true;
    } catch {
      const gone = new Set(added);
      this.services.workspace.update((h) => ({ unconfirmedKeys: h.unconfirmedKeys.filter((e) => !gone.has(e.key as string)) }));
      return false;
    }
  }

  removeUnconfirmedKeys(keys: readonly string[]): void {
    const gone = new Set(keys);
    const held = this.held();
    if (!held || !held.unconfirmedKeys.some((e) => gone.has(e.key as string))) return;
    this.services.workspace.update((h) => ({ unconfirmedKeys: h.unconfirmedKeys.filter((e) => !gone.has(e.key as string)) }));
    void this.services.workspace.scheduleWorkspaceSave();
  }

  private registerKnown(id: string): Promise<void> {
    this.services.workspace.update((h) => ({ knownTaskIds: new Set([...h.knownTaskIds, id]) }));
    return this.services.workspace.scheduleWorkspaceSave();
  }

  // ---- create page submission -------------------------------------------

  async submitCreate(input: CreateSubmission): Promise<void> {
    const { clock, notify } = this.services;
    let claim;
    try {
      claim = this.claims.claimSubmission(input.fingerprint, input.count);
    } catch (error) {
      notify('error', messageOf(error));
      return;
    }
    if (!claim) return;
    if (!(await this.recordUnconfirmedKeys(claim.keys, input.fingerprint, { snapshot: input.snapshot }))) {
      this.claims.failClaim(claim);
      notify('error', SAVE_FAILED_CANCELLED);
      return;
    }
    const held = this.held();
    const tracked = new Set([...this.pollingSet, ...(held?.knownTaskIds ?? [])]);
    const acceptedIds: string[] = [];
    const { outcomes, accepted } = await submitClaimedKeys(
      claim,
      tracked,
      (key) => this.services.client.submitTask({ ...input.request, idempotencyKey: key }),
      async (reply: SubmitReply, key: string) => {
        const id = reply.taskId;
        acceptedIds.push(id);
        this.removeUnconfirmedKeys([key]);
        this.takeTask(id, input.snapshot, {
          id,
          status: 'queued',
          model: String(input.request.model ?? ''),
          prompt: String(input.request.prompt ?? ''),
          mediaType: 'image',
          items: [],
          reservedCents: typeof reply.reservedCents === 'number' ? reply.reservedCents : 0,
          createdAt: reply.createdAt || new Date(clock.now()).toISOString(),
          completedAt: null,
        });
        await this.registerKnown(id);
      },
    );
    const reasons: string[] = [];
    outcomes.forEach((outcome, i) => {
      if (!outcome.ok) reasons.push(`第 ${i + 1} 张：${submitFailureText(messageOf(outcome.error))}`);
    });
    if (accepted.length > 0) {
      this.appendToQueue(acceptedIds);
      this.services.refreshBalance?.();
    }
    if (reasons.length > 0) this.claims.failClaim(claim);
    else this.claims.succeedClaim(claim);
    if (accepted.length > 0) {
      this.dismissedKey = '';
      this.refreshBanner();
      this.setPolling(true);
    }
    void this.lookupUnconfirmedKeys();
    if (reasons.length > 0) for (const ms of LOOKUP_AFTER_FAILURE_MS) clock.setTimeout(() => void this.lookupUnconfirmedKeys(), ms);
    const summary = submitSummary(outcomes.filter((o) => o.ok).length, input.count, reasons);
    notify(summary.kind, summary.text);
  }

  /** An accepted task: no longer cleared, its snapshot kept, polled, its state shown. */
  private takeTask(id: string, snapshot: GenerationSnapshot, detail: TaskDetail): void {
    this.services.workspace.update((h) => {
      const snapshots = new Map(h.taskSnapshots);
      snapshots.set(id, snapshot);
      return { clearedTaskIds: h.clearedTaskIds.filter((x) => x !== id), taskSnapshots: snapshots };
    });
    this.pollingSet.add(id);
    this.setState(id, detail);
  }

  /** A task a canvas node submitted: tracked, polled and queued like the create page's (resolves once known). */
  trackAccepted(id: string, snapshot: GenerationSnapshot, state: JsonObject): Promise<void> {
    const detail = readTaskDetail(state, snapshot.mediaType);
    if (detail) this.takeTask(id, snapshot, detail);
    this.appendToQueue([id]);
    this.dismissedKey = '';
    this.refreshBanner();
    this.setPolling(true);
    return this.registerKnown(id);
  }

  // ---- polling -----------------------------------------------------------

  setPolling(on: boolean): void {
    if (on === this.view.polling) {
      if (on && !this.ticking && this.pollTimer === null) void this.tick();
      return;
    }
    this.setView({ polling: on });
    if (this.pollTimer !== null) this.services.clock.clearTimeout(this.pollTimer);
    this.pollTimer = null;
    if (on) void this.tick();
  }

  private schedule(ms: number): void {
    if (this.disposed || !this.view.polling) return;
    if (this.pollTimer !== null) this.services.clock.clearTimeout(this.pollTimer);
    this.pollTimer = this.services.clock.setTimeout(() => {
      this.pollTimer = null;
      void this.tick();
    }, ms);
  }

  /** One polling round; exposed for tests and the benchmark. */
  async tick(): Promise<void> {
    if (this.ticking || this.disposed) return;
    this.ticking = true;
    let ok = true;
    let rateLimited = false;
    let errorText = '';
    try {
      const ids = [...this.pollingSet];
      if (ids.length === 0) {
        this.setPolling(false);
        return;
      }
      const summaries = new Map<string, JsonObject>();
      for (const entry of list(await this.services.client.listTasks())) {
        if (isObject(entry) && typeof entry.id === 'string') summaries.set(entry.id, entry);
      }
      const held = this.held();
      let detailFailed = false;
      const next = await Promise.all(
        ids.map(async (id): Promise<TaskDetail | undefined> => {
          const summary = summaries.get(id);
          const status = typeof summary?.status === 'string' ? summary.status : undefined;
          if (!summary || isEndedStatus(status) || status === 'pending_confirmation') {
            try {
              const detail = readTaskDetail(await this.services.client.getTask(id), held?.taskSnapshots.get(id)?.mediaType);
              if (detail) return detail;
            } catch (error) {
              detailFailed = true;
              if (isRateLimitError(messageOf(error))) {
                rateLimited = true;
                errorText = messageOf(error);
              }
            }
          }
          const previous = this.states.get(id);
          if (summary && status) {
            return previous
              ? { ...previous, status }
              : {
                  id,
                  status,
                  model: String(summary.model ?? ''),
                  prompt: '',
                  items: [],
                  reservedCents: 0,
                  createdAt: String(summary.createdAt ?? ''),
                  mediaType: held?.taskSnapshots.get(id)?.mediaType === 'video' ? 'video' : 'image',
                };
          }
          return previous;
        }),
      );
      const polled = new Map<string, TaskDetail>();
      ids.forEach((id, i) => {
        if (next[i]) polled.set(id, next[i]!);
      });
      this.services.onStates?.(polled);
      if (this.view.pollMessage !== (detailFailed ? POLL_PARTIAL : '')) this.setView({ pollMessage: detailFailed ? POLL_PARTIAL : '' });
      const cleared = this.cleared();
      ids.forEach((id, i) => {
        const state = next[i];
        if (state && !cleared.has(id)) this.setState(id, state);
      });
      const retries = this.held()?.downloadRetries;
      const now = this.services.clock.now();
      const finalising: Promise<void>[] = [];
      ids.forEach((id, i) => {
        const state = next[i];
        if (!state || isActiveStatus(state.status)) return;
        if (state.status === 'pending_confirmation') {
          this.pollingSet.delete(id);
          return;
        }
        if (!isEndedStatus(state.status)) return;
        const retry = retries?.get(id);
        if (retry?.paused) {
          this.pollingSet.delete(id);
          return;
        }
        if (!retryDue(retry, now) || !this.services.finalize) return;
        const finalize = this.services.finalize;
        finalising.push(
          this.adoptBeforeOutcome(state).then(() => finalize(id, state)).then((result) => {
            if (result === 'persisted' || result === 'paused') this.pollingSet.delete(id);
          }),
        );
      });
      await Promise.all(finalising);
      if (this.pollingSet.size === 0) this.setPolling(false);
      if (rateLimited) {
        ok = false;
        this.failures += 1;
      } else this.failures = 0;
    } catch (error) {
      ok = false;
      errorText = messageOf(error);
      if (isRateLimitError(errorText)) rateLimited = true;
      this.failures += 1;
      this.setView({ pollMessage: POLL_INTERRUPTED });
    } finally {
      this.ticking = false;
    }
    if (this.pollingSet.size > 0) this.schedule(pollDelay(ok, this.failures, errorText, rateLimited));
  }

  // ---- lookup of unconfirmed keys ---------------------------------------

  async lookupUnconfirmedKeys(): Promise<void> {
    const held = this.held();
    if (this.looking || !held || this.lookupAvailability === 'unavailable') return;
    const entries = held.unconfirmedKeys.filter((e) => isUuidV4(e.key));
    if (entries.length === 0) return;
    this.looking = true;
    try {
      const found = new Map<string, TaskDetail>();
      const looked = new Set<string>();
      let allOk = true;
      for (let i = 0; i < entries.length; i += LOOKUP_CHUNK) {
        const chunk = entries.slice(i, i + LOOKUP_CHUNK).map((e) => e.key as string);
        try {
          for (const raw of list(await this.services.client.lookupTasks(chunk))) {
            const detail = readTaskDetail(raw);
            if (detail?.idempotencyKey) found.set(detail.idempotencyKey, detail);
          }
          chunk.forEach((k) => looked.add(k));
        } catch (error) {
          allOk = false;
          if (lookupRouteMissing(messageOf(error))) this.lookupAvailability = 'unavailable';
          break;
        }
      }
      if (allOk) this.lookupAvailability = 'available';
      const now = this.services.clock.now();
      const adopted: { entry: JsonObject; detail: TaskDetail }[] = [];
      const dropped = new Set<string>();
      const updated = new Map<string, JsonObject>();
      // A key adopted or removed while the lookup was out is no longer in doubt.
      const still = new Set((this.held()?.unconfirmedKeys ?? []).map((e) => e.key));
      for (const entry of entries) {
        const key = entry.key as string;
        if (!looked.has(key) || !still.has(key)) continue;
        const detail = found.get(key);
        if (detail) {
          adopted.push({ entry, detail });
          continue;
        }
        const last = typeof entry.lastCheckedAt === 'string' ? Date.parse(entry.lastCheckedAt) : NaN;
        let misses = typeof entry.missCount === 'number' ? entry.missCount : 0;
        if (!Number.isFinite(last) || now - last >= HOUR_MS) misses += 1;
        const created = typeof entry.createdAt === 'string' ? Date.parse(entry.createdAt) : NaN;
        const age = Number.isFinite(created) ? now - created : 0;
        if (age >= HOUR_MS && misses >= 1) dropped.add(key);
        else updated.set(key, { ...entry, lastCheckedAt: new Date(now).toISOString(), missCount: misses });
      }
      if (updated.size > 0 || dropped.size > 0) {
        this.services.workspace.update((h) => ({
          unconfirmedKeys: h.unconfirmedKeys.filter((e) => !dropped.has(e.key as string)).map((e) => updated.get(e.key as string) ?? e),
        }));
      }
      if (dropped.size > 0) void this.services.workspace.scheduleWorkspaceSave();
      if (updated.size > 0 || dropped.size > 0) {
        this.services.onKeysSettled?.([...updated.values()], entries.filter((e) => dropped.has(e.key as string)));
      }
      if (adopted.length > 0) {
        for (const { entry, detail } of adopted) await this.adopt(entry, detail);
        this.setPolling(true);
      }
    } finally {
      this.looking = false;
    }
  }

  /**
   * A found task joins the tracking and its node; its key is removed once
   * the node holds it. One adoption per task at a time.
   */
  private adopt(entry: JsonObject, detail: TaskDetail): Promise<void> {
    const id = detail.id;
    const running = this.adopting.get(id);
    if (running) return running;
    const work = (async () => {
      const snapshot =
        (isObject(entry.snapshot) ? (entry.snapshot as unknown as GenerationSnapshot) : undefined) ??
        fallbackSnapshot(detail as unknown as JsonObject, detail.mediaType ?? 'image');
      this.takeTask(id, snapshot, detail);
      void this.registerKnown(id);
      try {
        await this.services.onAdopted?.(entry, detail);
      } catch {
        // the task is tracked; its node follows from the task link at the next load
      }
      this.appendToQueue([id]);
      this.removeUnconfirmedKeys([entry.key as string]);
    })();
    this.adopting.set(id, work);
    void work.finally(() => this.adopting.delete(id));
    return work;
  }

  /**
   * An ended task is put into the node that holds its key before its outcome
   * is recorded, so the outcome reaches the node and the record names its
   * project.
   */
  private async adoptBeforeOutcome(detail: TaskDetail): Promise<void> {
    const key = detail.idempotencyKey;
    const entry = key ? this.held()?.unconfirmedKeys.find((e) => e.key === key) : undefined;
    if (entry) await this.adopt(entry, detail);
    await this.adopting.get(detail.id);
  }

  // ---- resume at start ---------------------------------------------------

  async resume(): Promise<void> {
    const held = this.held();
    if (!held) return;
    this.adoptWorkspace();
    const { client } = this.services;
    const history = new Map<string, HistoryRecord>();
    for (const r of held.history) if (typeof r.sourceTaskId === 'string') history.set(r.sourceTaskId, r);
    const cleared = new Set(held.clearedTaskIds);
    const tomb = held.deletedHistoryTaskIds;
    const fetch = async (id: string) => {
      try {
        return readTaskDetail(await client.getTask(id), this.held()?.taskSnapshots.get(id)?.mediaType);
      } catch (error) {
        return isTaskNotFound(messageOf(error)) ? 'missing' : null;
      }
    };
    try {
      const queued = this.view.queue;
      for (const id of queued) {
        const r = history.get(id);
        if (r) this.setState(id, stateFromRecord(id, r));
      }
      const first = await Promise.all(queued.map(fetch));
      queued.forEach((id, i) => {
        const d = first[i];
        if (!d || d === 'missing') return;
        this.setState(id, d);
        if (isActiveStatus(d.status) || d.status === 'pending_confirmation') this.pollingSet.add(id);
      });
      const summaries = list(await client.listTasks()).filter((e): e is JsonObject => isObject(e) && typeof e.id === 'string');
      const listed = new Set(summaries.map((s) => s.id as string));
      const missingKnown = [...held.knownTaskIds].filter((id) => !history.has(id) && !tomb.has(id) && !listed.has(id));
      const gone: string[] = [];
      const extra = await Promise.all(missingKnown.map(fetch));
      missingKnown.forEach((id, i) => {
        const d = extra[i];
        if (d === 'missing') gone.push(id);
        else if (d) summaries.push({ id, status: d.status, model: d.model, createdAt: d.createdAt });
      });
      if (gone.length > 0) {
        this.services.workspace.update((h) => {
          const known = new Set(h.knownTaskIds);
          gone.forEach((id) => known.delete(id));
          return { knownTaskIds: known };
        });
        void this.services.workspace.scheduleWorkspaceSave();
      }
      const retries = held.downloadRetries;
      const now = this.services.clock.now();
      const takeUp: string[] = [];
      const resumeIds: string[] = [];
      const paused: string[] = [];
      for (const s of summaries) {
        const id = s.id as string;
        const status = String(s.status ?? '');
        if (isActiveStatus(status)) takeUp.push(id);
        else if (status === 'pending_confirmation') continue;
        else if (isEndedStatus(status)) {
          if (history.has(id) || tomb.has(id) || this.finalised.has(id)) continue;
          if (retries.get(id)?.paused) paused.push(id);
          else resumeIds.push(id);
        }
      }
      for (const id of paused) {
        const d = await fetch(id);
        if (d && d !== 'missing' && d.status === 'succeeded' && this.services.finalize) {
          await this.adoptBeforeOutcome(d);
          await this.services.finalize(id, d, { pausedDownload: retries.get(id)?.error || '结果下载已暂停' });
        }
      }
      const details = await Promise.all([...takeUp, ...resumeIds].map(fetch));
      const show: string[] = [];
      [...takeUp, ...resumeIds].forEach((id, i) => {
        const d = details[i];
        const isTakeUp = i < takeUp.length;
        if (!isTakeUp && retries.get(id)?.paused) return;
        if (!cleared.has(id)) show.push(id);
        if (d && d !== 'missing') this.setState(id, d);
        if (!this.held()?.taskSnapshots.has(id) && d && d !== 'missing') {
          this.services.workspace.update((h) => {
            const snapshots = new Map(h.taskSnapshots);
            snapshots.set(id, fallbackSnapshot(d as unknown as JsonObject, d.mediaType ?? 'image'));
            return { taskSnapshots: snapshots };
          });
        }
        this.pollingSet.add(id);
      });
      this.appendToQueue(show);
      if (this.pollingSet.size > 0) this.setPolling(true);
    } catch {
      // the resume is best effort: polling and lookups pick up the rest
    }
    void this.lookupUnconfirmedKeys();
  }

  // ---- queue -------------------------------------------------------------

  /** Hides the queue; tasks still polled are kept and still recorded. `ask` confirms while tasks run. */
  async clearTaskQueue(ask: () => Promise<boolean>): Promise<void> {
    if (this.view.queue.length === 0 && this.pollingSet.size === 0) return;
    if (this.pollingSet.size > 0 && !(await ask())) return;
    const ids = new Set([...this.view.queue, ...this.pollingSet]);
    this.services.workspace.update((h) => ({ clearedTaskIds: [...new Set([...h.clearedTaskIds, ...ids])] }));
    for (const id of ids) {
      this.states.delete(id);
      this.notifyTask(id);
    }
    this.setQueue([]);
    if (this.bannerTimer !== null) this.services.clock.clearTimeout(this.bannerTimer);
    this.bannerTimer = null;
    this.setView({ bannerVisible: false });
  }

  isCleared(id: string): boolean {
    return this.cleared().has(id);
  }

  dispose(): void {
    this.disposed = true;
    if (this.pollTimer !== null) this.services.clock.clearTimeout(this.pollTimer);
    if (this.bannerTimer !== null) this.services.clock.clearTimeout(this.bannerTimer);
  }
}

function stateFromRecord(id: string, r: HistoryRecord): TaskDetail {
  const done = r.status === 'done';
  const results = Array.isArray(r.results) ? (r.results as JsonObject[]) : [];
  return {
    id,
    status: done ? 'succeeded' : 'failed',
    model: '',
    prompt: typeof r.prompt === 'string' ? r.prompt : '',
    mediaType: r.mediaType === 'video' ? 'video' : 'image',
    items: done
      ? results.map((x) => ({ index: Number(x.index ?? 0), status: 'succeeded', resultUrl: String(x.url ?? '') }))
      : [{ index: 0, status: 'failed', failureReason: isObject(r.delivery) && isObject(r.delivery.cloud) ? String(r.delivery.cloud.error ?? '生成失败') : '生成失败' }],
    reservedCents: 0,
    createdAt: r.createdAt,
    completedAt: r.createdAt,
  };
}
