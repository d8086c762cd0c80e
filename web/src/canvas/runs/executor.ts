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

import { defaultImageSize, enabledModels, type CloudCapabilities, type CloudCatalog } from '../../components/catalog';
import { canonicalJson, isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { balanceCovers } from '../../pages/create/balance';
import { appendReferenceDescriptions, promptWritingRoute, submitFailureText } from '../../pages/create/request';
import type { StandardRecord } from '../../pages/standards/records';
import { SubmissionClaims, ConcurrencyLimiter, submitClaimedKeys, type Claim, type SubmitReply } from '../../generation/claims';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { deriveGenerateStatus, startResultBatch } from '../ledger';
import type { CanvasNode } from '../nodes';
import {
  classifyWriteError, composeGenerateRequest, generateFailureText, helpWriteContext, promptSourceIssue, runWithConcurrency, type GenerateRequest,
} from '../generation/rules';
import { submissionMethod, videoBlockReason, videoInputPlan, videoPriceText } from '../videoPlan';
import {
  CanvasVideoSubmissionPersistenceError, runVideoSubmission, VIDEO_TIME_LIMITS, videoSubmissionOutcome, withTimeout, type TimerPort,
} from '../videoSubmission';
import { assertNodeAttempt, ATTEMPT_CHANGED, AttemptChangedError, attemptKey, nodeHasAttempt, patchAttempt, type RunRunner } from './attempts';
import { applySubmissionToImageNode, applyTaskStatesToNodes, placeTaskOutcome, type TaskOutcome } from './applyTasks';
import { addBatchTask, addRunBatch, type BatchType, type RunBatch } from './batches';
import { resetCanvasNodes } from './reset';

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
const STALE_TEXT = '输入已变化，结果过期；已保留当前内容，请重新帮写。';
const LOOKUP_AFTER_FAILURE_MS = [5000, 30000];
const HELP_WRITE_RETRY_MS = 1000;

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

const done = (status: StepOutcome['status'], message = '', taskIds: string[] = []): StepOutcome => ({ status, message, taskIds });
const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v.length > 0) : []);
const WAITING = new Set(['queued', 'running', 'pending_confirmation']);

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
const iso = (ms: number) => new Date(ms).toISOString();

function statusError(message: string): Error {
  return Object.assign(new Error(message), { status: 400 });
}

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

  constructor(private readonly s: CanvasRunServices) {}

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
    return this.s.workspace
      .projectTasks()
      .filter((l) => l.projectId === projectId && l.nodeId === nodeId)
      .map((l) => l.taskId);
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
    const node = runner.nodes.find((n) => n.id === nodeId);
    if (!node) return null;
    const existing = text(node.data.attemptId);
    if (existing) return existing;
    const attemptId = this.s.v4();
    runner.setNodes((nodes) => nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, attemptId } } : n)));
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
      if (runner.saveState === 'saved') this.dropSavedFailures(runner);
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
    const node = runner.nodes.find((n) => n.id === nodeId);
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

  // ---- image generation -------------------------------------------------------------

  async submitImageNode(nodeId: string, options: { expected?: GenerateRequest; catalog?: CloudCatalog; budget?: number; runner?: RunRunner } = {}): Promise<StepOutcome> {
    const { notify } = this.s;
    const runner = options.runner ?? this.s.projects.current();
    if (!runner || runner.disposed) {
      this.s.showProjectsPage();
      notify('error', NO_PROJECT);
      return done('failed', NO_PROJECT);
    }
    this.watch(runner);
    const projectId = runner.document.id;
    const attemptId = this.ensureAttempt(runner, nodeId);
    if (!attemptId) return done('failed', '节点已移除');
    const key = attemptKey(projectId, nodeId, attemptId);
    if (this.inFlight.image.has(key)) return done('unknown', '节点正在提交，未重复发送');
    const patch = (fields: JsonObject | ((d: JsonObject) => JsonObject)) => patchAttempt(runner, nodeId, attemptId, fields);
    const node = runner.nodes.find((n) => n.id === nodeId)!;
    if (this.hasUnconfirmed(runner, node)) {
      patch({ status: 'pending_confirmation', errorText: PREVIOUS_UNCONFIRMED });
      return done('pending_confirmation', PREVIOUS_UNCONFIRMED);
    }
    this.inFlight.image.add(key);
    const stop = (message: string, kind: 'error' | 'warning' | null = 'error', fields: JsonObject = {}): StepOutcome => {
      patch({ status: 'idle', errorText: message, ...fields });
      if (kind && message) notify(kind, message);
      return done('failed', message);
    };
    let claim: Claim | null = null;
    const claims = this.claimsFor('image', key);
    const sent = new Set<string>();
    let outcome: StepOutcome;
    try {
      outcome = await (async (): Promise<StepOutcome> => {
        patch({ status: 'queued', errorText: '正在提交…' });
        const catalog = options.catalog ?? (await this.catalogue());
        if (!catalog) return stop(CATALOG_UNAVAILABLE);
        if (catalog.maintenance?.enabled) return stop(catalog.maintenance.message || MAINTENANCE);
        if (!nodeHasAttempt(runner, nodeId, attemptId)) return done('failed', RUN_ENDED);
        const standards = this.s.standards();
        const issue = promptSourceIssue(runner.nodes, runner.edges, nodeId, standards);
        if (issue) return stop(issue);
        const models = enabledModels(catalog, 'image');
        const composed = composeGenerateRequest(runner.nodes, runner.edges, nodeId, models);
        if (!composed.ok) {
          const first = models[0];
          if (composed.code === 'MODEL_UNAVAILABLE' && first) {
            patch({ model: first.id, aspect: first.aspects?.[0] ?? '', resolution: defaultImageSize(first), status: 'idle', errorText: '' });
            notify('warning', '所选模型已下线，已自动切换到可用模型。');
            return done('failed', '所选模型已下线，已自动切换到可用模型。');
          }
          return stop(generateFailureText(composed.code));
        }
        const request = composed.request;
        if (options.expected && JSON.stringify(options.expected) !== JSON.stringify(request)) return stop('节点内容或报价已变化，请重新提交。');
        const total = request.credits * request.count;
        if (options.budget !== undefined && options.budget < total) return stop(OVER_BUDGET);
        if (!balanceCovers(this.s.balance(), request.credits, request.count)) return stop(BALANCE_SHORT);
        const snapshot = this.imageSnapshot(runner, nodeId, request);
        const fingerprint = JSON.stringify({
          generateNodeId: nodeId, model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect,
          resolution: request.resolution, count: request.count, inputs: this.inputsOf(runner, nodeId),
        });
        claim = claims.claimSubmission(fingerprint, request.count);
        if (!claim) return done('unknown', '节点正在提交，未重复发送');
        const keys = [...claim.keys];
        patch((d) => ({ ...startResultBatch(d), submittingResults: request.count, deliveryKeys: keys }));
        const recorded = await this.s.tracker.recordUnconfirmedKeys(keys, fingerprint, { projectId, nodeId, attemptId, snapshot });
        if (!recorded) {
          claims.failClaim(claim);
          claim = null;
          patch({ status: 'idle', errorText: RECORD_FAILED_NODE, submittingResults: 0 });
          notify('error', RECORD_FAILED);
          return done('failed', RECORD_FAILED_NODE);
        }
        await runner.persist();
        const tracked = new Set([...this.s.tracker.pollingSet, ...this.s.workspace.knownTaskIds()]);
        const accepted: string[] = [];
        const submitRequest: JsonObject = {
          model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect, resolution: request.resolution,
          referencePaths: request.referencePaths, useReferenceImages: request.useReferenceImages,
        };
        const result = await submitClaimedKeys(
          claim,
          tracked,
          (k) =>
            this.imageLimiter.run(async () => {
              assertNodeAttempt(runner, nodeId, attemptId);
              sent.add(k);
              return this.s.client.submitTask({ ...submitRequest, idempotencyKey: k });
            }),
          async (reply: SubmitReply, k: string, index: number) => {
            const taskId = reply.taskId;
            const first = accepted.length === 0;
            accepted.push(taskId);
            const createdAt = reply.createdAt || iso(this.s.now());
            if (nodeHasAttempt(runner, nodeId, attemptId)) {
              runner.setNodes((nodes) =>
                applySubmissionToImageNode(nodes, { nodeId, taskId, projectId, activeProjectId: projectId, attemptId, mode: 'accepted', first, index, createdAt }),
              );
            }
            runner.taskLinks.set(taskId, nodeId);
            this.addBatchTask(runner, nodeId, taskId);
            await this.s.tracker.trackAccepted(taskId, snapshot, {
              id: taskId, status: 'queued', model: request.model, prompt: request.prompt, mediaType: 'image', items: [],
              reservedCents: typeof reply.reservedCents === 'number' ? reply.reservedCents : 0, createdAt, completedAt: null,
            });
            await this.s.projects.recordTaskLink(taskId, nodeId, snapshot as unknown as JsonObject, projectId, { attemptId, idempotencyKey: k, submissionIndex: index });
            await runner.persist();
            this.s.tracker.removeUnconfirmedKeys([k]);
          },
        );
        const reasons: string[] = [];
        result.outcomes.forEach((o, i) => {
          if (!o.ok) reasons.push(`第 ${i + 1} 张：${o.error instanceof AttemptChangedError ? ATTEMPT_CHANGED : submitFailureText(messageOf(o.error))}`);
        });
        const neverSent = keys.filter((k, i) => !result.outcomes[i]!.ok && !sent.has(k));
        const refused = keys.filter((k, i) => { const o = result.outcomes[i]!; return !o.ok && sent.has(k) && definitelyRefused(o.error); });
        // Keys the gateway cannot hold a task for leave the node and the tracking.
        const notCreated = new Set([...neverSent, ...refused]);
        this.s.tracker.removeUnconfirmedKeys([...notCreated]);
        patch((d) => deriveGenerateStatus({ ...d, submittingResults: 0, deliveryKeys: strings(d.deliveryKeys).filter((k) => !notCreated.has(k)) }));
        if (reasons.length > 0) claims.failClaim(claim, accepted.length === 0 && notCreated.size === reasons.length);
        else claims.succeedClaim(claim);
        claim = null;
        if (accepted.length > 0) {
          this.s.refreshBalance?.();
          this.s.tracker.setPolling(true);
          notify('info', `${accepted.length} 个任务已提交，正在排队生成…`);
        } else if (reasons.length > 0) {
          patch({ status: 'idle', errorText: reasons[0] });
          notify('error', reasons[0]!);
        } else notify('info', '任务已在本地跟踪，未重复添加。');
        this.lookupSoon(reasons.length > 0);
        if (reasons.length === 0) return done('succeeded', '', accepted);
        return done(accepted.length > 0 || notCreated.size < reasons.length ? 'pending_confirmation' : 'failed', reasons[0]!, accepted);
      })();
    } catch (error) {
      const message = submitFailureText(messageOf(error));
      if (claim) {
        this.s.tracker.removeUnconfirmedKeys((claim as Claim).keys.filter((k) => !sent.has(k)));
        claims.failClaim(claim);
      }
      patch({ status: 'idle', errorText: message, submittingResults: 0 });
      notify('error', message);
      outcome = done(sent.size > 0 ? 'pending_confirmation' : 'failed', message);
    } finally {
      this.inFlight.image.delete(key);
    }
    const live = runner.nodes.find((n) => n.id === nodeId);
    if (live && live.data.attemptId === attemptId && this.hasUnconfirmed(runner, live)) {
      patch({ status: 'pending_confirmation', errorText: PARTLY_UNCONFIRMED });
      if (outcome.status !== 'succeeded') outcome = { ...outcome, status: 'pending_confirmation', message: PARTLY_UNCONFIRMED };
    }
    return outcome;
  }

  private inputsOf(runner: RunRunner, nodeId: string): JsonObject[] {
    const byId = new Map(runner.nodes.map((n) => [n.id, n]));
    return runner.edges.filter((e) => e.target === nodeId).map((e) => ({ kind: e.data?.kind, source: e.source, data: byId.get(e.source)?.data ?? null }));
  }

  private imageSnapshot(runner: RunRunner, nodeId: string, request: GenerateRequest): GenerationSnapshot {
    const snapshot: GenerationSnapshot = {
      model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect, resolution: request.resolution,
      referencePaths: request.referencePaths, useReferenceImages: request.useReferenceImages, brief: '', mediaType: 'image', count: 1,
      standardName: '未指定', standardVersion: 1, standardId: '', standardRules: [],
    };
    const edge = runner.edges.find((e) => e.target === nodeId && e.data?.kind === 'prompt');
    const source = edge ? runner.nodes.find((n) => n.id === edge.source) : undefined;
    if (source?.type === 'helpwrite') {
      const context = helpWriteContext(runner.nodes, runner.edges, source.id, this.s.standards());
      if (context.ok) {
        const st = context.context.standard;
        Object.assign(snapshot, { standardName: st.name, standardVersion: st.version, standardId: st.id, standardRules: context.context.rules });
      }
    }
    return snapshot;
  }

  async runImageBatch(nodeIds: readonly string[]): Promise<void> {
    const { notify } = this.s;
    const runner = this.s.projects.current();
    if (!runner || runner.disposed) return;
    let catalog: CloudCatalog | null;
    try {
      const fresh = await this.s.client.refreshCatalog();
      catalog = isObject(fresh) ? (fresh as CloudCatalog) : null;
    } catch {
      notify('error', '无法获取最新模型和价格，批量生图未开始。');
      return;
    }
    if (!catalog || catalog.maintenance?.enabled) {
      notify('error', catalog?.maintenance?.message || '模型服务不可用。');
      return;
    }
    const models = enabledModels(catalog, 'image');
    const standards = this.s.standards();
    const runnable: { id: string; request: GenerateRequest }[] = [];
    const skipped: string[] = [];
    const skip = (id: string, reason: string) => skipped.push(`${id.slice(-6)}：${reason}`);
    for (const id of nodeIds) {
      const node = runner.nodes.find((n) => n.id === id);
      if (!node || node.type !== 'generate' || ['queued', 'running', 'pending_confirmation'].includes(text(node.data.status)) || this.inFlight.image.has(this.keyOf(runner, node))) {
        skip(id, '节点已移除、正在运行或结果待确认');
        continue;
      }
      if (this.hasUnconfirmed(runner, node)) {
        skip(id, '本轮提交结果待确认');
        continue;
      }
      const issue = promptSourceIssue(runner.nodes, runner.edges, id, standards);
      const composed = issue ? null : composeGenerateRequest(runner.nodes, runner.edges, id, models);
      const reason = issue || (composed && !composed.ok ? generateFailureText(composed.code) : '');
      if (reason || !composed || !composed.ok) {
        runner.setNodes((nodes) => nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, errorText: reason } } : n)));
        skip(id, reason);
        continue;
      }
      if (!(composed.request.credits > 0)) {
        skip(id, '当前参数暂未定价');
        continue;
      }
      runnable.push({ id, request: composed.request });
    }
    if (runnable.length === 0) {
      notify('warning', `没有可运行的生图节点，已跳过 ${skipped.length} 个。${skipped.slice(0, 3).join('；')}`);
      return;
    }
    const images = runnable.reduce((sum, r) => sum + r.request.count, 0);
    const credits = runnable.reduce((sum, r) => sum + r.request.credits * r.request.count, 0);
    const balance = this.s.balance();
    if (balance !== null && balance < credits) {
      notify('error', BALANCE_SHORT);
      return;
    }
    const lines = [`准备运行 ${runnable.length} 个生图节点，共生成 ${images} 张图片，按最新模型目录预计消耗 ${credits} 图币。`];
    if (skipped.length > 0) {
      lines.push(`另有 ${skipped.length} 个节点被跳过：`, ...skipped.slice(0, 8));
      if (skipped.length > 8) lines.push('其余原因请查看节点状态。');
    }
    lines.push('确认后才会提交生图任务。');
    const ok = await this.s.confirm(lines.join('\n'), { title: '批量生图确认', kind: 'warning', okLabel: '确认', cancelLabel: '取消' });
    if (!ok || this.s.projects.current() !== runner || runner.disposed) return;
    const ids = runnable.map((r) => r.id);
    this.addBatch(runner, 'generate', ids);
    const idSet = new Set(ids);
    runner.setNodes((nodes) => nodes.map((n) => (idSet.has(n.id) ? { ...n, data: { ...n.data, status: 'queued', errorText: '' } } : n)));
    notify('info', `${runnable.length} 个生图节点已进入队列。`);
    const outcomes = await Promise.all(
      runnable.map((r) =>
        this.s.projects.current() === runner
          ? this.submitImageNode(r.id, { expected: r.request, catalog: catalog!, runner })
          : Promise.resolve(done('failed', RUN_ENDED)),
      ),
    );
    const failed = outcomes.filter((o) => o.status !== 'succeeded').length;
    if (failed > 0) notify('warning', `${failed} 个生图节点未完成提交；请查看节点状态。`);
  }

  // ---- help-write -----------------------------------------------------------------

  async runHelpWriteBatch(nodeIds: readonly string[], overwrite: boolean, fromWorkflow = false, given?: RunRunner): Promise<StepOutcome[]> {
    const { notify } = this.s;
    const runner = given ?? this.s.projects.current();
    if (!runner || runner.disposed) return [];
    this.watch(runner);
    const projectId = runner.document.id;
    const find = (id: string) => runner.nodes.find((n) => n.id === id);
    let confirmed = new Set<string>();
    const unknown = nodeIds.filter((id) => find(id)?.data.status === 'unknown');
    if (overwrite && !fromWorkflow && unknown.length > 0) {
      const ok = await this.s.confirm(
        `有 ${unknown.length} 个帮写节点的上次请求结果未知。确认重试可能再次调用写词服务。请先检查已有结果，再决定是否重试。`,
        { title: '确认重试帮写', kind: 'warning', okLabel: '确认重试', cancelLabel: '取消' },
      );
      if (!ok) return [];
      confirmed = new Set(unknown);
    }
    const standards = this.s.standards();
    const runnable: { id: string; attemptId: string; signature: string; prompt: string }[] = [];
    const outcomes = new Map<string, StepOutcome>();
    let firstReason = '';
    let skippedCount = 0;
    const skip = (id: string, reason: string) => {
      skippedCount += 1;
      if (!firstReason && reason) firstReason = reason;
      outcomes.set(id, done(reason ? 'failed' : 'unknown', reason || '帮写节点正在运行或结果未知'));
    };
    for (const id of nodeIds) {
      const node = find(id);
      if (!node || node.type !== 'helpwrite') {
        skip(id, '');
        continue;
      }
      const status = text(node.data.status);
      const busy = this.inFlight.helpwrite.has(this.keyOf(runner, node)) || status === 'queued' || status === 'running';
      if (busy || (status === 'unknown' && !confirmed.has(id)) || (text(node.data.prompt).trim() && !overwrite)) {
        skip(id, '');
        continue;
      }
      const context = helpWriteContext(runner.nodes, runner.edges, id, standards);
      if (!context.ok) {
        skip(id, context.reason);
        continue;
      }
      const attemptId = this.s.v4();
      this.inFlight.helpwrite.add(attemptKey(projectId, id, attemptId));
      runner.setNodes((nodes) =>
        nodes.map((n) => {
          if (n.id !== id) return n;
          const data: JsonObject = { ...n.data, attemptId, status: 'queued', errorText: '' };
          delete data.startedAt;
          delete data.finishedAt;
          return { ...n, data };
        }),
      );
      runnable.push({ id, attemptId, signature: context.context.signature, prompt: text(node.data.prompt) });
    }
    if (!fromWorkflow && runnable.length > 0) this.addBatch(runner, 'helpwrite', runnable.map((r) => r.id));
    const ordered = () => nodeIds.map((id) => outcomes.get(id) ?? done('failed', '帮写节点不可运行'));
    if (runnable.length === 0) {
      notify('warning', firstReason || (nodeIds.length > 0 ? `没有可运行的帮写节点，已跳过 ${skippedCount} 个。` : '没有选中帮写节点。'));
      return ordered();
    }
    const release = (r: { id: string; attemptId: string }) => this.inFlight.helpwrite.delete(attemptKey(projectId, r.id, r.attemptId));
    try {
      await runner.persist();
    } catch (error) {
      for (const r of runnable) {
        patchAttempt(runner, r.id, r.attemptId, { status: 'save_failed', errorText: '本地记录保存失败，未发送写词请求' });
        release(r);
        outcomes.set(r.id, done('failed', '本地记录保存失败，未发送写词请求'));
      }
      notify('error', `写词未开始：${messageOf(error)}`);
      return ordered();
    }
    const skippedText = skippedCount > 0 ? `，跳过 ${skippedCount} 个` : '';
    notify('info', `${runnable.length} 个帮写节点已进入队列${skippedText}。${firstReason}`);
    const tally = { request: 0, save: 0, stale: 0, skipped: skippedCount };
    await runWithConcurrency(runnable, 100, (r) =>
      this.helpWriteLimiter.run(async () => {
        try {
          outcomes.set(r.id, await this.writeOne(runner, r, tally));
        } finally {
          release(r);
        }
      }),
    );
    if (tally.request + tally.save + tally.stale + tally.skipped > 0) {
      notify('warning', `帮写批次：请求失败 ${tally.request}，保存失败 ${tally.save}，结果过期 ${tally.stale}，跳过 ${tally.skipped}。`);
    }
    return ordered();
  }

  private async writeOne(
    runner: RunRunner,
    r: { id: string; attemptId: string; signature: string; prompt: string },
    tally: { request: number; save: number; stale: number; skipped: number },
  ): Promise<StepOutcome> {
    const startedAt = iso(this.s.now());
    let saveFailed = false;
    const write = async (patch: JsonObject): Promise<boolean> => {
      const apply = (d: JsonObject) => {
        const next = { ...d, ...patch };
        for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
        return next;
      };
      if (!patchAttempt(runner, r.id, r.attemptId, apply)) return false;
      try {
        await runner.persist();
      } catch (error) {
        if (nodeHasAttempt(runner, r.id, r.attemptId)) {
          saveFailed = true;
          this.rememberSaveFailure(runner, r, startedAt, patch, error);
        }
      }
      return true;
    };
    try {
      assertNodeAttempt(runner, r.id, r.attemptId);
      const rebuilt = helpWriteContext(runner.nodes, runner.edges, r.id, this.s.standards());
      if (!rebuilt.ok || rebuilt.context.signature !== r.signature) throw new Error('图片或规范已变化，请重新运行');
      const context = rebuilt.context;
      const preflight = await this.s.client.preflightPromptReferences([context.referencePaths]);
      const check = Array.isArray(preflight) ? preflight[0] : preflight;
      const allowed = isObject(check) && check.allowed === true;
      if (!allowed) throw new Error('参考图数量或解码后大小超限，请检查规范与图片');
      const route = promptWritingRoute(context.referencePaths.length, this.s.capabilities());
      if (route === 'unavailable') throw new Error('当前云端服务未启用参考图写词');
      await write({ status: 'running', startedAt: iso(this.s.now()) });
      let reply: unknown;
      try {
        const input = context.input;
        if (route === 'multimodal') {
          reply = await this.s.client.multimodalWrite(input.description, input.styleHint, context.targetLength, input.referencePaths, context.temperature);
        } else {
          const descriptions = await Promise.all(input.referencePaths.map(async (p) => String((await this.s.client.describeReference(p)) ?? '')));
          const description = input.images.length > 0 ? appendReferenceDescriptions(input, descriptions) : input.description;
          reply = await this.s.client.brainWrite(description, input.styleHint, context.targetLength, context.temperature);
        }
      } catch (error) {
        const classified = classifyWriteError(error);
        tally.request += 1;
        await write({ ...classified, finishedAt: iso(this.s.now()) });
        return done(classified.status === 'unknown' ? 'unknown' : 'failed', classified.errorText);
      }
      const node = runner.nodes.find((n) => n.id === r.id);
      if (!node || node.data.attemptId !== r.attemptId) {
        tally.skipped += 1;
        return done('unknown', '节点已重置，写词结果未写入');
      }
      const answer = isObject(reply) ? reply : {};
      const now = helpWriteContext(runner.nodes, runner.edges, r.id, this.s.standards());
      const finishedAt = iso(this.s.now());
      if (!now.ok || now.context.signature !== r.signature || text(node.data.prompt) !== r.prompt) {
        tally.stale += 1;
        await write({ status: 'stale', errorText: STALE_TEXT, staleResult: { prompt: text(answer.prompt), negative: text(answer.negative) }, sourcePaths: context.sourcePaths, finishedAt });
        return done('failed', STALE_TEXT);
      }
      await write({
        prompt: text(answer.prompt), negative: text(answer.negative), status: 'succeeded', errorText: '', inputSignature: r.signature,
        staleResult: undefined, sourcePaths: context.sourcePaths, finishedAt,
      });
      if (saveFailed) {
        tally.save += 1;
        return done('unknown', '帮写结果保存失败');
      }
      return done('succeeded');
    } catch (error) {
      if (saveFailed) {
        tally.save += 1;
        return done('unknown', '帮写结果保存失败');
      }
      tally.request += 1;
      const message = messageOf(error);
      patchAttempt(runner, r.id, r.attemptId, { status: 'failed', errorText: message, finishedAt: iso(this.s.now()) });
      return done('failed', message);
    }
  }

  private rememberSaveFailure(runner: RunRunner, r: { id: string; attemptId: string }, startedAt: string, patch: JsonObject, error: unknown): void {
    const previous = this.view.helpWriteFailures.find((f) => f.projectId === runner.document.id && f.nodeId === r.id);
    const entry: HelpWriteSaveFailure = {
      projectId: runner.document.id,
      projectName: runner.document.name,
      nodeId: r.id,
      attemptId: r.attemptId,
      startedAt,
      failedAt: iso(this.s.now()),
      patch: { ...(previous?.attemptId === r.attemptId ? previous.patch : {}), ...patch },
      error: messageOf(error),
    };
    this.setView({ helpWriteFailures: [...this.view.helpWriteFailures.filter((f) => f !== previous), entry] });
    runner.scheduleSave(HELP_WRITE_RETRY_MS);
  }

  /** A failure is forgotten once the runner saved a document whose node carries what it was to write. */
  private dropSavedFailures(runner: RunRunner): void {
    const own = this.view.helpWriteFailures.filter((f) => f.projectId === runner.document.id);
    if (own.length === 0) return;
    const stored = Array.isArray(runner.document.canvas.nodes) ? (runner.document.canvas.nodes as JsonObject[]) : [];
    const settled = own.filter((f) => {
      const node = stored.find((n) => n.id === f.nodeId);
      const data = isObject(node?.data) ? node.data : null;
      return !!data && data.attemptId === f.attemptId && Object.entries(f.patch).every(([k, v]) => canonicalJson(data[k] ?? null) === canonicalJson(v ?? null));
    });
    if (settled.length > 0) this.setView({ helpWriteFailures: this.view.helpWriteFailures.filter((f) => !settled.includes(f)) });
  }

  /** The alert's lines, or null when no help-write result waits for its save. */
  helpWriteAlert(): { title: string; entries: string; text: string } | null {
    const list = this.view.helpWriteFailures;
    if (list.length === 0) return null;
    return { title: '帮写结果保存失败', entries: list.map((f) => `${f.projectName} · ${f.nodeId}`).join('；'), text: HELP_WRITE_SAVE_ALERT };
  }

  // ---- video ------------------------------------------------------------------------

  async submitVideoNode(nodeId: string, budget?: number, given?: RunRunner): Promise<StepOutcome> {
    const { notify, client } = this.s;
    const runner = given ?? this.s.projects.current();
    if (!runner || runner.disposed) {
      this.s.showProjectsPage();
      notify('error', NO_PROJECT);
      return done('failed', NO_PROJECT);
    }
    const projectId = runner.document.id;
    const attemptId = this.ensureAttempt(runner, nodeId);
    if (!attemptId) return done('failed', '节点已移除');
    const key = attemptKey(projectId, nodeId, attemptId);
    if (this.inFlight.video.has(key)) return done('unknown', '节点正在提交，未重复发送');
    if (this.hasUnconfirmed(runner, runner.nodes.find((n) => n.id === nodeId)!)) return done('pending_confirmation', PREVIOUS_UNCONFIRMED);
    this.inFlight.video.add(key);
    const patch = (fields: JsonObject) => patchAttempt(runner, nodeId, attemptId, fields);
    const stop = (message: string, shown = message): StepOutcome => {
      patch({ status: 'idle', phase: 'failed', errorText: message });
      notify('error', shown);
      return done('failed', message);
    };
    const claims = this.claimsFor('video', key);
    let claim: Claim | null = null;
    try {
      patch({ status: 'idle', phase: 'preflight', errorText: '准备提交…' });
      let catalog: CloudCatalog | null;
      try {
        const fresh = await withTimeout(client.refreshCatalog(), VIDEO_TIME_LIMITS.catalogue, '模型与价格同步超时，请重试。', false, this.s.timers);
        catalog = isObject(fresh) ? (fresh as CloudCatalog) : this.s.catalog();
      } catch (error) {
        if (messageOf(error) === '模型与价格同步超时，请重试。') return stop('模型与价格同步超时，请重试。');
        catalog = this.s.catalog();
      }
      if (!catalog) return stop(CATALOG_UNAVAILABLE);
      if (catalog.maintenance?.enabled) return stop(catalog.maintenance.message || MAINTENANCE);
      if (!nodeHasAttempt(runner, nodeId, attemptId)) return done('failed', RUN_ENDED);
      const read = () => {
        const node = runner.nodes.find((n) => n.id === nodeId)!;
        const d = node.data;
        const model = enabledModels(catalog, 'video').find((m) => m.id === text(d.model)) ?? null;
        const plan = videoInputPlan(model, runner.nodes, runner.edges.filter((e) => e.target === nodeId));
        const sourceId = plan.promptSources[0];
        const source = sourceId ? runner.nodes.find((n) => n.id === sourceId) : undefined;
        const prompt = source?.type === 'text' ? text(source.data.text) : source?.type === 'helpwrite' ? text(source.data.prompt) : text(d.prompt);
        const params = {
          aspect: text(d.aspect), resolution: text(d.resolution), durationSeconds: typeof d.durationSeconds === 'number' ? d.durationSeconds : 5,
          generateAudio: d.generateAudio === true, catalogMode: text(d.catalogMode),
        };
        const signature = JSON.stringify({ plan: [plan.method, plan.imageRefs.map((r) => [r.path, r.role]), plan.videoRefs.map((r) => r.path)], prompt, params, model: model?.id });
        return { node, model, plan, prompt, params, signature };
      };
      const first = read();
      const { model, plan, prompt, params } = first;
      if (!model) return stop('请选择视频模型');
      const price = videoPriceText(model, params, plan.videoRefs.length > 0);
      if (budget !== undefined && price.credits > budget) return stop(OVER_BUDGET);
      const blocked = videoBlockReason(model, plan.method, prompt, params, plan.imageRefs.length, price.credits, false, plan);
      if (blocked) return stop(blocked, blocked.startsWith('这个模型') ? `不可用：${blocked}` : blocked);
      if (!(price.credits > 0)) return stop('当前组合暂未定价');
      const imagePaths = plan.imageRefs.map((r) => r.path);
      const videoPaths = plan.videoRefs.map((r) => r.path);
      const imageRoles = plan.imageRefs.map((r) => (r.role === 'first' ? 'first_frame' : r.role === 'last' ? 'last_frame' : 'reference'));
      const fingerprint = JSON.stringify({
        domain: 'canvas-video-v3', nodeId, model: model.id, prompt, method: plan.method, aspect: params.aspect, resolution: params.resolution,
        durationSeconds: params.durationSeconds, catalogMode: params.catalogMode, generateAudio: params.generateAudio, imagePaths, videoPaths, imageRoles,
        hasVideoReference: videoPaths.length > 0,
      });
      claim = claims.claimSubmission(fingerprint, 1);
      if (!claim) {
        patch({ status: 'idle', errorText: '已有相同视频提交正在进行，请稍后重试。' });
        return done('unknown', '已有相同视频提交正在进行，请稍后重试。');
      }
      const held = claim;
      const text_ = plan.method === 'text';
      const snapshot: GenerationSnapshot = {
        model: model.id, prompt, aspect: params.aspect, resolution: params.resolution, brief: '', negative: '', standardName: '未指定', standardVersion: 1,
        mediaType: 'video', referencePaths: text_ ? [] : [...imagePaths, ...videoPaths], useReferenceImages: !text_, standardRules: [], count: 1,
        videoParameters: { method: plan.method, durationSeconds: params.durationSeconds, generateAudio: params.generateAudio, catalogMode: params.catalogMode },
      } as GenerationSnapshot;
      const extra = { projectId, nodeId, attemptId, snapshot };
      await runner.persist();
      const changed = (message: string) => {
        assertNodeAttempt(runner, nodeId, attemptId);
        if (read().signature !== first.signature) throw statusError(message);
      };
      let request: JsonObject = {};
      const answer = await runVideoSubmission<{ images: string[]; videos: string[] }, JsonObject | undefined, SubmitReply>({
        key: held.keys[0]!,
        persist: () => withTimeout(this.s.tracker.recordUnconfirmedKeys(held.keys, fingerprint, extra), VIDEO_TIME_LIMITS.record, '本地提交记录保存超时，请重试。', false, this.s.timers),
        phase: (phase) => patch({ phase, errorText: phase === 'quoting' ? '核算视频价格…' : phase === 'uploading' ? '上传参考素材…' : '提交视频任务…' }),
        upload: async () => {
          changed('画布素材已变化，请重新提交。');
          const kept = this.uploads.get(held);
          const signature = JSON.stringify([imagePaths, videoPaths]);
          let handles = kept && kept.signature === signature ? kept : null;
          if (!handles) {
            const upload = (paths: string[], mediaType: 'image' | 'video', label: string) =>
              withTimeout(
                Promise.all(paths.map((p) => client.uploadVideoReference(model.id, p, mediaType))).catch((error: unknown) => {
                  throw statusError(`${label}：${messageOf(error)}`);
                }),
                VIDEO_TIME_LIMITS.upload,
                '参考素材上传超时，请稍后重试。',
                false,
                this.s.timers,
              );
            const assetId = (v: unknown) => (isObject(v) ? text(v.assetId) : '');
            const images = (await upload(imagePaths, 'image', '参考图上传失败')).map(assetId);
            const videos = (await upload(videoPaths, 'video', '参考视频上传失败')).map(assetId);
            if (images.length !== imagePaths.length || images.some((x) => !x)) throw statusError('图片素材与上传结果数量不一致。');
            if (videos.length !== videoPaths.length || videos.some((x) => !x)) throw statusError('视频素材与上传结果数量不一致。');
            handles = { signature, images, videos };
            this.uploads.set(held, handles);
          }
          const before = [...held.keys];
          claims.bindClaimRequest(held, { fingerprint, images: handles.images, videos: handles.videos });
          if (held.keys.some((k, i) => k !== before[i])) {
            this.s.tracker.removeUnconfirmedKeys(before);
            if (!(await this.s.tracker.recordUnconfirmedKeys(held.keys, fingerprint, extra))) throw new CanvasVideoSubmissionPersistenceError();
          }
          return { images: handles.images, videos: handles.videos };
        },
        quote: async (handles) => {
          assertNodeAttempt(runner, nodeId, attemptId);
          const now = read();
          if (JSON.stringify(now.plan.imageRefs.map((r) => r.path)) !== JSON.stringify(imagePaths)) throw statusError('画布素材已变化，请重新提交。');
          if (now.signature !== first.signature) throw statusError('画布内容已变化，请重新提交。');
          request = {
            model: model.id, prompt: prompt.trim(), aspectRatio: params.aspect, resolution: params.resolution, durationSeconds: params.durationSeconds,
            method: submissionMethod(plan.method, model), referenceImageAssetIds: handles?.images ?? [], referenceImageRoles: imageRoles,
            referenceVideoAssetIds: handles?.videos ?? [],
          };
          if (params.catalogMode) request.generationMode = params.catalogMode;
          if (params.generateAudio) request.generateAudio = true;
          if (!catalog.flags?.dynamicVideoBilling) return undefined;
          const quote = await withTimeout(client.createVideoQuote(request, held.keys[0]!), VIDEO_TIME_LIMITS.quote, '视频报价超时，结果待确认。', true, this.s.timers);
          const credits = isObject(quote) ? Number(quote.credits) : NaN;
          if (budget !== undefined && !(credits <= budget)) throw statusError('视频实时报价超过本步骤已批准预算，未提交生成。');
          return isObject(quote) ? quote : undefined;
        },
        submit: async (quote) => {
          assertNodeAttempt(runner, nodeId, attemptId);
          const body: JsonObject = { ...request, referenceImages: [], referenceVideos: [], referenceAudios: [] };
          if (quote && text(quote.quoteId)) body.quoteId = text(quote.quoteId);
          return (await withTimeout(client.submitVideoTask(body, held.keys[0]!), VIDEO_TIME_LIMITS.submit, '视频提交超时，结果待确认。', true, this.s.timers)) as SubmitReply;
        },
        accepted: async (reply) => {
          const taskId = reply.taskId;
          runner.taskLinks.set(taskId, nodeId);
          await this.s.projects.recordTaskLink(taskId, nodeId, snapshot as unknown as JsonObject, projectId, { attemptId, idempotencyKey: held.keys[0]! });
          patch({ taskId, status: 'queued', phase: 'queued', errorText: '' });
          await this.s.tracker.trackAccepted(taskId, snapshot, {
            id: taskId, status: 'queued', model: model.id, prompt, mediaType: 'video', items: [],
            reservedCents: typeof reply.reservedCents === 'number' ? reply.reservedCents : 0, createdAt: reply.createdAt || iso(this.s.now()), completedAt: null,
          });
          await runner.persist();
          this.s.tracker.removeUnconfirmedKeys(held.keys);
          claims.succeedClaim(held);
        },
      });
      claim = null;
      notify('info', '视频任务已提交，正在排队生成…');
      return done('succeeded', '', [answer.taskId]);
    } catch (error) {
      const outcome = videoSubmissionOutcome(error);
      if (claim) {
        if (outcome.status === 'pending_confirmation') claims.failClaim(claim);
        else {
          claims.failClaim(claim, true);
          this.s.tracker.removeUnconfirmedKeys((claim as Claim).keys);
        }
      }
      const message = outcome.message || submitFailureText(messageOf(error));
      patch({ status: outcome.status, phase: outcome.phase, errorText: message });
      notify('error', message);
      return done(outcome.status === 'pending_confirmation' ? 'pending_confirmation' : 'failed', message);
    } finally {
      this.inFlight.video.delete(key);
      void this.s.tracker.lookupUnconfirmedKeys();
    }
  }

  // ---- tasks reaching the canvas --------------------------------------------------------

  /** Each polling tick's states, onto every loaded canvas. */
  applyTaskStates(states: ReadonlyMap<string, { status: string }>): void {
    const statuses = new Map([...states].map(([id, s]) => [id, s.status]));
    for (const runner of this.s.projects.loaded()) {
      if (runner.disposed) continue;
      const next = applyTaskStatesToNodes(runner.nodes, runner.taskLinks, statuses);
      if (next !== runner.nodes) runner.setNodes(() => next);
    }
    this.setView({ taskChanges: this.view.taskChanges + 1 });
  }

  /** Finalisation's outcome of a project task, into its node (or the archived node). */
  applyTaskOutcomeToCanvas(taskId: string, outcome: TaskOutcome): Promise<void> {
    const work = (async () => {
      const link = this.s.workspace.projectTasks().find((l) => l.taskId === taskId);
      if (!link || this.s.projects.isDeleted(link.projectId)) return;
      let runner: RunRunner;
      try {
        runner = await this.s.projects.loadProjectRunner(link.projectId);
      } catch {
        return;
      }
      if (runner.disposed) return;
      const linked = runner.taskLinks.get(taskId) ?? link.nodeId;
      const placed = placeTaskOutcome(runner.nodes, runner.edges, runner.archive, linked, taskId, outcome, iso(this.s.now()));
      if (!placed) return;
      if ('archived' in placed) {
        runner.archive.set(placed.archived.id, placed.archived);
        runner.scheduleSave();
        return;
      }
      runner.taskLinks.set(taskId, placed.holder);
      runner.setNodes(() => placed.nodes);
    })();
    const chained = (this.outcomes.get(taskId) ?? Promise.resolve()).then(() => work);
    this.outcomes.set(taskId, chained);
    void chained.finally(() => {
      if (this.outcomes.get(taskId) === chained) this.outcomes.delete(taskId);
    });
    return chained;
  }

  /** Finalisation saves a project task's runner once its outcome is on the canvas. */
  async saveTaskProject(taskId: string): Promise<void> {
    await this.outcomes.get(taskId);
    const link = this.s.workspace.projectTasks().find((l) => l.taskId === taskId);
    if (!link || this.s.projects.isDeleted(link.projectId)) return;
    for (const runner of this.s.projects.loaded()) if (runner.document.id === link.projectId && !runner.disposed) await runner.persist();
  }

  /** A lost submission found by lookup: linked and put into its node. */
  async adoptFound(entry: JsonObject, taskId: string): Promise<void> {
    const projectId = text(entry.projectId);
    const nodeId = text(entry.nodeId);
    if (!projectId || !nodeId || this.s.projects.isDeleted(projectId)) return;
    const key = text(entry.key);
    const attemptId = text(entry.attemptId) || undefined;
    const snapshot = isObject(entry.snapshot) ? entry.snapshot : {};
    await this.s.projects.recordTaskLink(taskId, nodeId, snapshot, projectId, { ...(attemptId ? { attemptId } : {}), ...(key ? { idempotencyKey: key } : {}) });
    let runner: RunRunner;
    try {
      runner = await this.s.projects.loadProjectRunner(projectId);
    } catch {
      return;
    }
    const node = runner.nodes.find((n) => n.id === nodeId);
    if (!node || runner.disposed) return;
    if (node.type === 'generate') {
      const keys = Array.isArray(node.data.deliveryKeys) ? (node.data.deliveryKeys as unknown[]) : [];
      const index = keys.indexOf(key);
      runner.setNodes((nodes) => {
        const next = applySubmissionToImageNode(nodes, {
          nodeId, taskId, projectId, activeProjectId: projectId, mode: 'recovered', key, ...(attemptId ? { attemptId } : {}), ...(index >= 0 ? { index } : {}),
        });
        if (next === nodes || this.inFlight.image.has(this.keyOf(runner, node))) return next;
        // Nothing is being sent for the node any more: its state follows its results.
        return next.map((n) => (n.id === nodeId ? { ...n, data: deriveGenerateStatus({ ...n.data, submittingResults: 0 }) } : n));
      });
    } else if (node.type === 'video' && (!attemptId || node.data.attemptId === attemptId) && !text(node.data.taskId)) {
      runner.setNodes((nodes) => nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, taskId, status: 'queued', phase: 'queued', errorText: '' } } : n)));
    }
    runner.taskLinks.set(taskId, nodeId);
    await runner.persist().catch(() => undefined);
  }

  /**
   * A project loaded: its linked tasks that are still open are followed
   * again, and the states already polled reach its nodes.
   */
  resumeRunner(runner: RunRunner, states: ReadonlyMap<string, { status: string }>, finished: (taskId: string) => boolean): void {
    this.settleKeys(runner, null, new Set());
    let joined = false;
    for (const taskId of runner.taskLinks.keys()) {
      if (finished(taskId) || this.s.tracker.pollingSet.has(taskId)) continue;
      const status = states.get(taskId)?.status;
      if (status === 'pending_confirmation') continue;
      this.s.tracker.pollingSet.add(taskId);
      joined = true;
    }
    if (joined) this.s.tracker.setPolling(true);
    const statuses = new Map([...states].map(([id, s]) => [id, s.status]));
    const next = applyTaskStatesToNodes(runner.nodes, runner.taskLinks, statuses);
    if (next !== runner.nodes) runner.setNodes(() => next);
  }

  /**
   * The lookup answered for canvas keys: a node that waits only on keys that
   * were not found (or were given up, which also leave the node) is in doubt.
   */
  settleUnconfirmed(missed: readonly JsonObject[], dropped: readonly JsonObject[]): void {
    for (const runner of this.s.projects.loaded()) {
      if (runner.disposed) continue;
      const own = (e: JsonObject) => e.projectId === runner.document.id;
      const nodeIds = new Set([...missed, ...dropped].filter(own).map((e) => text(e.nodeId)));
      if (nodeIds.size > 0) this.settleKeys(runner, nodeIds, new Set(dropped.filter(own).map((e) => text(e.key))));
    }
  }

  /**
   * Generate nodes (all, or those named) that nothing is being sent for and
   * that hold no task: keys no longer awaited leave them (at load, every key
   * without an unconfirmed entry), and one still waiting shows the doubt.
   */
  private settleKeys(runner: RunRunner, nodeIds: ReadonlySet<string> | null, dropped: ReadonlySet<string>): void {
    const entries = nodeIds === null ? this.s.workspace.unconfirmedKeys().filter((e) => e.projectId === runner.document.id) : null;
    const recorded = entries ? new Set(entries.map((e) => text(e.key))) : null;
    const settle = (node: CanvasNode): CanvasNode => {
      if (node.type !== 'generate' || (nodeIds !== null && !nodeIds.has(node.id)) || this.inFlight.image.has(this.keyOf(runner, node))) return node;
      const d = node.data;
      const status = text(d.status);
      const holdsTask =
        strings(d.deliveryTaskIds).length > 0 || text(d.taskId) !== '' || (Array.isArray(d.results) && d.results.some((r) => isObject(r) && text(r.taskId) !== ''));
      const keys = strings(d.deliveryKeys);
      // At load a node that holds a task keeps its keys: an accepted key has no entry by design.
      const kept = keys.filter((k) => !dropped.has(k) && (recorded === null || holdsTask || recorded.has(k)));
      // At load, keys recorded for the node's attempt count even when the node was saved before it held them.
      const awaited = kept.length > 0 || (entries ?? []).some((e) => e.nodeId === node.id && text(e.attemptId) === text(d.attemptId));
      const submitting = typeof d.submittingResults === 'number' && d.submittingResults > 0;
      const waiting = WAITING.has(status) && !holdsTask;
      const inDoubt = waiting && (awaited || keys.length > 0) && !(status === 'pending_confirmation' && text(d.errorText));
      const nothingSent = nodeIds === null && waiting && status !== 'pending_confirmation' && !awaited && keys.length === 0;
      if (kept.length === keys.length && !submitting && !inDoubt && !nothingSent) return node;
      let data: JsonObject = { ...d, deliveryKeys: kept, submittingResults: 0 };
      if (holdsTask) data = deriveGenerateStatus(data);
      else if (inDoubt) data = { ...data, status: 'pending_confirmation', errorText: PREVIOUS_UNCONFIRMED };
      else if (nothingSent) data = { ...data, status: 'idle', errorText: '' };
      return { ...node, data };
    };
    runner.setNodes((nodes) => {
      let changed = false;
      const next = nodes.map((n) => {
        const settled = settle(n);
        if (settled !== n) changed = true;
        return settled;
      });
      return changed ? next : nodes;
    });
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
