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
//
// The class holds the state and the view; polling.ts, lookup.ts, adoption.ts
// and resume.ts do those parts of the work on it.

import type { TimerId } from '../../lib/services';
import type { JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { HeldWorkspace } from './workspacePort';
import { SubmissionClaims, submitClaimedKeys, type SubmitReply } from '../../generation/claims';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { isActiveStatus } from '../../generation/status';
import { readTaskDetail, taskBannerSummary, type TaskDetail } from './schedule';
import { submitFailureText, submitSummary } from '../../pages/create/request';
import { lookupUnconfirmedKeys } from './lookup';
import { tick } from './polling';
import { resume } from './resume';
import type { LookupAvailability, TrackerContext } from './trackerContext';
import { LOOKUP_AFTER_FAILURE_MS, SAVE_FAILED_CANCELLED, type CreateSubmission, type TrackerServices, type TrackerView } from './trackerPorts';

export { LOOKUP_AFTER_FAILURE_MS, POLL_INTERRUPTED, POLL_PARTIAL, SAVE_FAILED_CANCELLED } from './trackerPorts';
export type { CreateSubmission, FinalizeResult, TaskCommands, TrackerServices, TrackerView, TrackerWorkspace } from './trackerPorts';

type Listener = () => void;

export class TaskTracker {
  readonly claims: SubmissionClaims;
  readonly states = new Map<string, TaskDetail>();
  /** Counts the changes of `states`: a view copies the map only when it changed. */
  statesVersion = 0;
  readonly pollingSet = new Set<string>();
  readonly finalised = new Set<string>();
  lookupAvailability: LookupAvailability = 'unknown';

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
  private readonly poll = { ticking: false, failures: 0 };
  private readonly lookupState = { looking: false };
  private dismissedKey = '';
  /** Found tasks being put into their nodes: their outcome waits for it. */
  private readonly adopting = new Map<string, Promise<void>>();
  private keyChecks: { from: readonly JsonObject[] | null; unavailable: boolean; map: Map<string, boolean> } = { from: null, unavailable: false, map: new Map() };
  private bannerTimer: TimerId | null = null;
  private disposed = false;

  private readonly ctx: TrackerContext;

  constructor(private readonly services: TrackerServices) {
    this.claims = new SubmissionClaims(services.v4);
    this.ctx = {
      services,
      states: this.states,
      pollingSet: this.pollingSet,
      finalised: this.finalised,
      poll: this.poll,
      lookupState: this.lookupState,
      adopting: this.adopting,
      isDisposed: () => this.disposed,
      availability: () => this.lookupAvailability,
      setAvailability: (value) => {
        this.lookupAvailability = value;
      },
      view: () => this.view,
      setView: (patch) => this.setView(patch),
      held: () => this.held(),
      cleared: () => this.cleared(),
      setState: (id, detail) => this.setState(id, detail),
      setPolling: (on) => this.setPolling(on),
      schedule: (ms) => this.schedule(ms),
      appendToQueue: (ids) => this.appendToQueue(ids),
      takeTask: (id, snapshot, detail) => this.takeTask(id, snapshot, detail),
      registerKnown: (id) => this.registerKnown(id),
      removeUnconfirmedKeys: (keys) => this.removeUnconfirmedKeys(keys),
      adoptWorkspace: () => this.adoptWorkspace(),
    };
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
    this.statesVersion += 1;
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
      if (on && !this.poll.ticking && this.pollTimer === null) void this.tick();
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
  tick(): Promise<void> {
    return tick(this.ctx);
  }

  // ---- lookup of unconfirmed keys ---------------------------------------

  lookupUnconfirmedKeys(): Promise<void> {
    return lookupUnconfirmedKeys(this.ctx);
  }

  // ---- resume at start ---------------------------------------------------

  resume(): Promise<void> {
    return resume(this.ctx);
  }

  // ---- queue -------------------------------------------------------------

  /** Hides the queue; tasks still polled are kept and still recorded. `ask` confirms while tasks run. */
  async clearTaskQueue(ask: () => Promise<boolean>): Promise<void> {
    if (this.view.queue.length === 0 && this.pollingSet.size === 0) return;
    if (this.pollingSet.size > 0 && !(await ask())) return;
    const ids = new Set([...this.view.queue, ...this.pollingSet]);
    this.services.workspace.update((h) => ({ clearedTaskIds: [...new Set([...h.clearedTaskIds, ...ids])] }));
    for (const id of ids) {
      if (this.states.delete(id)) this.statesVersion += 1;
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
