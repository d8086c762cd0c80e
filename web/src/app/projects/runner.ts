// One open (or resumed) local project: the live canvas the editor works on,
// its autosave, and the save itself. A save writes a recovery checkpoint
// into the workspace first, then the project with the revision it started
// from; when the stored project moved on it is merged three ways, and the
// shell's acknowledgement is checked before the checkpoint goes.
//
//   const runner = new ProjectRunner(document, { save, load, snapshots, journal, onError });
//   runner.setNodes((nodes) => [...nodes, node]);   // saved 60 s after the first unsaved change
//   await runner.persist();                         // resolves once the live canvas is saved
//   useSyncExternalStore(runner.subscribe, runner.getSnapshot);        // the canvas's changes
//   useSyncExternalStore(runner.subscribe, runner.getStatusSnapshot);  // also the save state's and the document's

import { loadCanvasDocument, serializeCanvasDocument, type CanvasDocument, type Viewport } from '../../canvas/document';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import type { CanvasEditorSlot } from '../../canvas/page/runnerPort';
import { systemClock, type Clock, type TimerId } from '../../lib/services';
import { canonicalJson, deepCopy, isInteger, isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { ProjectCheckpoint } from '../workspace/projectRecords';
import { mergeCanvasThreeWay, mergeLiveNodes } from './merge';

export const DEFAULT_AUTOSAVE_MS = 60000;
export const RETRY_MS = 5000;
export const CLOSED_UNSAVED = '项目已关闭，未保存修改';
export const RUNNER_CLOSED = '项目运行器已关闭';
export const RUNNER_CLOSED_UNCONFIRMED = '项目运行器已关闭，保留未确认的保存记录';
export const STORED_MISMATCH = '读取到的项目或版本不匹配';
export const ACK_MISMATCH = '项目或版本与提交不匹配';
export const ACK_CONTENT_MISMATCH = '返回内容与提交快照不一致';

export type SaveState = 'saved' | 'saving' | 'error';

export interface ProjectDocument {
  id: string;
  name: string;
  revision: number;
  canvas: JsonObject;
  createdAt?: string;
  updatedAt?: string;
}

/** A project document as the shell sends it, or null when it is not one. */
export function readProjectDocument(value: unknown): ProjectDocument | null {
  if (!isObject(value) || typeof value.id !== 'string' || !value.id || !isInteger(value.revision) || value.revision < 1) return null;
  const doc: ProjectDocument = { id: value.id, name: text(value.name), revision: value.revision, canvas: isObject(value.canvas) ? value.canvas : {} };
  if (typeof value.createdAt === 'string') doc.createdAt = value.createdAt;
  if (typeof value.updatedAt === 'string') doc.updatedAt = value.updatedAt;
  return doc;
}

export function requireProjectDocument(value: unknown): ProjectDocument {
  const doc = readProjectDocument(value);
  if (!doc) throw new Error(STORED_MISMATCH);
  return doc;
}

/** The canonical text of a canvas (object keys sorted at every level): what "saved" is compared by. */
export function canvasSignature(canvas: unknown): string {
  const text = canonicalJson(canvas);
  // Written by appending, the text is a chain of every piece until first read whole; it is kept
  // between saves, so it is made one flat text now (reading it as a number does that, cheaply).
  void Number(text);
  return text;
}

/** The autosave delay: the page's `__LUMIDRA_AUTOSAVE_MS` when it is a finite number of at least 100 ms. */
export function autosaveDelay(): number {
  const value = (globalThis as { __LUMIDRA_AUTOSAVE_MS?: unknown }).__LUMIDRA_AUTOSAVE_MS;
  return typeof value === 'number' && Number.isFinite(value) && value >= 100 ? value : DEFAULT_AUTOSAVE_MS;
}

export class ProjectSaveAcknowledgementError extends Error {
  constructor(readonly reason: string) {
    super(`项目保存回执异常（${reason}），已保留恢复记录并停止重复写入，请重试或重新打开项目确认。`);
  }
}

export interface ProjectRunnerIO {
  save(id: string, expectedRevision: number, name: string, canvas: JsonObject): Promise<unknown>;
  /** The same save with its message written now, sent when the returned function is called; never throws. */
  prepareSave?(id: string, expectedRevision: number, name: string, canvas: JsonObject): () => Promise<unknown>;
  load(id: string): Promise<unknown>;
  /** The application's task snapshots (task id to snapshot). */
  snapshots: Pick<ReadonlyMap<string, JsonObject>, 'get'>;
  /** Stores the project's checkpoint, or deletes it (null); on disk when it resolves. */
  journal(checkpoint: ProjectCheckpoint | null, projectId: string): Promise<void>;
  onError(error: unknown): void;
  clock?: Clock;
  /** The canvas reader (default: the canvas document reader). */
  readCanvas?(canvas: unknown): CanvasDocument;
}

/** Reads the run record where it is kept (the workflow runner's store). */
export type WorkflowSessionSource = () => JsonObject | undefined;
/** Keys a node holds, for finding nodes by them. */
export type NodeKeys = (node: CanvasNode) => readonly string[];

// A key's node ids: most keys (a task's id) belong to one node, held as its id; a set once there are more.
type KeyIndex = Map<string, string | Set<string>>;
function addKey(index: KeyIndex, key: string, id: string): void {
  const held = index.get(key);
  if (held === undefined) index.set(key, id);
  else if (typeof held !== 'string') held.add(id);
  else if (held !== id) index.set(key, new Set([held, id]));
}
function dropKey(index: KeyIndex, key: string, id: string): void {
  const held = index.get(key);
  if (held === id) index.delete(key);
  else if (held !== undefined && typeof held !== 'string') held.delete(id);
}

/** What the workflow runner of a project offers the runner (attached later). */
export interface WorkflowSeam {
  resume?(): void;
  dispose?(): void;
}

interface Submission {
  original: JsonObject;
  submitted: JsonObject;
  expectedRevision: number;
}

type Update<T> = T | ((current: T) => T);

export class ProjectRunner {
  document: ProjectDocument;
  edges: CanvasEdge[];
  viewport: Viewport;
  taskLinks: Map<string, string>;
  taskSnapshots: Map<string, JsonObject>;
  /** Node id to the last version of every node seen in this runner's life. */
  readonly archive = new Map<string, CanvasNode>();
  saveState: SaveState = 'saved';
  savedSignature: string;
  /** Attached by the root: the project's workflow runner and the canvas's 3D runner. */
  workflow: WorkflowSeam | null = null;
  readonly model3dRunner: { current: unknown } = { current: null };
  /** The mounted canvas page's editor, for edits made from outside the page (the assistant). */
  readonly editor: CanvasEditorSlot = { current: null, pendingFocus: null };
  disposed = false;

  private readonly clock: Clock;
  private readonly read: (canvas: unknown) => CanvasDocument;
  private draining: Promise<void> | null = null;
  private timer: TimerId | null = null;
  private due = 0;
  private clearPending = false;
  private rejected: { signature: string; error: ProjectSaveAcknowledgementError } | null = null;
  private unconfirmed: Submission | null = null;
  private changes = 0;
  /** Bumped by every notice: also of the save state and the document, which leave the canvas as it is. */
  private notices = 0;
  /** Bumped by every edit of the live state; with the linked snapshots it keys `live`. */
  private edits = 0;
  /** The edit count the saved canvas holds (or, once compared, is the same as). */
  private savedEdits = 0;
  private live: { edits: number; links: number; snapshots: (JsonObject | undefined)[]; canvas: JsonObject; signature: string } | null = null;
  private readonly listeners = new Set<() => void>();
  private session: JsonObject | undefined;
  // While the workflow runner keeps the run record, it is read from there only when asked for: building
  // it on every step's change would copy a long run's steps each time.
  private sessionSource: WorkflowSessionSource | null = null;
  // Single nodes' changes wait here until the list is next read: the nodes a turn changes copy it once.
  private list: CanvasNode[] = [];
  private readonly replaced = new Map<string, CanvasNode>();
  private places = new Map<string, number>();
  private placesOf: CanvasNode[] | null = null;
  // Indexes of the nodes by keys they hold (tasks), built when first asked for and kept up to date.
  private readonly keyed = new Map<NodeKeys, KeyIndex>();

  constructor(
    document: ProjectDocument,
    private readonly io: ProjectRunnerIO,
  ) {
    this.clock = io.clock ?? systemClock;
    this.read = io.readCanvas ?? ((canvas) => loadCanvasDocument(canvas));
    const canvas = this.read(document.canvas);
    this.document = document;
    this.nodes = canvas.nodes;
    this.edges = canvas.edges;
    this.viewport = canvas.viewport;
    this.taskLinks = canvas.taskLinks;
    this.taskSnapshots = canvas.taskSnapshots;
    this.workflowSession = canvas.workflowSession;
    this.remember(this.nodes);
    this.savedSignature = canvasSignature(document.canvas);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = (): number => this.changes;
  getStatusSnapshot = (): number => this.notices;

  /** `canvas`: the live canvas changed, which redraws the page; else only what shows the save state needs to. */
  private notify(canvas = true): void {
    if (canvas) this.changes += 1;
    this.notices += 1;
    for (const listener of [...this.listeners]) listener();
  }

  private changed(): void {
    this.edits += 1;
    this.notify();
    this.scheduleSave();
  }

  private remember(nodes: readonly CanvasNode[]): void {
    for (const node of nodes) this.archive.set(node.id, node);
  }

  private setSaveState(state: SaveState): void {
    if (this.saveState === state) return;
    this.saveState = state;
    this.notify(false);
  }

  get nodes(): CanvasNode[] {
    if (this.replaced.size > 0) {
      const list = this.list.slice();
      for (const [id, node] of this.replaced) list[this.place(id)!] = node;
      this.replaced.clear();
      if (this.placesOf === this.list) this.placesOf = list;
      this.list = list;
    }
    return this.list;
  }

  set nodes(list: CanvasNode[]) {
    this.replaced.clear();
    this.keyed.clear();
    this.list = list;
  }

  /** Where the node of that id is in the list; the places of the last list indexed serve while they fit. */
  private place(id: string): number | undefined {
    const at = this.places.get(id);
    if (at !== undefined && this.list[at]?.id === id) return at;
    if (this.placesOf === this.list) return undefined;
    this.places = new Map(this.list.map((n, i) => [n.id, i]));
    this.placesOf = this.list;
    return this.places.get(id);
  }

  /** The node of that id as `nodes` would show it, without building the list. */
  node = (id: string): CanvasNode | undefined => {
    const changed = this.replaced.get(id);
    if (changed) return changed;
    const place = this.place(id);
    return place === undefined ? undefined : this.list[place];
  };

  /** Changes the node of that id (nothing when there is none), as `setNodes` with that node replaced would. */
  updateNode = (id: string, change: (node: CanvasNode) => CanvasNode): void => {
    if (this.disposed) return;
    const node = this.node(id);
    if (!node) return;
    const next = change(node);
    if (next !== node) {
      this.replaced.set(id, next);
      this.archive.set(id, next);
      // forEach: an iteration by entries makes a pair for every index at every node write.
      this.keyed.forEach((index, keysOf) => {
        for (const key of keysOf(node)) dropKey(index, key, id);
        for (const key of keysOf(next)) addKey(index, key, id);
      });
    }
    this.changed();
  };

  /** The nodes whose keys (by `keysOf`, one function for the runner's life) include `key`, in list order. */
  nodesKeyed = (keysOf: NodeKeys, key: string): CanvasNode[] => {
    let index = this.keyed.get(keysOf);
    if (!index) {
      index = new Map();
      for (const n of this.nodes) for (const k of keysOf(n)) addKey(index, k, n.id);
      this.keyed.set(keysOf, index);
    }
    const ids = index.get(key);
    const held: [number, CanvasNode][] = [];
    for (const id of typeof ids === 'string' ? [ids] : (ids ?? [])) {
      const at = this.place(id);
      if (at !== undefined) held.push([at, this.replaced.get(id) ?? this.list[at]!]);
    }
    return held.sort((a, b) => a[0] - b[0]).map(([, n]) => n);
  };

  setNodes = (update: Update<CanvasNode[]>): void => {
    if (this.disposed) return;
    this.remember(this.nodes);
    this.nodes = typeof update === 'function' ? update(this.nodes) : update;
    this.remember(this.nodes);
    this.changed();
  };

  setEdges = (update: Update<CanvasEdge[]>): void => {
    if (this.disposed) return;
    this.edges = typeof update === 'function' ? update(this.edges) : update;
    this.changed();
  };

  setViewport = (viewport: Viewport): void => {
    if (this.disposed) return;
    this.viewport = viewport;
    this.changed();
  };

  get workflowSession(): JsonObject | undefined {
    return this.sessionSource ? this.sessionSource() : this.session;
  }

  set workflowSession(session: JsonObject | undefined) {
    this.sessionSource = null;
    this.session = session;
  }

  /** A record, or where the record is read from whenever it is asked for, until it is set again. */
  setWorkflowSession = (session: JsonObject | undefined | WorkflowSessionSource): void => {
    if (this.disposed) return;
    if (typeof session === 'function') this.sessionSource = session;
    else this.workflowSession = session;
    this.changed();
  };

  /** Whether the record is still read from that source (not set otherwise since). */
  readsWorkflowSessionFrom = (source: WorkflowSessionSource): boolean => this.sessionSource === source;

  detachNodeTasks = (nodeIds: readonly string[]): void => {
    if (this.disposed) return;
    const ids = new Set(nodeIds);
    for (const [taskId, nodeId] of [...this.taskLinks]) if (ids.has(nodeId)) this.taskLinks.delete(taskId);
    for (const taskId of [...this.taskSnapshots.keys()]) if (!this.taskLinks.has(taskId)) this.taskSnapshots.delete(taskId);
    for (const id of ids) this.archive.delete(id);
    this.changed();
  };

  /** A document the shell returned for this project outside a save (a rename): the canvas is unchanged. */
  adoptDocument = (document: ProjectDocument): void => {
    if (this.disposed || document.id !== this.document.id) return;
    this.document = document;
    this.savedSignature = canvasSignature(document.canvas);
    this.notify(false);
  };

  /** The canvas as it would be stored now. */
  serialize = (): JsonObject => {
    for (const taskId of this.taskLinks.keys()) {
      const snapshot = this.io.snapshots.get(taskId);
      if (snapshot) this.taskSnapshots.set(taskId, snapshot);
    }
    return serializeCanvasDocument({
      nodes: this.nodes,
      edges: this.edges,
      viewport: this.viewport,
      taskLinks: this.taskLinks,
      taskSnapshots: this.taskSnapshots,
      ...(this.workflowSession !== undefined ? { workflowSession: this.workflowSession } : {}),
    });
  };

  /**
   * The canvas as it would be stored now and its canonical text, built once
   * for as long as nothing was edited and no linked task's snapshot changed.
   */
  private current(): { canvas: JsonObject; signature: string; edits: number } {
    const snapshots = [...this.taskLinks.keys()].map((taskId) => this.io.snapshots.get(taskId));
    const held = this.live;
    if (held && held.edits === this.edits && held.links === this.taskLinks.size && held.snapshots.every((s, i) => s === snapshots[i])) return held;
    const canvas = this.serialize();
    this.live = { edits: this.edits, links: this.taskLinks.size, snapshots, canvas, signature: canvasSignature(canvas) };
    return this.live;
  }

  /** Whether the live canvas may differ from the saved one: edited since, or a save not acknowledged. */
  get hasUnsavedEdits(): boolean {
    return this.edits !== this.savedEdits || this.unconfirmed !== null;
  }

  /** Compares the edited canvas with the saved one; the same content counts as saved. */
  settleUnsaved = (): void => {
    if (this.disposed || this.edits === this.savedEdits || this.draining) return;
    const live = this.current();
    if (live.signature !== this.savedSignature) return;
    this.savedEdits = live.edits;
    this.notify(false);
  };

  /** The earliest requested due time wins. */
  scheduleSave = (delay: number = autosaveDelay()): void => {
    if (this.disposed) return;
    const due = this.clock.now() + delay;
    if (this.timer !== null && this.due <= due) return;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.due = due;
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.persist().catch((error: unknown) => {
        if (this.disposed) return;
        this.io.onError(error);
        const blocked = error instanceof ProjectSaveAcknowledgementError && this.rejected?.signature === this.current().signature;
        if (!blocked) this.scheduleSave(RETRY_MS);
      });
    }, delay);
  };

  private cancelTimer(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private unsaved(): boolean {
    return this.clearPending || this.unconfirmed !== null || this.current().signature !== this.savedSignature;
  }

  /** Resolves once the live canvas is saved; rejects with the failure of the save. */
  persist = async (): Promise<void> => {
    if (this.disposed) throw new Error(CLOSED_UNSAVED);
    this.cancelTimer();
    do {
      if (!this.draining) this.draining = this.drain().finally(() => (this.draining = null));
      await this.draining;
    } while (!this.disposed && this.unsaved());
  };

  retryPersist = (): Promise<void> => {
    this.rejected = null;
    return this.persist();
  };

  dispose = (): void => {
    if (this.disposed) return;
    this.disposed = true;
    this.cancelTimer();
    this.workflow?.dispose?.();
    (this.model3dRunner.current as WorkflowSeam | null)?.dispose?.();
    this.listeners.clear();
  };

  // Neither canvas is copied: a built canvas is never edited in place, nor is the shell's document.
  private checkpoint(baseRevision: number, baseCanvas: JsonObject, canvas: JsonObject): ProjectCheckpoint {
    return { projectId: this.document.id, baseRevision, baseCanvas, canvas };
  }

  private reject(reason: string, signature: string, submission: Submission): never {
    const error = new ProjectSaveAcknowledgementError(reason);
    this.rejected = { signature, error };
    this.unconfirmed = submission;
    throw error;
  }

  private alive(message: string): void {
    if (this.disposed) throw new Error(message);
  }

  private async drain(): Promise<void> {
    this.alive(RUNNER_CLOSED);
    if (this.clearPending) {
      await this.io.journal(null, this.document.id);
      this.clearPending = false;
    }
    const { canvas, signature, edits } = this.current();
    if (this.rejected && this.rejected.signature === signature) throw this.rejected.error;
    if (signature === this.savedSignature && !this.unconfirmed) {
      if (this.savedEdits !== edits) {
        this.savedEdits = edits;
        this.notify(false);
      }
      return;
    }

    this.setSaveState('saving');
    let journaled = false;
    try {
      const document = this.document;
      const journaling = this.io.journal(this.checkpoint(document.revision, document.canvas, canvas), document.id);
      // The save's message is written while the checkpoint is on its way; it goes once the checkpoint is on disk.
      const save = this.io.prepareSave?.(document.id, document.revision, document.name, canvas) ??
        (() => this.io.save(document.id, document.revision, document.name, canvas));
      await journaling;
      journaled = true;
      this.alive(RUNNER_CLOSED);

      let expected = document.revision;
      let submitted = canvas;
      let submittedSignature = signature;
      let merged = false;
      let reply: unknown;
      try {
        reply = await save();
      } catch (saveError) {
        this.alive(RUNNER_CLOSED_UNCONFIRMED);
        const stored = readProjectDocument(await this.io.load(document.id));
        if (!stored || stored.id !== document.id || stored.revision < document.revision) {
          this.reject(STORED_MISMATCH, signature, { original: canvas, submitted: canvas, expectedRevision: document.revision });
        }
        if (stored.revision === document.revision) throw saveError;
        const earlier = this.unconfirmed;
        const arrived =
          earlier && stored.revision === earlier.expectedRevision + 1 && canvasSignature(stored.canvas) === canvasSignature(earlier.submitted);
        const result = mergeCanvasThreeWay(arrived ? earlier.original : document.canvas, canvas, stored.canvas) as JsonObject;
        merged = true;
        const storedSignature = canvasSignature(stored.canvas);
        submittedSignature = canvasSignature(result);
        if (submittedSignature === storedSignature) {
          reply = stored;
          expected = stored.revision - 1;
          submitted = stored.canvas;
        } else {
          await this.io.journal(this.checkpoint(stored.revision, stored.canvas, result), document.id);
          this.alive(RUNNER_CLOSED_UNCONFIRMED);
          expected = stored.revision;
          submitted = result;
          reply = await this.io.save(document.id, expected, document.name, result);
        }
      }
      this.alive(RUNNER_CLOSED_UNCONFIRMED);

      const submission = { original: canvas, submitted, expectedRevision: expected };
      const ack = readProjectDocument(reply);
      if (!ack || ack.id !== document.id || ack.revision !== expected + 1) this.reject(ACK_MISMATCH, signature, submission);
      // The shell hands back what it stored with its keys sorted, so its plain text usually is the
      // canonical text already; failing that, one that reads as sent has the sent signature.
      const ackText = JSON.stringify(ack.canvas);
      const ackSignature =
        ackText === submittedSignature || ackText === JSON.stringify(submitted) ? submittedSignature : canvasSignature(ack.canvas);
      if (ackSignature !== submittedSignature) this.reject(ACK_CONTENT_MISMATCH, signature, submission);

      if (merged) this.takeMerged(canvas, ack.canvas);
      this.document = ack;
      this.savedSignature = ackSignature;
      this.savedEdits = edits;
      this.rejected = null;
      this.unconfirmed = null;
      this.clearPending = true;
      await this.io.journal(null, ack.id);
      this.clearPending = false;
      this.setSaveState('saved');
      // A merge brought the live canvas up to the stored one.
      this.notify(merged);
    } catch (error) {
      throw await this.failed(error, journaled, signature);
    }
  }

  /** After a failure with a checkpoint written: the checkpoint follows the live canvas. */
  private async failed(error: unknown, journaled: boolean, sent: string): Promise<unknown> {
    let out = error;
    if (journaled && !this.disposed) {
      const { canvas: live, signature } = this.current();
      if (signature !== sent) {
        try {
          await this.io.journal(this.checkpoint(this.document.revision, this.document.canvas, live), this.document.id);
        } catch {
          out = new Error(`${messageOf(error) || '项目保存失败'}；最新修改未能写入恢复记录，请保留当前窗口后重试。`);
        }
      }
    }
    if (!this.disposed) this.setSaveState('error');
    return out;
  }

  /** Brings the live state up to a merged save, keeping what was edited while it ran. */
  private takeMerged(sent: JsonObject, saved: JsonObject): void {
    this.edits += 1;
    const live = this.serialize();
    const result = mergeCanvasThreeWay(sent, live, saved) as JsonObject;
    this.nodes = mergeLiveList(this.nodes, live.nodes, result.nodes);
    this.edges = mergeLiveList(this.edges, live.edges, result.edges);
    const read = this.read(result);
    this.viewport = read.viewport;
    this.taskLinks = read.taskLinks;
    this.taskSnapshots = read.taskSnapshots;
    if (canvasSignature(read.workflowSession) !== canvasSignature(this.workflowSession)) this.workflowSession = read.workflowSession;
    this.remember(this.nodes);
  }
}

/** The result's elements, each merged onto its live element (matched by id) where there is one. */
function mergeLiveList<T extends { id: string }>(live: readonly T[], storedLive: unknown, result: unknown): T[] {
  const stored = new Map<string, unknown>();
  if (Array.isArray(storedLive)) for (const item of storedLive) if (isObject(item) && typeof item.id === 'string') stored.set(item.id, item);
  const current = new Map(live.map((item) => [item.id, item]));
  return (Array.isArray(result) ? (result as JsonObject[]) : []).map((item) => {
    const id = item.id as string;
    const held = current.get(id);
    return held ? mergeLiveNodes(held, stored.get(id), item) : (deepCopy(item) as unknown as T);
  });
}
