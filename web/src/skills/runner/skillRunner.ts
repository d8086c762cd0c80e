// The skill runner of one project canvas: it prepares a run from a skill node
// (materials, visual readings, the plan), confirms it with its media budget,
// executes it through the scheduler and delivers the results into the folder
// nodes. Every change of a run is saved into the skill workspace before the
// call that depends on it; resets and canvas changes end work quietly.

import type { CatalogModel } from '../../components/catalog';
import { connectNodes } from '../../canvas/editor/connections';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import type { Preferences } from '../../lib/services';
import { canonicalJson, deepCopy, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { checkExecutionPlan, LIMITS, type ExecutionPlan, type MaterialBatch, type SkillRecord, type SkillRevision, type SkillRun, type SkillWorkspace } from '../documents';
import { deliveryRequest, importDeliveredFiles, manualDeliveryEntries, runDeliveryEntries, type DeliveryResult } from '../delivery';
import { standardsText, type StandardLike } from '../library';
import { isOutputFolder, materialReaders, readRunMaterials, withAddedMaterials, withNewVersion, withTargetDir, type FolderNodeData, type SkillMaterial } from '../materials';
import { createSkillNodePair, type RunnerProgress } from '../nodes/nodeState';
import { executeStep, RunResetError, stripRetryable, type StepServices } from '../stepExecution';
import { buildConfirmation, cachedBatches, checkRunRoom, collectSkillInputs, inputFingerprint, newRun, nodeIdentity, type Confirmation } from './inputs';
import { executeMediaStep, type MediaServices } from './mediaStep';
import { PhaseError, readVisualBatches, requestPlan, type PlanningServices } from './planning';
import { deliveryTargetsOf, resolvePlanModels } from './planValues';
import { REPORT_FLUSH_MS, RunReportQueue, type SharedReportQueue } from './reportQueue';
import { changeBudget, replacePlan, rerunFromStep, retryFailedRun, RunMutations } from './runs';
import { RunScheduler } from './scheduler';

export interface SkillCommands {
  assistantChat(request: JsonObject, referencePaths: string[], onEvent?: (message: unknown) => void): Promise<unknown>;
  readSkillMaterials(items: unknown[], maxChars: number): Promise<unknown>;
  importSkillMaterials(paths: string[]): Promise<unknown>;
  saveSkillMaterialFrame(png: string, name: string): Promise<unknown>;
  splitImageGrid(request: unknown): Promise<unknown>;
  deliverSkillArtifacts(request: unknown): Promise<unknown>;
  openSkillDeliveryFolder(path: string): Promise<unknown>;
  reportSkillRun(payload: unknown): Promise<unknown>;
}

export interface SkillStore {
  getSnapshot(): { workspace: SkillWorkspace | null };
  subscribe(listener: () => void): () => void;
  update(change: (copy: SkillWorkspace) => SkillWorkspace): Promise<void>;
}

export interface SkillRunnerServices {
  store: SkillStore;
  /** The runner's project id and its live canvas. */
  projectId(): string;
  nodes(): CanvasNode[];
  edges(): CanvasEdge[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  setEdges(update: (edges: CanvasEdge[]) => CanvasEdge[]): void;
  persist(): Promise<void>;
  /** The runner's project is the open one. */
  isOpen(): boolean;
  /** Changes of the canvas (and of which project is open). */
  subscribeCanvas?(listener: () => void): () => void;
  standards(): readonly StandardLike[];
  models(): readonly CatalogModel[];
  commands: SkillCommands;
  openDialog(options: { directory: boolean; multiple: boolean; title: string }): Promise<string[] | null>;
  notify(text: string): void;
  openLibrary(): void;
  askAssistant(nodeId: string): void;
  refreshBalance(): void;
  patchProjectNode?(projectId: string, nodeId: string, expected: Record<string, unknown>, patch: Record<string, unknown>): Promise<boolean>;
  /** Submits the generation of an image generation or video node with its expected cost, bound to the node's attempt. */
  submitMedia?: MediaServices['submitMedia'];
  toAssetUrl(path: string): string;
  prefs: Preferences;
  /** The interface's one report queue; a runner of its own without it. */
  reports?: SharedReportQueue;
  uuid(): string;
  now(): number;
  wait(ms: number): Promise<void>;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

interface Busy {
  projectId: string;
  nodeIds: string[];
  runId?: string;
  cancel(): void;
}

type Guard = () => void;

export const RUN_LIMIT_TEXT = `技能运行记录已达 ${LIMITS.runs} 条，已有记录保留；本次未开始新的付费读取或生成。`;
const AUTO_DELIVERY_MOVED = '交付位置已改变，结果已保留，请在交付文件夹中重新保存。';

const isSkillNode = (node: CanvasNode | undefined): node is CanvasNode => node?.data.kind === 'skill';
const isFolderNode = (node: CanvasNode | undefined): node is CanvasNode => node?.data.kind === 'folder';
const pendingStep = (run: SkillRun) => run.steps.some((s) => s.status === 'running' || s.status === 'unknown');
const cut = (message: string) => stripRetryable(message).slice(0, 12000);

/**
 * How an exclusive operation ended: `ran` is false when the key was busy and
 * nothing was done; `error` is the failure shown (empty on success or reset).
 */
export interface ExclusiveOutcome {
  ran: boolean;
  error: string;
}

export class SkillRunner {
  private readonly known = new Map<string, SkillRun>();
  private readonly busy = new Map<string, Busy>();
  private readonly progress = new Map<string, RunnerProgress>();
  private readonly counters = new Map<string, number>();
  private readonly invalidated = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private readonly mutations: RunMutations;
  private readonly scheduler: RunScheduler;
  private readonly reports: RunReportQueue;
  private readonly subscribeReports: (listener: () => void) => () => void;
  private version = 0;
  private unsubscribe: (() => void) | null = null;
  private timer: unknown = null;
  private lastRuns: unknown = null;

  constructor(private readonly s: SkillRunnerServices) {
    const iso = () => new Date(s.now()).toISOString();
    this.mutations = new RunMutations({ read: (id) => this.known.get(id), save: (run) => this.saveRun(run), now: iso });
    this.scheduler = new RunScheduler({
      read: (id) => this.known.get(id),
      mutate: (id, change) => this.mutations.mutate(id, change),
      execute: (run, step, resumed) => executeStep(run, step, resumed, this.stepServices(run.id)),
      canContinue: (id) => !this.invalidated.has(id) && this.known.get(id)?.projectId === this.openProjectId(),
      now: iso,
    });
    if (s.reports) {
      this.reports = s.reports.queue;
      this.subscribeReports = s.reports.subscribe;
    } else {
      const listeners = new Set<() => void>();
      this.reports = new RunReportQueue({ report: (payload) => s.commands.reportSkillRun(payload), prefs: s.prefs, onSyncError: () => listeners.forEach((l) => l()) });
      this.subscribeReports = (listener) => (listeners.add(listener), () => void listeners.delete(listener));
    }
  }

  // ------------------------------------------------------------ lifetime and view

  mount(): void {
    if (this.unsubscribe) return;
    const offStore = this.s.store.subscribe(() => this.adoptWorkspace());
    const offCanvas = this.s.subscribeCanvas?.(() => this.autoDeliver());
    const offReports = this.subscribeReports(() => this.changed());
    this.unsubscribe = () => {
      offStore();
      offCanvas?.();
      offReports();
    };
    // A canvas shown again looks at every run afresh: one may have finished meanwhile.
    this.lastRuns = null;
    this.adoptWorkspace();
    // The interface's shared queue keeps its own schedule; only a queue of this runner's own is flushed from here.
    if (this.s.reports) return;
    this.timer = this.s.setInterval(() => void this.reports.flush(), REPORT_FLUSH_MS);
    window.addEventListener('online', this.onOnline);
  }

  unmount(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    if (this.timer !== null) this.s.clearInterval(this.timer);
    this.timer = null;
    window.removeEventListener('online', this.onOnline);
  }

  private readonly onOnline = () => void this.reports.flush();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }

  get workspace(): SkillWorkspace | null {
    return this.s.store.getSnapshot().workspace;
  }
  get models(): readonly CatalogModel[] {
    return this.s.models();
  }
  get syncError(): string {
    return this.reports.syncError;
  }
  canvasEdges(): CanvasEdge[] {
    return this.s.edges();
  }
  getRun(runId: string): SkillRun | undefined {
    return runId ? this.known.get(runId) : undefined;
  }
  isBusy(key: string): boolean {
    return this.busy.has(key);
  }
  getProgress(nodeId: string): RunnerProgress | undefined {
    return this.progress.get(nodeId);
  }
  isRunning(runId: string): boolean {
    return this.scheduler.isActive(runId) && !this.invalidated.has(runId);
  }
  getNodeResetVersion(nodeId: string): string {
    const projectId = this.openProjectId();
    return `${this.counters.get(projectId) ?? 0}:${this.counters.get(`${projectId}\u0000${nodeId}`) ?? 0}`;
  }
  openLibrary(): void {
    this.s.openLibrary();
  }
  askAssistant(nodeId: string): void {
    this.s.askAssistant(nodeId);
  }

  private adoptWorkspace(): void {
    const runs = this.workspace?.runs;
    if (!runs || runs === this.lastRuns) return;
    this.lastRuns = runs;
    for (const run of runs) {
      const known = this.known.get(run.id);
      if (!known || run.revision >= known.revision) this.known.set(run.id, run);
    }
    for (const run of runs) this.reports.enqueue(run);
    void this.reports.flush();
    this.changed();
    this.autoDeliver();
  }

  private openProjectId(): string {
    return this.s.isOpen() ? this.s.projectId() : '';
  }

  private node(nodeId: string): CanvasNode | undefined {
    return this.s.nodes().find((n) => n.id === nodeId);
  }

  updateNode(nodeId: string, patch: Record<string, unknown>): void {
    this.s.setNodes((nodes) => nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, ...patch } } : n)));
  }

  private setProgress(nodeId: string, next: Omit<RunnerProgress, 'startedAt'>): void {
    const previous = this.progress.get(nodeId);
    this.progress.set(nodeId, { ...next, startedAt: previous?.phase === next.phase ? previous.startedAt : this.s.now() });
    this.changed();
  }

  private clearProgress(nodeId: string): void {
    if (this.progress.delete(nodeId)) this.changed();
  }

  // ------------------------------------------------------------ saving runs

  /** Saves the run at the front of the workspace's runs; durable when it resolves. */
  private async saveRun(run: SkillRun): Promise<void> {
    const saved = this.s.store.update((ws) => {
      if (!ws.runs.some((r) => r.id === run.id) && ws.runs.length >= LIMITS.runs) throw new Error(RUN_LIMIT_TEXT);
      return { ...ws, runs: [run, ...ws.runs.filter((r) => r.id !== run.id)] };
    });
    this.known.set(run.id, run);
    this.reports.enqueue(run);
    this.changed();
    await saved;
    void this.reports.flush();
  }

  /** A change of the newest known run, without the scheduler's revision rule. */
  private async edit(runId: string, change: (run: SkillRun) => SkillRun): Promise<SkillRun> {
    const known = this.known.get(runId);
    if (!known) throw new Error('运行记录不存在');
    const next = { ...change(deepCopy(known)), updatedAt: new Date(this.s.now()).toISOString() };
    await this.saveRun(next);
    return next;
  }

  // ------------------------------------------------------------ resets and exclusive work

  private counter(key: string): number {
    return this.counters.get(key) ?? 0;
  }

  resetGuard(projectId: string, nodeIds: readonly string[]): Guard {
    const keys = [projectId, ...nodeIds.map((id) => `${projectId}\u0000${id}`)];
    const noted = keys.map((k) => this.counter(k));
    return () => {
      if (keys.some((k, i) => this.counter(k) !== noted[i])) throw new RunResetError();
    };
  }

  invalidateProject(projectId: string, nodeIds?: readonly string[]): void {
    const listed = nodeIds ? new Set(nodeIds) : null;
    if (listed) for (const id of listed) this.counters.set(`${projectId}\u0000${id}`, this.counter(`${projectId}\u0000${id}`) + 1);
    else this.counters.set(projectId, this.counter(projectId) + 1);
    const concerned = (run: SkillRun) =>
      !listed || (run.nodeId && listed.has(run.nodeId)) || run.steps.some((s) => s.nodeId && listed.has(s.nodeId)) || (run.deliveryTargets ?? []).some((t) => listed.has(t.id));
    for (const run of this.known.values()) {
      if (run.projectId !== projectId || !concerned(run)) continue;
      this.invalidated.add(run.id);
      this.scheduler.stop(run.id);
      if (!this.scheduler.isActive(run.id) && (run.status === 'planning' || run.status === 'ready')) {
        void this.edit(run.id, (r) => ({ ...r, status: 'stopped' })).catch(() => undefined);
      }
    }
    for (const [key, entry] of [...this.busy]) {
      if (entry.projectId !== projectId) continue;
      if (!listed || entry.nodeIds.some((id) => listed.has(id)) || (entry.runId && this.invalidated.has(entry.runId))) {
        entry.cancel();
        this.busy.delete(key);
      }
    }
    this.changed();
  }

  /** Runs `operation` unless the key is busy; failures other than a reset become notices. */
  runExclusive(key: string, operation: (guard: Guard) => Promise<unknown>): Promise<void> {
    return this.attempt(key, operation).then(() => undefined);
  }

  /** As `runExclusive`, telling the caller whether the operation ran and how it failed. */
  private attempt(key: string, operation: (guard: Guard) => Promise<unknown>): Promise<ExclusiveOutcome> {
    if (this.busy.has(key)) return Promise.resolve({ ran: false, error: '' });
    const run = this.known.get(key);
    let cancel = () => undefined as void;
    const cancelled = new Promise<void>((resolve) => (cancel = resolve));
    const entry: Busy = { projectId: run?.projectId ?? this.openProjectId(), nodeIds: [run?.nodeId ?? key], runId: run?.id, cancel };
    this.busy.set(key, entry);
    this.changed();
    const guard = this.resetGuard(entry.projectId, entry.nodeIds);
    return Promise.race([operation(guard), cancelled])
      .then(() => ({ ran: true, error: '' }))
      .catch((error: unknown) => {
        if (error instanceof RunResetError) return { ran: true, error: '' };
        const message = stripRetryable(messageOf(error));
        this.s.notify(message);
        return { ran: true, error: message };
      })
      .finally(() => {
        if (this.busy.get(key) === entry) this.busy.delete(key);
        this.changed();
      });
  }

  // ------------------------------------------------------------ preparing and planning

  private async prepareRun(nodeId: string, plan: ExecutionPlan | undefined, guard: Guard): Promise<SkillRun> {
    const start = this.node(nodeId);
    if (!start?.data.snapshot) throw new Error('请先选择一个已发布技能。');
    const projectId = this.openProjectId();
    if (!projectId) throw new Error('请先打开项目。');
    const data = deepCopy(start.data);
    const identity = nodeIdentity(data);
    const standards = this.s.standards();
    const fingerprint = inputFingerprint(this.s.nodes(), this.s.edges(), nodeId, standards);
    let expectedRunId = String(data.runId ?? '');
    const check = () => {
      guard();
      if (this.openProjectId() !== projectId) throw new Error('项目已切换，请回到原项目后恢复。');
      const node = this.node(nodeId);
      if (!isSkillNode(node)) throw new Error('技能节点已不存在，请重新添加。');
      const snapshot = node.data.snapshot as SkillRevision | null;
      if (node.data.skillVersion !== snapshot?.version || String(node.data.runId ?? '') !== expectedRunId || nodeIdentity(node.data) !== identity) {
        throw new Error('技能节点已变更，请重新确认后运行。');
      }
      if (inputFingerprint(this.s.nodes(), this.s.edges(), nodeId, standards) !== fingerprint) throw new Error('材料或本次需求已改变，请重新开始。');
      if (String(node.data.brief ?? '') !== String(data.brief ?? '')) throw new Error('本次需求已改变，请重新开始。');
    };
    const inputs = collectSkillInputs(this.s.nodes(), this.s.edges(), nodeId, standards);
    const skillStandards = standardsText((data.snapshot as SkillRevision).standardIds, standards);
    const iso = new Date(this.s.now()).toISOString();
    let run = newRun({ id: this.s.uuid(), now: iso, projectId, nodeId, node: data, brief: inputs.brief, fingerprint });
    const cached = cachedBatches([...this.known.values()], run) ?? [];
    let saved = false;
    try {
      if (this.workspace) checkRunRoom(this.workspace, run.id);
      await this.saveRun(run);
      saved = true;
      check();
      this.updateNode(nodeId, { runId: run.id });
      expectedRunId = run.id;
      await this.s.persist();
      check();
      const materials = await readRunMaterials(inputs.materials, materialReaders(this.s.commands, (path) => this.s.toAssetUrl(path)));
      check();
      const visual = [...new Set([...inputs.imagePaths, ...materials.referencePaths])];
      if (visual.length > 100) throw new Error('本次可视材料超过 100 张画面，请拆分素材文件夹。');
      const planningText = (texts: string) =>
        [inputs.brief, skillStandards, texts, ...materials.notes.map((n) => `材料读取说明：${n}`)].filter((p) => p.trim()).join('\n\n');
      let text = planningText(materials.text);
      const tooLong = '本次资料文字过多，请缩小素材范围后再运行，避免遗漏重要内容。';
      if (text.length > 24000) throw new Error(tooLong);
      if (visual.length > 6) {
        const batches = await readVisualBatches({ ...run, brief: inputs.brief }, visual, cached, this.planningServices(run.id, nodeId, check, (done, total, retry) => this.setProgress(nodeId, { phase: 'materials', detail: '读取素材', done, total, retry })));
        check();
        text = planningText([materials.text, '视觉材料逐批读取结果：', ...batches.map((b) => b.summary)].filter((p) => p.trim()).join('\n\n'));
        if (canonicalJson(batches) !== canonicalJson(this.known.get(run.id)?.materialBatches ?? [])) run = await this.edit(run.id, (r) => ({ ...r, materialBatches: batches }));
        if (text.length > 24000) throw new Error(tooLong);
      }
      run = await this.edit(run.id, (r) => ({
        ...r,
        brief: text,
        inputPaths: visual,
        materialNotes: materials.notes,
        ...(plan ? { status: 'ready' as const, plan, steps: plan.steps.map((s) => ({ id: s.id, status: 'waiting' as const, artifacts: [] })) } : {}),
      }));
      check();
      return run;
    } catch (error) {
      if (saved) {
        const reset = error instanceof RunResetError;
        await this.edit(run.id, (r) => ({
          ...r,
          status: reset ? 'stopped' : 'failed',
          ...(reset ? {} : { error: cut(messageOf(error)) }),
          ...(error instanceof PhaseError ? { errorProgress: error.progress } : {}),
        })).catch(() => undefined);
      }
      throw error;
    } finally {
      if (this.progress.get(nodeId)?.phase === 'materials') this.clearProgress(nodeId);
    }
  }

  private planningServices(runId: string, nodeId: string, guard: Guard, onProgress: PlanningServices['onProgress']): PlanningServices {
    return {
      uuid: () => this.s.uuid(),
      wait: (ms) => this.s.wait(ms),
      guard,
      onProgress,
      assistant: (request, images, onStage) =>
        this.s.commands.assistantChat(request as unknown as JsonObject, images, (message) => {
          const m = message as { type?: string; stage?: string } | null;
          if (m?.type === 'stage' && m.stage) onStage?.(m.stage);
        }) as Promise<{ content?: unknown; plan?: unknown }>,
      saveBatches: async (batches: MaterialBatch[]) => void (await this.edit(runId, (r) => ({ ...r, materialBatches: batches }))),
    };
  }

  /** Prepares a new run for the node and asks for its plan. */
  plan(nodeId: string): Promise<ExclusiveOutcome> {
    return this.attempt(nodeId, async (guard) => {
      const node = this.node(nodeId);
      if (!isSkillNode(node)) throw new Error('技能节点已不存在，请重新添加。');
      const current = this.getRun(String(node.data.runId ?? ''));
      if (current && pendingStep(current)) throw new Error('请先确认上一次运行的任务结果。');
      let run = await this.prepareRun(nodeId, undefined, guard);
      const stage = (label: string, retry: number) => this.setProgress(nodeId, { phase: 'planning', detail: label, done: 0, total: 0, retry });
      stage('排队中', 0);
      try {
        const check = () => {
          guard();
          if (this.openProjectId() !== run.projectId) return;
          const now = this.node(nodeId);
          if (!isSkillNode(now) || now.data.runId !== run.id || String(now.data.brief ?? '') !== (run.userBrief ?? '') || inputFingerprint(this.s.nodes(), this.s.edges(), nodeId, this.s.standards()) !== run.inputFingerprint) {
            throw new Error('准备期间材料或本次需求已改变，请重新开始。');
          }
        };
        let plan: ExecutionPlan;
        try {
          plan = await requestPlan(run, this.s.models(), stage, this.planningServices(run.id, nodeId, guard, () => undefined));
        } finally {
          this.s.refreshBalance();
        }
        check();
        run = await this.edit(run.id, (r) => ({ ...r, plan, title: plan.title, status: 'ready', steps: plan.steps.map((s) => ({ id: s.id, status: 'waiting', artifacts: [] })) }));
      } catch (error) {
        if (error instanceof RunResetError) {
          await this.edit(run.id, (r) => ({ ...r, status: 'stopped' })).catch(() => undefined);
        } else {
          const message = error instanceof PhaseError ? error.message : `制定计划失败：${stripRetryable(messageOf(error))}`;
          await this.edit(run.id, (r) => ({ ...r, status: 'failed', error: cut(message), errorProgress: { phase: 'planning', done: 0, total: 1 } })).catch(() => undefined);
        }
        throw error;
      } finally {
        this.clearProgress(nodeId);
      }
    });
  }

  // ------------------------------------------------------------ confirmation and execution

  getConfirmation(runId: string): Confirmation {
    const run = this.known.get(runId);
    if (!run) throw new Error('运行记录不存在');
    return buildConfirmation(run, { projectId: this.openProjectId(), nodes: this.s.nodes(), edges: this.s.edges(), standards: this.s.standards(), models: this.s.models() });
  }

  async confirmAndStart(confirmation: Confirmation): Promise<void> {
    const { runId } = confirmation;
    if (canonicalJson(this.getConfirmation(runId)) !== canonicalJson(confirmation)) throw new Error('计划、交付位置或报价已改变，请重新查看本次确认。');
    const run = await this.mutations.mutate(runId, (r) => {
      if (r.revision !== confirmation.revision || r.status !== 'ready') throw new Error('此运行已经开始或已改变，请查看当前状态。');
      return { ...r, budgetCredits: (r.spentCredits ?? 0) + confirmation.credits, deliveryTargets: confirmation.targets };
    });
    const unchanged = (message: string) => {
      const node = this.node(run.nodeId ?? '');
      if (!isSkillNode(node) || node.data.runId !== runId) throw new Error('技能节点已改变，本次没有开始执行。');
      if (
        this.openProjectId() !== run.projectId ||
        canonicalJson(deliveryTargetsOf(this.s.nodes(), this.s.edges(), node.id)) !== canonicalJson(confirmation.targets) ||
        inputFingerprint(this.s.nodes(), this.s.edges(), node.id, this.s.standards()) !== run.inputFingerprint
      ) {
        throw new Error(message);
      }
    };
    unchanged('保存期间材料或交付位置已改变，请重新确认。');
    const targetIds = new Set(confirmation.targets.map((t) => t.id));
    this.s.setNodes((nodes) =>
      nodes.map((n) =>
        targetIds.has(n.id)
          ? { ...n, data: { ...n.data, runId, status: 'idle', items: [], directory: '', errorText: '', inputErrorText: '', outputMaterials: [] } }
          : n,
      ),
    );
    await this.s.persist();
    unchanged('准备交付位置期间画布已改变，本次没有开始执行。');
    void this.runExclusive(runId, () => this.executeAndDeliver(runId));
  }

  private async executeAndDeliver(runId: string): Promise<void> {
    try {
      await this.scheduler.start(runId);
    } finally {
      this.s.refreshBalance();
    }
    const run = this.known.get(runId);
    if (!run || this.invalidated.has(runId) || run.status !== 'succeeded' || !run.deliveryTargets?.length || run.projectId !== this.openProjectId()) return;
    const nodeId = run.nodeId ?? '';
    const total = run.deliveryTargets.length;
    try {
      for (const [index, target] of run.deliveryTargets.entries()) {
        this.setProgress(nodeId, { phase: 'delivering', detail: '保存交付', done: index, total, retry: 0 });
        const folder = this.node(target.id);
        if (!isFolderNode(folder) || folder.data.targetDir !== target.path || folder.data.version !== target.version) {
          this.s.notify(AUTO_DELIVERY_MOVED);
          continue;
        }
        await this.runExclusive(target.id, (guard) => this.deliverInto(target.id, runId, guard));
      }
    } finally {
      this.clearProgress(nodeId);
    }
  }

  /** Every succeeded run of the open project lands in its waiting target folders. */
  private autoDeliver(): void {
    const projectId = this.openProjectId();
    if (!projectId) return;
    for (const run of this.known.values()) {
      if (run.status !== 'succeeded' || run.projectId !== projectId || this.invalidated.has(run.id) || this.busy.has(run.id)) continue;
      for (const target of run.deliveryTargets ?? []) {
        const folder = this.node(target.id);
        if (!isFolderNode(folder) || this.busy.has(target.id)) continue;
        const d = folder.data;
        if (d.status === 'idle' && d.runId === run.id && d.targetDir === target.path && d.version === target.version) {
          void this.runExclusive(target.id, (guard) => this.deliverInto(target.id, run.id, guard));
        }
      }
    }
  }

  private stepServices(runId: string): StepServices {
    const guard = () => {
      if (this.invalidated.has(runId)) throw new RunResetError();
      if (this.known.get(runId)?.projectId !== this.openProjectId()) throw new Error('项目已切换，请回到原项目后恢复。');
    };
    return {
      uuid: () => this.s.uuid(),
      wait: (ms) => this.s.wait(ms),
      guard,
      assistant: (request, images) => this.s.commands.assistantChat(request as unknown as JsonObject, images) as Promise<{ content?: unknown }>,
      saveStepKey: async (stepId, key) => void (await this.mutations.budgetMutation(runId, stepId, { idempotencyKey: key }, 0)),
      splitImageGrid: async (request) => (await this.s.commands.splitImageGrid(request)) as { assets?: { localPath: string }[] },
      executeMedia: (run, step, prompt, images, resumed) =>
        executeMediaStep(run, step, prompt, images, resumed, {
          guard,
          uuid: () => this.s.uuid(),
          wait: (ms) => this.s.wait(ms),
          models: () => this.s.models(),
          nodes: () => this.s.nodes(),
          edges: () => this.s.edges(),
          setNodes: (update) => this.s.setNodes(update),
          setEdges: (update) => this.s.setEdges(update),
          persist: () => this.s.persist(),
          isRunProjectOpen: () => this.known.get(runId)?.projectId === this.openProjectId(),
          reserve: async (stepId, patch, cost) => void (await this.mutations.budgetMutation(runId, stepId, patch, cost)),
          budgetLeft: () => {
            const r = this.known.get(runId);
            return (r?.budgetCredits ?? 0) - (r?.spentCredits ?? 0);
          },
          assistant: (request, paths) => this.s.commands.assistantChat(request as unknown as JsonObject, paths) as Promise<{ content?: unknown }>,
          submitMedia: this.s.submitMedia,
        }),
    };
  }

  // ------------------------------------------------------------ changing runs

  async savePlan(runId: string, plan: ExecutionPlan, budget: number): Promise<void> {
    const checked = checkExecutionPlan(plan);
    const resolved = resolvePlanModels(checked, this.s.models());
    await this.mutations.mutate(runId, (r) => replacePlan(r, resolved, budget, this.scheduler.isActive(runId)));
  }

  async updateBudget(runId: string, budget: number): Promise<void> {
    await this.mutations.mutate(runId, (r) => changeBudget(r, budget));
  }

  replan(nodeId: string): Promise<void> {
    return this.runExclusive(nodeId, async () => {
      const node = this.node(nodeId);
      const run = this.getRun(String(node?.data.runId ?? ''));
      if (run && (this.scheduler.isActive(run.id) || pendingStep(run))) throw new Error('请先查询并确认当前运行的任务结果。');
      this.updateNode(nodeId, { runId: '' });
      await this.s.persist();
    });
  }

  start(runId: string): Promise<void> {
    return this.runExclusive(runId, async () => {
      const run = this.known.get(runId);
      if (!run?.plan) throw new Error('先准备本次运行。');
      if (this.invalidated.has(runId)) throw new RunResetError();
      await this.executeAndDeliver(runId);
    });
  }

  stop(runId: string): void {
    this.scheduler.stop(runId);
    this.s.notify('已停止后续提交，已提交任务会继续接收结果。');
  }

  private onItsNode(run: SkillRun, message: string): CanvasNode {
    const node = this.node(run.nodeId ?? '');
    if (run.projectId !== this.openProjectId() || !isSkillNode(node) || node.data.runId !== run.id) throw new Error(message);
    return node;
  }

  /** Saves the copy and points the node to it, checking the node before and after. */
  private async adoptCopy(run: SkillRun, copy: SkillRun, message: string, after: string): Promise<void> {
    this.onItsNode(run, message);
    await this.saveRun(copy);
    if (run.projectId !== this.openProjectId()) throw new Error(after);
    this.onItsNode(run, message);
    this.updateNode(run.nodeId!, { runId: copy.id });
    await this.s.persist();
  }

  rerun(runId: string, stepId: string): Promise<void> {
    return this.runExclusive(runId, async () => {
      const run = this.known.get(runId);
      if (!run || this.scheduler.isActive(runId)) throw new Error('请先结束当前运行。');
      const message = '请回到原技能节点后重试。';
      this.onItsNode(run, message);
      const copy = rerunFromStep(run, stepId, this.s.uuid(), new Date(this.s.now()).toISOString());
      await this.adoptCopy(run, copy, message, message);
    });
  }

  retryFailed(runId: string): Promise<ExclusiveOutcome> {
    return this.attempt(runId, async () => {
      const run = this.known.get(runId);
      if (!run || this.scheduler.isActive(runId)) throw new Error('请先确认当前任务结果。');
      const copy = retryFailedRun(run, this.s.uuid(), new Date(this.s.now()).toISOString());
      await this.adoptCopy(run, copy, '请回到原技能节点后重试。', '项目已切换，请回到原项目后重试。');
    });
  }

  // ------------------------------------------------------------ adding a skill to the canvas

  /** A skill node with its folder on the open canvas, connected to the given sources; with a plan, a ready run. */
  async addSkill(skill: SkillRecord, plan?: ExecutionPlan, sourceNodeIds: readonly string[] = []): Promise<{ skillNodeId: string; folderNodeId: string }> {
    const projectId = this.openProjectId();
    if (!projectId) throw new Error('请先打开一个画布项目，再添加技能。');
    const checkedPlan = plan ? checkExecutionPlan(plan) : undefined;
    const count = this.s.nodes().length;
    const pair = createSkillNodePair(skill, { x: 160 + 48 * (count % 5), y: 120 + 48 * (count % 7) });
    const [skillNode, folder] = pair.nodes as [CanvasNode, CanvasNode];
    const nodes = [...this.s.nodes(), ...pair.nodes];
    const edges: CanvasEdge[] = [pair.edge];
    for (const source of sourceNodeIds) {
      const edge = connectNodes(nodes, [...this.s.edges(), ...edges], { source, target: skillNode.id, sourceHandle: 'out', targetHandle: 'in' }, this.s.models());
      if (edge) edges.push(edge);
    }
    this.s.setNodes((current) => [...current, ...pair.nodes]);
    this.s.setEdges((current) => [...current, ...edges]);
    await this.s.persist();
    if (this.openProjectId() !== projectId) throw new Error('项目已切换，请回到原项目后恢复。');
    if (checkedPlan) {
      const guard = this.resetGuard(projectId, [skillNode.id]);
      await this.prepareRun(skillNode.id, checkedPlan, guard);
    }
    return { skillNodeId: skillNode.id, folderNodeId: folder.id };
  }

  // ------------------------------------------------------------ folder actions

  folderRole(nodeId: string): { input: boolean; output: boolean } {
    const node = this.node(nodeId);
    const edges = this.s.edges();
    return {
      input: edges.some((e) => e.source === nodeId && e.data?.kind === 'skill_input'),
      output: isFolderNode(node) && isOutputFolder(nodeId, node.data as unknown as FolderNodeData, edges),
    };
  }

  private folderData(nodeId: string): FolderNodeData | null {
    const node = this.node(nodeId);
    return isFolderNode(node) ? (node.data as unknown as FolderNodeData) : null;
  }

  private setFolder(nodeId: string, change: (data: FolderNodeData) => FolderNodeData): void {
    this.s.setNodes((nodes) => nodes.map((n) => (n.id === nodeId && isFolderNode(n) ? { ...n, data: change(n.data as unknown as FolderNodeData) as unknown as JsonObject } : n)));
  }

  addMaterials(nodeId: string, paths?: string[], asFolder = false): Promise<void> {
    return this.runExclusive(nodeId, async (guard) => {
      if (!this.folderData(nodeId)) return;
      const projectId = this.openProjectId();
      const chosen = paths ?? (await this.s.openDialog({ directory: asFolder, multiple: !asFolder, title: asFolder ? '选择素材文件夹' : '添加材料' }));
      guard();
      if (!chosen?.length || this.openProjectId() !== projectId) return;
      this.setFolder(nodeId, (d) => ({ ...d, errorText: '' }));
      try {
        const imported = await this.s.commands.importSkillMaterials(chosen);
        guard();
        if (this.openProjectId() !== projectId || !this.folderData(nodeId)) return;
        const added = Array.isArray(imported) ? (imported as SkillMaterial[]) : [];
        this.setFolder(nodeId, (d) => withAddedMaterials(d, added));
        await this.s.persist();
      } catch (error) {
        if (!(error instanceof RunResetError) && this.openProjectId() === projectId) this.setFolder(nodeId, (d) => ({ ...d, status: 'failed', errorText: messageOf(error) }));
        throw error;
      }
    });
  }

  removeMaterial(nodeId: string, materialId: string): void {
    if (this.busy.has(nodeId)) return;
    this.setFolder(nodeId, (d) => ({ ...d, materials: d.materials.filter((m) => m.id !== materialId) }));
    void this.s.persist().catch(() => undefined);
  }

  chooseFolder(nodeId: string): Promise<void> {
    return this.runExclusive(nodeId, async (guard) => {
      const projectId = this.openProjectId();
      const chosen = await this.s.openDialog({ directory: true, multiple: false, title: '选择输出文件夹' });
      guard();
      if (!chosen?.[0] || this.openProjectId() !== projectId || !this.folderData(nodeId)) return;
      this.setFolder(nodeId, (d) => withTargetDir(d, chosen[0]!));
      await this.s.persist();
    });
  }

  deliverNewVersion(nodeId: string): Promise<void> {
    return this.runExclusive(nodeId, async () => {
      if (!this.folderData(nodeId)) return;
      this.setFolder(nodeId, withNewVersion);
      await this.s.persist();
      this.s.notify('已建立新的保存版本，点击保存输出即可另存。');
    });
  }

  prepareFolderInput(nodeId: string): Promise<void> {
    return this.runExclusive(nodeId, async (guard) => {
      const projectId = this.openProjectId();
      const items = canonicalJson(this.folderData(nodeId)?.items ?? []);
      const check = () => {
        guard();
        const d = this.folderData(nodeId);
        if (this.openProjectId() !== projectId || !d || canonicalJson(d.items) !== items) throw new Error('文件夹已改变，请回到原项目后重试。');
      };
      try {
        const materials = await importDeliveredFiles(this.folderData(nodeId)?.items ?? [], check, { importSkillMaterials: (paths) => this.s.commands.importSkillMaterials(paths) });
        this.setFolder(nodeId, (d) => ({ ...d, outputMaterials: materials, inputErrorText: '' }));
        await this.s.persist();
      } catch (error) {
        if (!(error instanceof RunResetError) && this.openProjectId() === projectId && this.folderData(nodeId)) this.setFolder(nodeId, (d) => ({ ...d, inputErrorText: messageOf(error) }));
        throw error;
      }
    });
  }

  deliver(nodeId: string, runId?: string): Promise<void> {
    return this.runExclusive(nodeId, (guard) => this.deliverInto(nodeId, runId, guard));
  }

  openFolder(directory: string): void {
    void this.s.commands.openSkillDeliveryFolder(directory).catch((error: unknown) => this.s.notify(messageOf(error)));
  }

  /** Saves the results into the folder's chosen directory; the outcome lands through the node's expectation. */
  private async deliverInto(nodeId: string, runId: string | undefined, guard: Guard): Promise<void> {
    const data = this.folderData(nodeId);
    if (!data) return;
    if (!data.targetDir) throw new Error('请先选择交付文件夹。');
    const projectId = this.openProjectId();
    let entries;
    let contributing: SkillRun[];
    if (runId) {
      const run = this.known.get(runId);
      const moved = '交付位置已改变，未写入其他目录。';
      if (!run || run.projectId !== projectId || data.runId !== runId || !(run.deliveryTargets ?? []).some((t) => t.id === nodeId && t.path === data.targetDir && t.version === data.version)) {
        throw new Error(moved);
      }
      entries = runDeliveryEntries(run);
      contributing = [run];
      if (!entries.some((e) => !(e.kind === 'text' && e.handover))) throw new Error('还没有可保存的内容，请连接已完成的技能或素材。');
    } else {
      ({ entries, runs: contributing } = manualDeliveryEntries(nodeId, this.s.nodes(), this.s.edges(), this.known, projectId));
    }
    const deliveryRunId = contributing.length === 1 ? contributing[0]!.id : data.runId || this.s.uuid();
    this.setFolder(nodeId, (d) => ({ ...d, status: 'saving', runId: deliveryRunId, errorText: '', inputErrorText: '', outputMaterials: [] }));
    await this.s.persist();
    const expected = { kind: 'folder', targetDir: data.targetDir, version: data.version, runId: deliveryRunId };
    const land = async (patch: Record<string, unknown>) => {
      if (this.s.patchProjectNode) await this.s.patchProjectNode(projectId, nodeId, expected, patch);
      else if (this.openProjectId() === projectId) {
        const d = this.folderData(nodeId) as unknown as Record<string, unknown> | null;
        if (d && Object.entries(expected).every(([k, v]) => d[k] === v)) {
          this.updateNode(nodeId, patch);
          await this.s.persist();
        }
      }
    };
    try {
      const request = deliveryRequest(data, deliveryRunId, entries, contributing.length === 1 ? contributing[0]! : null);
      const result = (await this.s.commands.deliverSkillArtifacts(request)) as DeliveryResult;
      let outputMaterials: SkillMaterial[] = [];
      let inputErrorText = '';
      try {
        outputMaterials = await importDeliveredFiles(result.items, guard, { importSkillMaterials: (paths) => this.s.commands.importSkillMaterials(paths) });
      } catch (error) {
        if (error instanceof RunResetError) throw error;
        inputErrorText = `文件已保存，准备下一技能的输入失败：${messageOf(error)}`;
      }
      await land({
        directory: result.directory,
        items: result.items,
        outputMaterials,
        inputErrorText,
        status: result.complete ? 'saved' : 'failed',
        errorText: result.complete ? '' : '部分文件未保存，可重试保存。',
      });
    } catch (error) {
      if (!(error instanceof RunResetError)) await land({ status: 'failed', errorText: messageOf(error) }).catch(() => undefined);
      throw error;
    }
  }
}
