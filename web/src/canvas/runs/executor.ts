// The project executor: the work of canvas nodes handed to the gateway. One
// node at a time from its own button or from the workflow runner, and in
// batches from the canvas page. Every submission is bound to the node's
// current attempt, claims its idempotency keys once per attempt, records them
// before anything is sent and links each accepted task to its node, so that
// a lost reply is found again by lookup and never sent twice.
//
//   const runs = new CanvasRuns(services);                  // one per interface
//   const outcome = await runs.executorFor(runner).submitNodeStep(nodeId);
//   runs.applyTaskOutcomeToCanvas(taskId, { status: 'succeeded', errorText: '', result });
//
// `submitNodeStep` is what a workflow runner calls for one step: it resolves
// once the node's work was handed over (or refused), never sends twice, and
// tells which of four outcomes it met (see `StepOutcome`).
//
// This class holds what the flows share (limiters, in-flight keys, claims,
// the view) and hands it to them: image submission in imageSubmission.ts,
// help-write in helpWrite.ts, video in videoNodeSubmission.ts, and tasks
// reaching the canvas in taskApplication.ts.

import type { CloudCatalog } from '../../components/catalog';
import { nodeTaskIdsOf } from '../../lib/taskLinks';
import { isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { SubmissionClaims, ConcurrencyLimiter, type Claim } from '../../generation/claims';
import type { CanvasNode } from '../nodes';
import { ATTEMPT_CHANGED, attemptKey, nodeOf, updateNodeOf, type RunRunner } from './attempts';
import type { TaskOutcome } from './applyTasks';
import { addBatchTask, addRunBatch, type BatchType, type RunBatch } from './batches';
import type { RunsContext } from './context';
import { dropSavedFailures, helpWriteAlert, runHelpWriteBatch } from './helpWrite';
import { runImageBatch, submitImageNode, type ImageSubmitOptions } from './imageSubmission';
import { done, MODEL3D_NOT_READY, RESET_DONE, RUN_ENDED, type CanvasRunServices, type NodeStepExecutor, type RunsView, type StepOptions, type StepOutcome } from './ports';
import { resetCanvasNodes } from './reset';
import { adoptFound, applyTaskOutcomeToCanvas, applyTaskStates, resumeRunner, saveTaskProject, settleUnconfirmed } from './taskApplication';
import { submitVideoNode } from './videoNodeSubmission';

export {
  BALANCE_SHORT, CATALOG_UNAVAILABLE, definitelyRefused, HELP_WRITE_SAVE_ALERT, MAINTENANCE, MODEL3D_NOT_READY, NO_PROJECT, OVER_BUDGET, PARTLY_UNCONFIRMED,
  PREVIOUS_UNCONFIRMED, RECORD_FAILED, RECORD_FAILED_NODE, RESET_DONE, RUN_ENDED,
} from './ports';
export type {
  CanvasRunServices, HelpWriteSaveFailure, NodeStepExecutor, RunCommands, RunProjects, RunsView, RunTracker, RunWorkspace, StepOptions, StepOutcome,
} from './ports';

const LOOKUP_AFTER_FAILURE_MS = [5000, 30000];

export class CanvasRuns {
  private readonly imageLimiter = new ConcurrencyLimiter(100);
  private readonly helpWriteLimiter = new ConcurrencyLimiter(100);
  private readonly videoLimiter = new ConcurrencyLimiter(4);
  private readonly inFlight = { image: new Set<string>(), video: new Set<string>(), helpwrite: new Set<string>() };
  private readonly claims = { image: new Map<string, SubmissionClaims>(), video: new Map<string, SubmissionClaims>() };
  private readonly uploads = new WeakMap<Claim, { signature: string; images: string[]; videos: string[] }>();
  private readonly executors = new WeakMap<RunRunner, NodeStepExecutor>();
  private readonly watched = new WeakSet<RunRunner>();
  private readonly outcomes = new Map<string, Promise<void>>();
  private batchProjectId: string | null = null;
  private view: RunsView = { batches: [], helpWriteFailures: [], taskChanges: 0 };
  private readonly listeners = new Set<() => void>();

  private readonly ctx: RunsContext;

  constructor(private readonly s: CanvasRunServices) {
    this.ctx = {
      s,
      limiters: { image: this.imageLimiter, helpwrite: this.helpWriteLimiter, video: this.videoLimiter },
      inFlight: this.inFlight,
      uploads: this.uploads,
      outcomes: this.outcomes,
      view: () => this.view,
      setView: (patch) => this.setView(patch),
      addBatch: (runner, type, nodeIds) => this.addBatch(runner, type, nodeIds),
      addBatchTask: (runner, nodeId, taskId) => this.addBatchTask(runner, nodeId, taskId),
      keyOf: (runner, node) => this.keyOf(runner, node),
      claimsFor: (kind, key) => this.claimsFor(kind, key),
      hasUnconfirmed: (runner, node) => this.hasUnconfirmed(runner, node),
      ensureAttempt: (runner, nodeId) => this.ensureAttempt(runner, nodeId),
      catalogue: () => this.catalogue(),
      lookupSoon: (failed) => this.lookupSoon(failed),
      watch: (runner) => this.watch(runner),
    };
  }

  // ---- view ---------------------------------------------------------------------

  getView = (): RunsView => this.view;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  private setView(patch: Partial<RunsView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** The batches belong to the project that ran them last: another project shows none. */
  batchesFor(projectId: string | null): readonly RunBatch[] {
    return projectId === this.batchProjectId ? this.view.batches : [];
  }

  /** Opening another project empties the batches. */
  projectOpened(projectId: string): void {
    if (projectId === this.batchProjectId) return;
    this.batchProjectId = projectId;
    if (this.view.batches.length > 0) this.setView({ batches: [] });
  }

  dismissBatch(id: string): void {
    this.setView({ batches: this.view.batches.filter((b) => b.id !== id) });
  }

  private addBatch(runner: RunRunner, type: BatchType, nodeIds: readonly string[]): void {
    if (this.batchProjectId !== runner.document.id) {
      this.batchProjectId = runner.document.id;
      this.view = { ...this.view, batches: [] };
    }
    this.setView({ batches: addRunBatch(this.view.batches, type, nodeIds, runner.nodes, () => ({ id: this.s.v4(), startedAt: this.s.now() })) });
  }

  private addBatchTask(runner: RunRunner, nodeId: string, taskId: string): void {
    if (this.batchProjectId !== runner.document.id) return;
    const next = addBatchTask(this.view.batches, 'generate', nodeId, taskId);
    if (next.some((b, i) => b !== this.view.batches[i])) this.setView({ batches: next });
  }

  /** Generate nodes of the open project whose current attempt has an unconfirmed key and are not in flight. */
  unconfirmedNodeIds(runner: RunRunner | null): string[] {
    if (!runner) return [];
    return runner.nodes
      .filter((n) => n.type === 'generate' && this.hasUnconfirmed(runner, n) && !this.inFlight.image.has(this.keyOf(runner, n)))
      .map((n) => n.id);
  }

  /** The tasks linked to a node of a project (default the open one): its task list, and a workflow step's watched tasks. */
  nodeTaskIds(nodeId: string, projectId: string | undefined = this.s.projects.current()?.document.id): string[] {
    return nodeTaskIdsOf(this.s.workspace.projectTasks(), projectId, nodeId);
  }

  // ---- helpers ------------------------------------------------------------------

  private keyOf(runner: RunRunner, node: CanvasNode): string {
    return attemptKey(runner.document.id, node.id, node.data.attemptId);
  }

  private claimsFor(kind: 'image' | 'video', key: string): SubmissionClaims {
    let claims = this.claims[kind].get(key);
    if (!claims) this.claims[kind].set(key, (claims = new SubmissionClaims(() => this.s.v4())));
    return claims;
  }

  private hasUnconfirmed(runner: RunRunner, node: CanvasNode): boolean {
    const attempt = text(node.data.attemptId);
    return this.s.workspace
      .unconfirmedKeys()
      .some((e) => e.projectId === runner.document.id && e.nodeId === node.id && text(e.attemptId) === attempt);
  }

  /** The node's attempt id, given one when it has none. */
  private ensureAttempt(runner: RunRunner, nodeId: string): string | null {
    const node = nodeOf(runner, nodeId);
    if (!node) return null;
    const existing = text(node.data.attemptId);
    if (existing) return existing;
    const attemptId = this.s.v4();
    updateNodeOf(runner, nodeId, (n) => ({ ...n, data: { ...n.data, attemptId } }));
    return attemptId;
  }

  private async catalogue(): Promise<CloudCatalog | null> {
    try {
      const fresh = await this.s.client.refreshCatalog();
      if (isObject(fresh)) return fresh as CloudCatalog;
    } catch {
      // the held catalogue serves
    }
    return this.s.catalog();
  }

  private lookupSoon(failed: boolean): void {
    void this.s.tracker.lookupUnconfirmedKeys();
    if (failed) for (const ms of LOOKUP_AFTER_FAILURE_MS) this.s.timers.setTimeout(() => void this.s.tracker.lookupUnconfirmedKeys(), ms);
  }

  private watch(runner: RunRunner): void {
    if (this.watched.has(runner)) return;
    this.watched.add(runner);
    runner.subscribe(() => {
      if (runner.saveState === 'saved') dropSavedFailures(this.ctx, runner);
    });
  }

  // ---- entry points ---------------------------------------------------------------

  /** The executor bound to one runner (kept for the runner's life). */
  executorFor(runner: RunRunner): NodeStepExecutor {
    let executor = this.executors.get(runner);
    if (!executor) {
      executor = { submitNodeStep: (nodeId, options) => this.submit(runner, nodeId, options) };
      this.executors.set(runner, executor);
    }
    return executor;
  }

  /** `projectExecutor.submit`: one node by its kind. */
  async submit(runner: RunRunner, nodeId: string, options: StepOptions = {}): Promise<StepOutcome> {
    if (runner.disposed) return done('failed', RUN_ENDED);
    this.watch(runner);
    const node = nodeOf(runner, nodeId);
    if (!node) return done('failed', '节点已移除');
    if (options.attemptId !== undefined && text(node.data.attemptId) && node.data.attemptId !== options.attemptId) return done('failed', ATTEMPT_CHANGED);
    if (node.type === 'helpwrite') {
      const [outcome] = await this.runHelpWriteBatch([nodeId], true, true, runner);
      return outcome ?? done('failed', '帮写节点不可运行');
    }
    if (node.type === 'model3d') {
      const held = runner.model3dRunner.current as { controller?: { generateForWorkflow?(id: string): Promise<void> } } | null;
      if (!held?.controller?.generateForWorkflow) return done('failed', MODEL3D_NOT_READY);
      try {
        await held.controller.generateForWorkflow(nodeId);
        return done('succeeded');
      } catch (error) {
        return done('unknown', messageOf(error));
      }
    }
    if (node.type === 'video') {
      const attemptId = this.ensureAttempt(runner, nodeId);
      if (!attemptId) return done('failed', '节点已移除');
      return this.videoLimiter.run(() => this.submitVideoNode(nodeId, options.budget, runner));
    }
    return this.submitImageNode(nodeId, { budget: options.budget, runner });
  }

  // ---- the flows ------------------------------------------------------------------

  submitImageNode(nodeId: string, options: ImageSubmitOptions = {}): Promise<StepOutcome> {
    return submitImageNode(this.ctx, nodeId, options);
  }

  runImageBatch(nodeIds: readonly string[]): Promise<void> {
    return runImageBatch(this.ctx, nodeIds);
  }

  runHelpWriteBatch(nodeIds: readonly string[], overwrite: boolean, fromWorkflow = false, given?: RunRunner): Promise<StepOutcome[]> {
    return runHelpWriteBatch(this.ctx, nodeIds, overwrite, fromWorkflow, given);
  }

  /** The alert's lines, or null when no help-write result waits for its save. */
  helpWriteAlert(): { title: string; entries: string; text: string } | null {
    return helpWriteAlert(this.ctx);
  }

  submitVideoNode(nodeId: string, budget?: number, given?: RunRunner): Promise<StepOutcome> {
    return submitVideoNode(this.ctx, nodeId, budget, given);
  }

  // ---- tasks reaching the canvas --------------------------------------------------------

  /** Each polling tick's states, onto every loaded canvas. */
  applyTaskStates(states: ReadonlyMap<string, { status: string }>): void {
    applyTaskStates(this.ctx, states);
  }

  /** Finalisation's outcome of a project task, into its node (or the archived node). */
  applyTaskOutcomeToCanvas(taskId: string, outcome: TaskOutcome): Promise<void> {
    return applyTaskOutcomeToCanvas(this.ctx, taskId, outcome);
  }

  /** Finalisation saves a project task's runner once its outcome is on the canvas. */
  saveTaskProject(taskId: string): Promise<void> {
    return saveTaskProject(this.ctx, taskId);
  }

  /** A lost submission found by lookup: linked and put into its node. */
  adoptFound(entry: JsonObject, taskId: string): Promise<void> {
    return adoptFound(this.ctx, entry, taskId);
  }

  /** A project loaded: its open linked tasks are followed again and polled states reach its nodes. */
  resumeRunner(runner: RunRunner, states: ReadonlyMap<string, { status: string }>, finished: (taskId: string) => boolean): void {
    resumeRunner(this.ctx, runner, states, finished);
  }

  /** The lookup answered for canvas keys: nodes waiting only on keys not found are in doubt. */
  settleUnconfirmed(missed: readonly JsonObject[], dropped: readonly JsonObject[]): void {
    settleUnconfirmed(this.ctx, missed, dropped);
  }

  // ---- reset ----------------------------------------------------------------------------

  /** The canvas page's reset: node errors and run states forgotten; submitted tasks keep running. */
  async resetCanvas(): Promise<void> {
    const runner = this.s.projects.current();
    if (!runner || runner.disposed) return;
    const projectId = runner.document.id;
    const ids = runner.nodes.map((n) => n.id);
    this.s.forgetSkillRuns?.(runner);
    runner.setNodes((nodes) => resetCanvasNodes(nodes, () => this.s.v4()));
    runner.detachNodeTasks(ids);
    this.setView({
      helpWriteFailures: this.view.helpWriteFailures.filter((f) => f.projectId !== projectId),
      batches: this.batchProjectId === projectId ? [] : this.view.batches,
    });
    try {
      this.s.resetWorkflow?.(runner);
      await runner.persist();
      await this.s.workspace.forceWorkspaceSave();
      this.s.notify('success', RESET_DONE);
    } catch (error) {
      runner.scheduleSave(1000);
      this.s.notify('error', `节点已重置，本地保存失败，正在重试：${messageOf(error)}`);
    }
  }
}
