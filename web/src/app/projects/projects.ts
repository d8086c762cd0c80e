// The root's local projects: the list and the trash, one runner per opened
// or resumed project, the project open on the canvas page, and the
// operations of the projects page (create, open, rename, export, import,
// trash, restore, permanent and forced deletion) with their texts.
//
//   const projects = new ProjectsController({ client, workspace, dialogs, notify, showPage, taskStates });
//   await projects.loadLists();  void projects.resume();
//   await projects.open(id);                      // a project operation: "正在打开项目…" with "取消等待"
//   useSyncExternalStore(projects.subscribe, projects.getState);

import { emptyCanvasDocument, loadCanvasDocument, serializeCanvasDocument, unreadableNodeCount } from '../../canvas/document';
import { resetCanvasNodes } from '../../canvas/runs/reset';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import { readWorkflowRunRecord } from '../../canvas/workflow/record';
import { systemClock, type Clock } from '../../lib/services';
import { withTaskLink } from '../../lib/taskLinks';
import { deepCopy, isInteger, isObject, text, type JsonObject } from '../../lib/values';
import type { Dialogs } from '../../platform/types';
import { messageOf } from '../../platform/errors';
import type { NoticeKind } from '../../lib/notifications';
import type { HeldWorkspace } from '../workspace/document';
import type { ProjectCheckpoint, ProjectTaskLink } from '../workspace/projectRecords';
import type { WorkspacePatch } from '../workspace/store';
import { applyHistoryEvidence, historyTaskEvidence, nodeTaskEntries, projectProtection, protectionText, type ProtectionEntry } from './evidence';
import { CanvasMergeConflict, mergeCanvasThreeWay } from './merge';
import { EXPORT_LIMIT_MS, OPERATION_LIMIT_MS, ProjectOperations, ProjectOperationStopped, TIMEOUT_TEXT, type ProjectOperation } from './operation';
import { canvasSignature, ProjectRunner, ProjectSaveAcknowledgementError, requireProjectDocument, type ProjectDocument } from './runner';

export const DELETED_TEXT = '项目已删除或正在删除';
export const LOAD_STALE = '项目加载已失效';
export const ENDING_TEXT = '应用已关闭，未重新启动项目任务';
export const WAIT_FOR_PROJECT = '请等待当前项目操作结束。';
export const CANVAS_SWITCHED = '当前画布已切换，请在目标画布重新添加。';
export const CONFLICT_PENDING = '恢复记录与项目存在冲突，请先选择保留或放弃恢复记录。';
export const MAX_NAME = 80;
const BUSY_STATUSES = new Set(['queued', 'running', 'pending_confirmation', 'save_failed']);

export interface ProjectSummary {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
  revision: number;
}

export interface TrashItem {
  id: string;
  name: string;
  deletedAt: string;
  revision?: number;
}

export interface ProjectCommands {
  listLocalProjects(): Promise<unknown>;
  listLocalProjectTrash(): Promise<unknown>;
  getLocalProject(id: string): Promise<unknown>;
  keepLocalProjectCopy(id: string, revision: number): Promise<unknown>;
  createLocalProject(name: string, canvas: unknown): Promise<unknown>;
  saveLocalProject(id: string, expectedRevision: number, name: string, canvas: unknown): Promise<unknown>;
  prepareSaveLocalProject?(id: string, expectedRevision: number, name: string, canvas: unknown): () => Promise<unknown>;
  renameLocalProject(id: string, expectedRevision: number, name: string): Promise<unknown>;
  setActiveLocalProject(id: string): Promise<unknown>;
  exportLocalProject(id: string, targetDir: string): Promise<unknown>;
  importLocalProject(bundlePath: string): Promise<unknown>;
  reconcileLocalProjectTasks(id: string, expectedRevision: number, evidence: unknown[]): Promise<unknown>;
  reconcileTrashedLocalProjectTasks(id: string, expectedRevision: number, evidence: unknown[]): Promise<unknown>;
  trashLocalProject(id: string, expectedRevision: number): Promise<unknown>;
  restoreLocalProject(id: string): Promise<unknown>;
  getTrashedLocalProject(id: string): Promise<unknown>;
  deleteLocalProjectPermanently(id: string): Promise<unknown>;
  forceDeleteLocalProject(id: string): Promise<unknown>;
}

export interface ProjectsWorkspace {
  getState(): { read: boolean; held: HeldWorkspace | null; deletedProjectIds: readonly string[]; pendingDeletionIds: readonly string[] };
  update(patch: WorkspacePatch | ((held: HeldWorkspace) => WorkspacePatch)): void;
  forceWorkspaceSave(): Promise<void>;
}

export interface ProjectsServices {
  client: ProjectCommands;
  workspace: ProjectsWorkspace;
  dialogs: Pick<Dialogs, 'open' | 'confirm'>;
  notify(kind: NoticeKind, text: string): void;
  showPage(page: 'projects' | 'canvas'): void;
  /** Polled task states (task id to status). */
  taskStates(): ReadonlyMap<string, string>;
  /** A project was created, imported, renamed or removed: other lists of projects follow. */
  onListChanged?(): void;
  /** A runner was created (a project opened or resumed): the root attaches its workflow and resumes its tasks. */
  onRunnerCreated?(runner: ProjectRunner): void;
  /** The skill runs of a project being force-deleted stop, before its runner closes. */
  stopSkillRuns?(runner: ProjectRunner): void;
  clock?: Clock;
}

export interface ProjectsView {
  listState: 'loading' | 'ready' | 'error';
  listError: string | null;
  projects: ProjectSummary[];
  trash: TrashItem[];
  trashError: string | null;
  activeProjectId: string | null;
  /** The project under an operation, or "create" / "import". */
  busyId: string | null;
  forceDeleting: readonly string[];
  deletedIds: readonly string[];
  pendingDeletionIds: readonly string[];
  currentId: string | null;
  operation: { label: string } | null;
  /** Checkpoints that could not be merged at load, by project id: kept until the user decides. */
  conflicts: Readonly<Record<string, string>>;
  dropMessage: string;
  /** Nodes of a project to select and frame once its canvas shows. */
  focusRequest: { token: number; projectId: string; nodeIds: string[] } | null;
  /** Bumped on every change of a runner, so views of the open project re-render. */
  runnerChanges: number;
}

const summaryOf = (doc: ProjectDocument): ProjectSummary => ({
  id: doc.id,
  name: doc.name,
  createdAt: doc.createdAt ?? '',
  updatedAt: doc.updatedAt ?? '',
  revision: doc.revision,
});

function readSummaries(value: unknown): ProjectSummary[] {
  const list = isObject(value) && Array.isArray(value.projects) ? value.projects : [];
  return list
    .filter((p): p is JsonObject => isObject(p) && typeof p.id === 'string')
    .map((p) => ({ id: p.id as string, name: text(p.name), createdAt: text(p.createdAt), updatedAt: text(p.updatedAt), revision: isInteger(p.revision) ? p.revision : 1 }));
}

function readTrash(value: unknown): TrashItem[] {
  return (Array.isArray(value) ? value : [])
    .filter((p): p is JsonObject => isObject(p) && typeof p.id === 'string')
    .map((p) => ({ id: p.id as string, name: text(p.name), deletedAt: text(p.deletedAt), ...(isInteger(p.revision) ? { revision: p.revision } : {}) }));
}

export const newestFirst = (list: ProjectSummary[]): ProjectSummary[] =>
  [...list].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));

/** The trimmed name, or the form's message. Counted in characters, not UTF-16 units. */
export function checkProjectName(name: string): { name: string } | { error: string } {
  const trimmed = name.trim();
  if (!trimmed) return { error: '请输入项目名称' };
  if ([...trimmed].length > MAX_NAME) return { error: `项目名称不能超过 ${MAX_NAME} 个字符` };
  return { name: trimmed };
}

/** Whether a dropped path is a project bundle folder. */
export const isBundlePath = (path: string): boolean => /\.lumidra-project[\\/]?$/i.test(path);

export class ProjectsController {
  private view: ProjectsView;
  private readonly listeners = new Set<() => void>();
  readonly runners = new Map<string, ProjectRunner>();
  private readonly loads = new Map<string, Promise<ProjectRunner>>();
  /** "{id}:{revision}" of stored files kept aside for nodes that could not be read. */
  private readonly keptCopies = new Set<string>();
  private readonly generations = new Map<string, number>();
  private readonly counters = new Map<string, number>();
  private listSerial = 0;
  private focusSerial = 0;
  private ending = false;
  private deletionListsTaken = false;
  private mounts = 0;
  private readonly clock: Clock;
  readonly operations: ProjectOperations;

  constructor(private readonly s: ProjectsServices) {
    this.clock = s.clock ?? systemClock;
    const ws = s.workspace.getState();
    this.view = {
      listState: 'loading',
      listError: null,
      projects: [],
      trash: [],
      trashError: null,
      activeProjectId: null,
      busyId: null,
      forceDeleting: [],
      deletedIds: [...ws.deletedProjectIds],
      pendingDeletionIds: [...ws.pendingDeletionIds],
      currentId: null,
      operation: null,
      conflicts: {},
      dropMessage: '',
      focusRequest: null,
      runnerChanges: 0,
    };
    this.operations = new ProjectOperations(
      this.clock,
      () => {
        const op = this.operations.current;
        this.set({ operation: op ? { label: op.label } : null, busyId: op ? op.projectId : null });
      },
      () => this.view.busyId,
    );
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getState = (): ProjectsView => this.view;

  private set(patch: Partial<ProjectsView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private held(): HeldWorkspace | null {
    return this.s.workspace.getState().held;
  }

  private deleted(id: string): boolean {
    return this.view.deletedIds.includes(id) || this.view.forceDeleting.includes(id) || this.s.workspace.getState().deletedProjectIds.includes(id);
  }

  /** The deletion lists the workspace read brought, taken once (later changes are made here). */
  private syncDeletionLists(): void {
    const ws = this.s.workspace.getState();
    if (this.deletionListsTaken || !ws.read) return;
    this.deletionListsTaken = true;
    this.set({
      deletedIds: [...new Set([...this.view.deletedIds, ...ws.deletedProjectIds])],
      pendingDeletionIds: [...new Set([...this.view.pendingDeletionIds, ...ws.pendingDeletionIds])],
    });
  }

  private generation(id: string): number {
    return this.generations.get(id) ?? 0;
  }

  private counter(id: string): number {
    return this.counters.get(id) ?? 0;
  }

  current(): ProjectRunner | null {
    return this.view.currentId ? (this.runners.get(this.view.currentId) ?? null) : null;
  }

  /** A project operation or another project step is under way. */
  busy(): boolean {
    return this.view.busyId !== null || this.operations.current !== null;
  }

  private nameOf(id: string): string {
    return this.runners.get(id)?.document.name ?? this.view.projects.find((p) => p.id === id)?.name ?? this.view.trash.find((p) => p.id === id)?.name ?? '';
  }

  private upsert(doc: ProjectDocument, announce = true): void {
    if (this.deleted(doc.id)) return;
    this.set({ projects: newestFirst([...this.view.projects.filter((p) => p.id !== doc.id), summaryOf(doc)]) });
    if (announce) this.s.onListChanged?.();
  }

  // ---- lists ------------------------------------------------------------------

  async loadLists(): Promise<void> {
    const serial = ++this.listSerial;
    this.syncDeletionLists();
    this.set({ listState: 'loading', listError: null });
    let timer: ReturnType<Clock['setTimeout']> | null = null;
    const limit = new Promise<never>((_, reject) => {
      timer = this.clock.setTimeout(() => reject(new Error(TIMEOUT_TEXT)), OPERATION_LIMIT_MS);
    });
    const [listing, trash] = await Promise.allSettled([
      Promise.race([this.s.client.listLocalProjects(), limit]),
      Promise.race([this.s.client.listLocalProjectTrash(), limit]),
    ]);
    if (timer !== null) this.clock.clearTimeout(timer);
    if (serial !== this.listSerial) return;
    const deleted = new Set(this.view.deletedIds);
    const patch: Partial<ProjectsView> = {};
    if (listing.status === 'fulfilled') {
      patch.listState = 'ready';
      patch.projects = newestFirst(readSummaries(listing.value).filter((p) => !deleted.has(p.id)));
      const active = isObject(listing.value) ? listing.value.activeProjectId : null;
      patch.activeProjectId = typeof active === 'string' ? active : null;
      const problems = isObject(listing.value) && Array.isArray(listing.value.problems) ? listing.value.problems.filter(isObject) : [];
      if (problems.length > 0) {
        const entries = problems.map((p) => `${text(p.name)}（${text(p.error)}）`).join('；');
        this.s.notify('warning', `${problems.length} 个项目暂时无法读取，原文件已保留：${entries}`);
      }
    } else {
      patch.listState = 'error';
      patch.listError = messageOf(listing.reason);
    }
    if (trash.status === 'fulfilled') {
      patch.trash = readTrash(trash.value).filter((p) => !deleted.has(p.id));
      patch.trashError = null;
    } else {
      patch.trashError = messageOf(trash.reason);
    }
    this.set(patch);
    if (listing.status === 'fulfilled' && this.s.workspace.getState().read) void this.resume();
  }

  /** The link from a submitted task to the node and project that submitted it, on disk before it resolves. */
  async recordTaskLink(taskId: string, nodeId: string, snapshot: JsonObject, projectId: string, extra: Pick<ProjectTaskLink, 'attemptId' | 'idempotencyKey' | 'submissionIndex'> = {}): Promise<void> {
    const link: ProjectTaskLink = { taskId, projectId, nodeId, snapshot: deepCopy(snapshot), ...extra };
    this.s.workspace.update((held) => ({ projectTasks: withTaskLink(held.projectTasks, link) }));
    await this.s.workspace.forceWorkspaceSave();
  }

  // ---- runners ----------------------------------------------------------------

  private async journal(checkpoint: ProjectCheckpoint | null, projectId: string): Promise<void> {
    if (this.view.conflicts[projectId] !== undefined) throw new Error(CONFLICT_PENDING);
    const keep = checkpoint && !this.deleted(projectId) ? [checkpoint] : [];
    this.s.workspace.update((held) => ({ projectCheckpoints: [...held.projectCheckpoints.filter((c) => c.projectId !== projectId), ...keep] }));
    if (!this.deleted(projectId)) await this.s.workspace.forceWorkspaceSave();
  }

  createProjectRunner(doc: ProjectDocument): ProjectRunner {
    if (this.ending) throw new Error(ENDING_TEXT);
    if (this.deleted(doc.id)) throw new Error(DELETED_TEXT);
    const existing = this.runners.get(doc.id);
    if (existing) return existing;
    const canvasSnapshots = Array.isArray(doc.canvas.taskSnapshots) ? doc.canvas.taskSnapshots.filter(isObject) : [];
    if (canvasSnapshots.length > 0 && this.held()) {
      this.s.workspace.update((held) => {
        const snapshots = new Map(held.taskSnapshots);
        for (const entry of canvasSnapshots) {
          if (typeof entry.taskId === 'string' && isObject(entry.snapshot) && !snapshots.has(entry.taskId)) {
            snapshots.set(entry.taskId, deepCopy(entry.snapshot) as never);
          }
        }
        return { taskSnapshots: snapshots };
      });
    }
    const runner = new ProjectRunner(doc, {
      save: (id, expected, name, canvas) => this.s.client.saveLocalProject(id, expected, name, canvas),
      prepareSave: this.s.client.prepareSaveLocalProject
        ? (id, expected, name, canvas) => this.s.client.prepareSaveLocalProject!(id, expected, name, canvas)
        : undefined,
      load: (id) => this.s.client.getLocalProject(id),
      snapshots: { get: (taskId: string) => this.held()?.taskSnapshots.get(taskId) as JsonObject | undefined },
      journal: (checkpoint, projectId) => this.journal(checkpoint, projectId),
      onError: (error) => this.s.notify('error', `项目「${runner.document.name}」结果保存未完成：${messageOf(error)}`),
      clock: this.clock,
    });
    let document = runner.document;
    runner.subscribe(() => {
      if (runner.document !== document) {
        document = runner.document;
        this.upsert(document, document.name !== this.nameOf(document.id));
      }
      this.set({ runnerChanges: this.view.runnerChanges + 1 });
    });
    this.runners.set(doc.id, runner);
    this.s.onRunnerCreated?.(runner);
    return runner;
  }

  loadProjectRunner(id: string): Promise<ProjectRunner> {
    if (this.deleted(id)) return Promise.reject(new Error(DELETED_TEXT));
    const existing = this.runners.get(id);
    if (existing) return Promise.resolve(existing);
    const inFlight = this.loads.get(id);
    if (inFlight) return inFlight;
    const generation = this.generation(id);
    const check = () => {
      if (this.generation(id) !== generation || this.deleted(id)) throw new Error(LOAD_STALE);
    };
    const load = (async () => {
      let doc = requireProjectDocument(await this.s.client.getLocalProject(id));
      check();
      await this.keepUnreadable(doc);
      check();
      const checkpoint = this.held()?.projectCheckpoints.find((c) => c.projectId === id);
      if (checkpoint) {
        let merged: JsonObject | null = null;
        try {
          merged = mergeCanvasThreeWay(checkpoint.baseCanvas, checkpoint.canvas, doc.canvas) as JsonObject;
        } catch (error) {
          if (!(error instanceof CanvasMergeConflict)) throw error;
          // The stored project opens; the checkpoint stays until the user keeps or discards it.
          this.set({ conflicts: { ...this.view.conflicts, [id]: error.message } });
        }
        if (merged) {
          if (canvasSignature(merged) !== canvasSignature(doc.canvas)) {
            doc = requireProjectDocument(await this.s.client.saveLocalProject(id, doc.revision, doc.name, merged));
            check();
          }
          this.s.workspace.update((held) => ({ projectCheckpoints: held.projectCheckpoints.filter((c) => c.projectId !== id) }));
          await this.s.workspace.forceWorkspaceSave();
          check();
        }
      }
      doc = await this.withEvidence(doc);
      check();
      return this.createProjectRunner(doc);
    })().finally(() => this.loads.delete(id));
    this.loads.set(id, load);
    return load;
  }

  /**
   * A stored canvas with nodes this interface cannot read loses them at its
   * next save: the stored file is first kept beside itself, and the user is
   * told how many nodes were left out and where the file is.
   */
  private async keepUnreadable(doc: ProjectDocument): Promise<void> {
    const unreadable = unreadableNodeCount(doc.canvas);
    const key = `${doc.id}:${doc.revision}`;
    if (unreadable === 0 || this.keptCopies.has(key)) return;
    let kept: unknown;
    try {
      kept = await this.s.client.keepLocalProjectCopy(doc.id, doc.revision);
    } catch (error) {
      throw new Error(`${unreadable} 个节点无法读取，原文件未能另存，已停止打开以免覆盖：${messageOf(error)}`);
    }
    this.keptCopies.add(key);
    this.s.notify('warning', `项目「${doc.name}」有 ${unreadable} 个节点无法读取，未显示在画布上；原文件已另存为 ${text(kept)}`);
  }

  /** The stored project with the history outcomes applied (and saved when they changed it). */
  private async withEvidence(doc: ProjectDocument): Promise<ProjectDocument> {
    const held = this.held();
    if (!held) return doc;
    const evidence = applyHistoryEvidence(doc.canvas, doc.id, held.history, held.projectTasks);
    if (!evidence.changed) return doc;
    await this.keepUnreadable(doc);
    return requireProjectDocument(await this.s.client.saveLocalProject(doc.id, doc.revision, doc.name, evidence.canvas));
  }

  /** Keep: the checkpoint's changes are merged over the stored project (its side wins a conflict); discard: dropped. */
  async resolveConflict(projectId: string, keep: boolean): Promise<void> {
    if (this.view.conflicts[projectId] === undefined) return;
    const checkpoint = this.held()?.projectCheckpoints.find((c) => c.projectId === projectId);
    const runner = this.runners.get(projectId);
    const { [projectId]: _settled, ...rest } = this.view.conflicts;
    this.set({ conflicts: rest });
    if (keep && checkpoint && runner) {
      const merged = mergeCanvasThreeWay(checkpoint.baseCanvas, checkpoint.canvas, runner.serialize(), '', 'ours');
      const doc = loadCanvasDocument(merged);
      runner.setNodes(doc.nodes);
      runner.setEdges(doc.edges);
      runner.setViewport(doc.viewport);
      await runner.persist();
      return;
    }
    this.s.workspace.update((held) => ({ projectCheckpoints: held.projectCheckpoints.filter((c) => c.projectId !== projectId) }));
    await this.s.workspace.forceWorkspaceSave();
  }

  reportConflictFailure(error: unknown): void {
    this.s.notify('error', `恢复记录未处理：${messageOf(error)}`);
  }

  /** Once the workspace was read and after each listing: projects with work in flight or a checkpoint get a runner. */
  async resume(): Promise<void> {
    const held = this.held();
    if (!held) return;
    for (const summary of this.view.projects) {
      if (this.runners.has(summary.id) || this.deleted(summary.id)) continue;
      const generation = this.generation(summary.id);
      try {
        const doc = requireProjectDocument(await this.s.client.getLocalProject(summary.id));
        if (this.generation(summary.id) !== generation || this.deleted(summary.id)) continue;
        const now = this.held() ?? held;
        const record = readWorkflowRunRecord(doc.canvas.workflowSession);
        const nodes = Array.isArray(doc.canvas.nodes) ? doc.canvas.nodes : [];
        const busy =
          (record !== null && record.run.finishedAt === undefined) ||
          nodes.some((n) => isObject(n) && isObject(n.data) && BUSY_STATUSES.has(text(n.data.status)));
        if (busy || now.projectCheckpoints.some((c) => c.projectId === doc.id)) {
          const runner = await this.loadProjectRunner(doc.id);
          runner.workflow?.resume?.();
        } else if (now.projectTasks.some((l) => l.projectId === doc.id && now.history.some((r) => r.sourceTaskId === l.taskId))) {
          await this.withEvidence(doc);
        }
      } catch (error) {
        this.s.notify('error', `恢复项目「${summary.name}」未完成：${messageOf(error)}`);
      }
    }
  }

  /** Saves, and once more after a failure (a rejected acknowledgement is retried on purpose). */
  private async persistWithRetry(runner: ProjectRunner | null | undefined): Promise<void> {
    if (!runner || runner.disposed) return;
    try {
      await runner.persist();
    } catch (error) {
      if (error instanceof ProjectSaveAcknowledgementError) throw error;
      await runner.retryPersist();
    }
  }

  persistCurrentProject(retry = false): Promise<void> {
    const runner = this.current();
    if (!runner) return Promise.resolve();
    return retry ? runner.retryPersist() : runner.persist();
  }

  async persistAllProjects(): Promise<void> {
    for (const runner of [...this.runners.values()]) await runner.persist();
    await this.s.workspace.forceWorkspaceSave();
  }

  /** The interface mounted; the returned function ends the runners after a microtask unless it mounted again (StrictMode). */
  attach(): () => void {
    const mount = ++this.mounts;
    return () =>
      queueMicrotask(() => {
        if (mount === this.mounts) this.dispose();
      });
  }

  dispose(): void {
    this.ending = true;
    for (const runner of this.runners.values()) runner.dispose();
    this.runners.clear();
  }

  // ---- operations of the page -------------------------------------------------

  private async run<T>(op: ProjectOperation, body: (op: ProjectOperation) => Promise<T>): Promise<T> {
    try {
      return await body(op);
    } finally {
      op.end();
    }
  }

  private reportable(op: ProjectOperation, error: unknown): boolean {
    return !(error instanceof ProjectOperationStopped && error.reason === 'cancelled') && this.operations.current === op;
  }

  private async openCore(op: ProjectOperation, id: string): Promise<ProjectRunner> {
    const counter = this.counter(id);
    await op.step(() => this.persistWithRetry(this.current()));
    let runner = this.runners.get(id);
    if (!runner || this.view.currentId !== id) {
      runner = await op.step(() => this.loadProjectRunner(id));
      await op.step(() => this.s.client.setActiveLocalProject(id));
    }
    if (this.deleted(id) || this.counter(id) !== counter) throw new Error('项目打开操作已失效');
    this.set({ currentId: id, activeProjectId: id });
    this.upsert(runner.document);
    this.s.showPage('canvas');
    return runner;
  }

  /** "打开项目": reported here; resolves to whether it opened. */
  async open(id: string): Promise<boolean> {
    const op = this.operations.start(id, '正在打开项目');
    if (!op) return false;
    return this.run(op, async () => {
      try {
        await this.openCore(op, id);
        return true;
      } catch (error) {
        if (this.reportable(op, error)) {
          this.s.notify('error', error instanceof ProjectOperationStopped ? error.message : `打开项目失败：${messageOf(error)}`);
        }
        return false;
      }
    });
  }

  /** Opening for the history continuation: throws what its dialog shows. */
  async openOrThrow(id: string): Promise<void> {
    const op = this.operations.start(id, '正在打开项目');
    if (!op) throw new Error(WAIT_FOR_PROJECT);
    await this.run(op, () => this.openCore(op, id));
  }

  /** Creates and opens a project; throws the failure (the create form stays open). */
  async create(name: string): Promise<ProjectRunner> {
    if (this.busy()) {
      this.s.notify('error', '请等待当前项目操作结束后再创建画布。');
      throw new Error(WAIT_FOR_PROJECT);
    }
    this.set({ busyId: 'create' });
    try {
      await this.persistWithRetry(this.current());
      const doc = requireProjectDocument(await this.s.client.createLocalProject(name, serializeCanvasDocument(emptyCanvasDocument())));
      const runner = this.createProjectRunner(doc);
      this.set({ currentId: doc.id, activeProjectId: doc.id });
      this.upsert(doc);
      this.s.showPage('canvas');
      return runner;
    } catch (error) {
      this.s.notify('error', `创建项目失败：${messageOf(error)}`);
      throw error;
    } finally {
      if (this.view.busyId === 'create') this.set({ busyId: null });
    }
  }

  async rename(id: string, name: string): Promise<void> {
    if (this.busy()) return;
    this.set({ busyId: id });
    try {
      const runner = this.runners.get(id);
      await this.persistWithRetry(runner);
      const revision = runner?.document.revision ?? this.view.projects.find((p) => p.id === id)?.revision ?? 1;
      const doc = requireProjectDocument(await this.s.client.renameLocalProject(id, revision, name));
      runner?.adoptDocument(doc);
      this.upsert(doc);
    } catch (error) {
      this.s.notify('error', `重命名项目失败：${messageOf(error)}`);
      throw error;
    } finally {
      if (this.view.busyId === id) this.set({ busyId: null });
    }
  }

  async exportProject(id: string): Promise<void> {
    if (this.busy()) return;
    const picked = await this.s.dialogs.open({ directory: true, title: '选择项目备份保存位置' });
    const dir = picked?.[0];
    if (!dir) return;
    const op = this.operations.start(id, '正在保存并导出项目', EXPORT_LIMIT_MS);
    if (!op) return;
    const counter = this.counter(id);
    await this.run(op, async () => {
      try {
        await op.step(() => this.persistWithRetry(this.runners.get(id)));
        if (this.deleted(id) || this.counter(id) !== counter) throw new Error('项目导出操作已失效');
        const path = await op.step(() => this.s.client.exportLocalProject(id, dir));
        this.s.notify('success', `项目备份已导出：${text(path, dir)}`);
      } catch (error) {
        if (!this.reportable(op, error)) return;
        if (error instanceof ProjectOperationStopped) this.s.notify('error', `导出尚未确认完成：${error.message}`);
        else this.s.notify('error', `导出项目失败：${messageOf(error)}`);
      }
    });
  }

  /** "导入备份" (a folder dialog) or a dropped bundle path. */
  async importBundle(path?: string): Promise<void> {
    if (this.busy()) return;
    let bundle = path;
    if (!bundle) {
      bundle = (await this.s.dialogs.open({ directory: true, title: '选择 .lumidra-project 备份目录' }))?.[0];
      if (!bundle || this.busy()) return;
    }
    this.set({ busyId: 'import' });
    try {
      const doc = requireProjectDocument(await this.s.client.importLocalProject(bundle));
      this.upsert(doc);
      this.set({ activeProjectId: doc.id });
      this.s.notify('success', `已导入项目：${doc.name}`);
    } catch (error) {
      this.s.notify('error', `导入项目失败：${messageOf(error)}`);
    } finally {
      if (this.view.busyId === 'import') this.set({ busyId: null });
    }
  }

  /** A bundle dropped on the canvas page: a new project, the open canvas left as it is. */
  importDroppedOnCanvas(path: string): void {
    if (this.busy()) return;
    this.s.notify('info', '正在作为新项目导入工作流备份；当前画布不会被覆盖。');
    void this.importBundle(path);
  }

  /** Asks the canvas of that project to select and frame these nodes (once, when it shows). */
  requestFocus(projectId: string, nodeIds: string[]): void {
    this.focusSerial += 1;
    this.set({ focusRequest: { token: this.focusSerial, projectId, nodeIds: [...nodeIds] } });
  }

  focusHandled(token: number): void {
    if (this.view.focusRequest?.token === token) this.set({ focusRequest: null });
  }

  /** Paths dropped on the projects page. */
  drop(paths: readonly string[]): void {
    if (this.busy() || paths.length === 0) return;
    if (!isBundlePath(paths[0]!)) {
      this.set({ dropMessage: '请拖入导出的 .lumidra-project 备份目录。' });
      return;
    }
    this.set({ dropMessage: paths.length > 1 ? '本次仅导入第一个项目备份。' : '' });
    void this.importBundle(paths[0]);
  }

  private protection(projectId: string, canvas: unknown): number {
    const held = this.held();
    const links: ProtectionEntry[] = (held?.projectTasks ?? []).map((l) => ({ projectId: l.projectId, taskId: l.taskId }));
    return projectProtection(projectId, {
      entries: [...links, ...nodeTaskEntries(projectId, canvas)],
      taskStates: this.s.taskStates(),
      unconfirmedProjects: (held?.unconfirmedKeys ?? []).map((k) => (typeof k.projectId === 'string' ? k.projectId : undefined)),
      history: held?.history ?? [],
    });
  }

  /** The protection text of a listed or trashed project, or null when it is not protected. */
  protectionOf(projectId: string): string | null {
    const runner = this.runners.get(projectId);
    const count = this.protection(projectId, runner ? runner.serialize() : null);
    return count > 0 ? protectionText(count) : null;
  }

  private evidenceFor(projectId: string): ProtectionEntry[] {
    return historyTaskEvidence(projectId, this.held()?.history ?? []);
  }

  async trash(id: string): Promise<void> {
    if (this.busy()) return;
    const name = this.nameOf(id);
    const ok = await this.s.dialogs.confirm(`将“${name}”移到回收站？项目可以从回收站恢复。`, { title: '删除项目', okLabel: '移到回收站', cancelLabel: '取消' });
    if (!ok || this.busy()) return;
    const counter = this.counter(id);
    const stale = () => this.counter(id) !== counter;
    this.set({ busyId: id });
    try {
      const runner = this.runners.get(id);
      await this.persistWithRetry(runner);
      if (stale()) return;
      const doc = runner?.document ?? requireProjectDocument(await this.s.client.getLocalProject(id));
      if (stale()) return;
      const reconciled = requireProjectDocument(await this.s.client.reconcileLocalProjectTasks(id, doc.revision, this.evidenceFor(id)));
      if (stale()) return;
      const count = this.protection(id, reconciled.canvas);
      if (count > 0) {
        this.s.notify('error', `无法删除项目“${name}”：${protectionText(count)}`);
        return;
      }
      await this.s.client.trashLocalProject(id, reconciled.revision);
      if (stale()) return;
      this.closeRunner(id);
      await this.loadLists();
      this.s.notify('success', `已将项目移到回收站：${name}`);
    } catch (error) {
      if (!stale()) this.s.notify('error', `删除项目失败：${messageOf(error)}`);
    } finally {
      if (this.view.busyId === id) this.set({ busyId: null });
    }
  }

  private closeRunner(id: string): void {
    this.runners.get(id)?.dispose();
    this.runners.delete(id);
    if (this.view.currentId === id) {
      this.set({ currentId: null });
      this.s.showPage('projects');
    }
  }

  async restore(id: string): Promise<void> {
    if (this.busy()) return;
    const name = this.nameOf(id);
    this.set({ busyId: id });
    try {
      await this.s.client.restoreLocalProject(id);
      await this.loadLists();
      this.s.notify('success', `已恢复项目：${name}`);
    } catch (error) {
      this.s.notify('error', `恢复项目失败：${messageOf(error)}`);
    } finally {
      if (this.view.busyId === id) this.set({ busyId: null });
    }
  }

  async deletePermanently(id: string): Promise<void> {
    if (this.busy()) return;
    const name = this.nameOf(id);
    this.set({ busyId: id });
    const step = async <T>(run: () => Promise<T>, message: string): Promise<T> => {
      try {
        return await run();
      } catch {
        throw new Error(message);
      }
    };
    try {
      const trashed = await step(async () => requireProjectDocument(await this.s.client.getTrashedLocalProject(id)), '无法读取回收站项目状态，已停止永久删除');
      const reconciled = await step(
        async () => requireProjectDocument(await this.s.client.reconcileTrashedLocalProjectTasks(id, trashed.revision, this.evidenceFor(id))),
        '无法协调回收站项目任务状态，已停止永久删除',
      );
      const count = await step(async () => this.protection(id, reconciled.canvas), '无法核验回收站项目任务保护状态，已停止永久删除');
      if (count > 0) {
        this.s.notify('error', `无法永久删除项目“${name}”：${protectionText(count)}`);
        return;
      }
      const ok = await this.s.dialogs.confirm(`永久删除“${name}”？此操作无法撤销，项目目录内的数据会被删除。`, {
        title: '永久删除项目',
        okLabel: '永久删除',
        cancelLabel: '取消',
      });
      if (!ok) return;
      await this.s.client.deleteLocalProjectPermanently(id);
      this.set({ deletedIds: [...this.view.deletedIds, id] });
      await this.loadLists();
      this.s.notify('success', `已永久删除项目：${name}`);
    } catch (error) {
      const message = messageOf(error);
      this.s.notify('error', message.includes('已停止永久删除') ? message : `永久删除项目失败：${message}`);
    } finally {
      if (this.view.busyId === id) this.set({ busyId: null });
    }
  }

  /** "强制删除" (asks first unless the project is already deleted) and "清理残留" (never asks). */
  async forceDelete(id: string, ask = true): Promise<void> {
    if (this.view.forceDeleting.includes(id)) return;
    const name = this.nameOf(id);
    if (ask && !this.view.deletedIds.includes(id)) {
      const ok = await this.s.dialogs.confirm(
        `强制删除“${name || '此项目'}”？无论节点是否运行，都会立即移除项目，无法恢复。已提交的云端任务不会取消，结果仍保留在历史记录。`,
        { title: '强制删除项目', okLabel: '强制删除', cancelLabel: '取消' },
      );
      if (!ok || this.view.forceDeleting.includes(id)) return;
    }
    this.generations.set(id, this.generation(id) + 1);
    this.counters.set(id, this.counter(id) + 1);
    this.operations.stopFor(id);
    const loaded = this.runners.get(id);
    if (loaded) this.s.stopSkillRuns?.(loaded);
    const snapshot = loaded ? deepCopy(loaded.document) : null;
    if (snapshot) snapshot.canvas = loaded!.serialize();
    this.closeRunner(id);
    this.set({ forceDeleting: [...this.view.forceDeleting, id] });
    try {
      const reply = await this.s.client.forceDeleteLocalProject(id);
      const cleanupPending = isObject(reply) && reply.cleanupPending === true;
      const cleanupError = isObject(reply) ? text(reply.error) : '';
      this.s.workspace.update((held) => ({
        projectTasks: held.projectTasks.filter((l) => l.projectId !== id),
        projectCheckpoints: held.projectCheckpoints.filter((c) => c.projectId !== id),
        unconfirmedKeys: held.unconfirmedKeys.map((k) => {
          if (k.projectId !== id) return k;
          const { projectId: _p, nodeId: _n, attemptId: _a, ...rest } = k;
          return rest;
        }),
      }));
      this.set({
        deletedIds: this.view.deletedIds.includes(id) ? this.view.deletedIds : [...this.view.deletedIds, id],
        projects: this.view.projects.filter((p) => p.id !== id),
        trash: this.view.trash.filter((p) => p.id !== id),
        pendingDeletionIds: cleanupPending
          ? [...new Set([...this.view.pendingDeletionIds, id])]
          : this.view.pendingDeletionIds.filter((p) => p !== id),
      });
      try {
        await this.s.workspace.forceWorkspaceSave();
      } catch (error) {
        this.s.notify('warning', `项目已删除，任务关联清理保存待重试：${messageOf(error)}`);
      }
      if (cleanupPending) this.s.notify('warning', `项目已移除，部分文件暂时无法清理，可在项目页重试：${cleanupError}`);
      else this.s.notify('success', name ? `已强制删除项目：${name}` : '已强制删除项目');
    } catch (error) {
      this.set({ forceDeleting: this.view.forceDeleting.filter((p) => p !== id) });
      if (snapshot && !this.view.deletedIds.includes(id)) {
        try {
          const runner = this.createProjectRunner(snapshot);
          runner.setNodes((nodes) => resetCanvasNodes(nodes));
          runner.detachNodeTasks([...runner.taskLinks.values()]);
          runner.setWorkflowSession(undefined);
          await runner.persist();
        } catch {
          // The error notice below still tells what happened; the stored project is untouched.
        }
      }
      this.s.notify('error', `强制删除失败，项目内容已保留，本地运行已停止，可重试：${messageOf(error)}`);
      return;
    }
    this.set({ forceDeleting: this.view.forceDeleting.filter((p) => p !== id) });
  }

  /** "返回项目列表": saves the canvas, then the list shows. */
  async leaveCanvas(): Promise<void> {
    const op = this.operations.start('leave', '正在保存画布');
    if (!op) return;
    await this.run(op, async () => {
      try {
        await op.step(() => this.persistWithRetry(this.current()));
        this.s.showPage('projects');
      } catch (error) {
        if (this.reportable(op, error)) this.s.notify('error', `保存项目失败，已留在当前画布：${messageOf(error)}`);
      }
    });
  }

  // ---- the history page's port --------------------------------------------------

  /** Adds nodes and edges to the open project and saves at once; a failed save takes them away again. */
  async addAndSave(projectId: string, nodes: CanvasNode[], edges: CanvasEdge[]): Promise<void> {
    const runner = this.current();
    if (!runner || runner.document.id !== projectId) throw new Error(CANVAS_SWITCHED);
    const added = new Set(nodes.map((n) => n.id));
    const addedEdges = new Set(edges.map((e) => e.id));
    runner.setNodes((list) => [...list.map((n) => (n.selected ? { ...n, selected: false } : n)), ...nodes.map((n) => ({ ...n, selected: true }))]);
    runner.setEdges((list) => [...list, ...edges]);
    try {
      await runner.persist();
    } catch (error) {
      if (!runner.disposed) {
        runner.setNodes((list) => list.filter((n) => !added.has(n.id)));
        runner.setEdges((list) => list.filter((e) => !addedEdges.has(e.id) && !added.has(e.source) && !added.has(e.target)));
      }
      throw error;
    }
  }
}
