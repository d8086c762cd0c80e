// One step of a workflow run: whether to submit its node, and then watching
// the node and the tracked tasks until the step has an outcome. Any doubt
// about a submission ends "unknown"; the executor never submits twice.

import { isObject } from '../../lib/values';
import type { CanvasEdge, CanvasNode } from '../nodes';
import {
  fingerprintsMatch, hasNewResult, hasTaskEvidence, incomingEdges, isBusy, isResultReadable, isUnconfirmed, statusOf, stepInputFingerprint, stepPhaseLabel, stepTaskIds,
} from './planning';
import type { StepState } from './record';

export const PHASE = {
  switched: '运行已切换，保留原任务',
  removed: '节点已移除',
  resumedUnchecked: '原提交尚未核对，未重复提交',
  lastUnconfirmed: '上次结果待确认，未重复提交',
  inputChanged: '本步骤输入连线已变化，请重新运行',
  inputUnreadable: '连接的输入尚不可读取',
  submitUncertain: '提交结果待确认，未自动重发',
  taskChanged: '节点任务已变化，保留原任务',
  staleInput: '输入已变化，请重新运行',
  executionFailed: '执行失败',
  partialFailed: '部分生成失败',
  pendingWithoutEvidence: '结果待确认，未自动重发',
  done: '✓ 完成，可读取',
  noNewTask: '没有新任务，保留原结果',
  notSubmitted: '未提交任务',
  resultUnchecked: '原任务结果待核对，未重复提交',
  downloadPaused: '下载已暂停，等待恢复',
  checking: '正在核对原任务',
  awaitingStore: '等待结果回存',
  executing: '执行中',
} as const;

/** What the runner reads of the project: the newest graph and the tracker's view of tasks. */
export interface WorkflowGraph {
  nodes: readonly CanvasNode[];
  /** The node of that id in `nodes`, when the project can tell without building the list. */
  node?(id: string): CanvasNode | undefined;
  edges: readonly CanvasEdge[];
  /** Task id to a task (an object with `status`, or the status itself). */
  taskStates: ReadonlyMap<string, unknown>;
  /** Task id to a download retry (with `paused`). */
  downloadRetries?: ReadonlyMap<string, unknown>;
  /**
   * Unconfirmed submission keys: true once the lookup has answered without
   * finding the key's task. A key that is absent is no longer awaited.
   */
  unconfirmedKeys?: ReadonlyMap<string, boolean>;
}

export interface StepOutcome {
  state: StepState;
  phase: string;
}

export interface StepExecution {
  stepId: string;
  read(): WorkflowGraph;
  /** The fingerprint recorded for the step at planning time. */
  expectedInput: string | undefined;
  resumed: boolean;
  cancelled(): boolean;
  /** A stop was requested: a step that only awaits a confirmation ends. */
  stopRequested?(): boolean;
  phase(text: string): void;
  wait(): Promise<void>;
  submit(nodeId: string): Promise<void>;
  /** Ids of the tasks the tracker follows for the node. */
  trackerTaskIds(nodeId: string): readonly string[];
}

/** A submission the executor knows was not sent (refused before sending): safe to run again. */
export class StepRefused extends Error {}

const outcome = (state: StepState, phase: string): StepOutcome => ({ state, phase });
// Asked of the watched tasks at every observation: without a copy of the set each time.
function someOf(ids: ReadonlySet<string>, test: (id: string) => boolean): boolean {
  for (const id of ids) if (test(id)) return true;
  return false;
}
const switched = () => outcome('unknown', PHASE.switched);
const str = (value: unknown) => (typeof value === 'string' ? value : '');

export function taskStatus(states: ReadonlyMap<string, unknown>, taskId: string): string {
  const task = states.get(taskId);
  if (typeof task === 'string') return task;
  return isObject(task) ? str(task.status) : '';
}

const local = (value: unknown) => typeof value === 'string' && value.length > 0 && !/^(https?:|data:|blob:)/i.test(value);

function hasLocalPicture(node: CanvasNode, videoTarget: boolean): boolean {
  if (node.type === 'generate') return local(node.data.localPath);
  if (node.type !== 'image') return false;
  // A video step takes an image node holding a local video as its reference as well.
  if (node.data.mediaKind === 'video' && !videoTarget) return false;
  return local(node.data.localPath) || (isObject(node.data.asset) && local(node.data.asset.localPath));
}

/** Whether every input connected to the node can be read now (standards are looked through). */
export function inputsReadable(nodeId: string, graph: Pick<WorkflowGraph, 'nodes' | 'node' | 'edges'>): boolean {
  const byId = graphLookup(graph);
  const into = edgeIndex(graph.edges);
  const videoTarget = byId.get(nodeId)?.type === 'video';
  const tested = new Set<string>();
  const queue = [nodeId];
  while (queue.length > 0) {
    const target = queue.shift()!;
    for (const edge of into.get(target) ?? []) {
      if (tested.has(edge.source)) continue;
      tested.add(edge.source);
      const source = byId.get(edge.source);
      if (!source) return false;
      const kind = str(edge.data?.kind);
      if ((kind === 'reference' || kind === 'image_input') && !hasLocalPicture(source, videoTarget && target === nodeId)) return false;
      if (kind === 'prompt' && source.type === 'helpwrite' && !str(source.data.prompt).trim()) return false;
      if (source.type === 'standard') queue.push(source.id);
    }
  }
  return true;
}

const idOf = (node: CanvasNode, key: string): string | undefined => {
  const value = node.data[key];
  return typeof value === 'string' || typeof value === 'number' ? String(value) : undefined;
};

// The runner reads the same node and edge lists until the canvas changes: index them once for every step.
// A node's update leaves the other nodes in their places, so a lookup in a new list first tries the place
// the node was last found at and indexes the whole list only when it is not there.
const indexes = new WeakMap<readonly CanvasNode[], Map<string, CanvasNode>>();
let places = new Map<string, number>();
function nodeIndex(nodes: readonly CanvasNode[]): Map<string, CanvasNode> {
  let index = indexes.get(nodes);
  if (!index) {
    index = new Map();
    places = new Map();
    for (let i = 0; i < nodes.length; i++) {
      index.set(nodes[i]!.id, nodes[i]!);
      places.set(nodes[i]!.id, i);
    }
    indexes.set(nodes, index);
  }
  return index;
}
function nodeById(nodes: readonly CanvasNode[], id: string): CanvasNode | undefined {
  const at = places.get(id);
  const node = at === undefined ? undefined : nodes[at];
  return node !== undefined && node.id === id ? node : nodeIndex(nodes).get(id);
}
const graphLookup = (graph: Pick<WorkflowGraph, 'nodes' | 'node'>) => ({ get: graph.node ?? ((id: string) => nodeById(graph.nodes, id)) });

const edgeIndexes = new WeakMap<readonly CanvasEdge[], Map<string, CanvasEdge[]>>();
function edgeIndex(edges: readonly CanvasEdge[]): Map<string, CanvasEdge[]> {
  let index = edgeIndexes.get(edges);
  if (!index) edgeIndexes.set(edges, (index = incomingEdges(edges)));
  return index;
}

export async function executeWorkflowStep(x: StepExecution): Promise<StepOutcome> {
  const find = (graph: WorkflowGraph) => graphLookup(graph).get(x.stepId);
  if (x.cancelled()) return switched();
  let graph = x.read();
  const before = find(graph);
  if (!before) return outcome('failed', PHASE.removed);
  const beforeIds = new Set(stepTaskIds(before));
  const trackerBefore = new Set(x.trackerTaskIds(x.stepId));
  const watchOnly = isBusy(before) || isUnconfirmed(before) || x.resumed;
  const submitted = !watchOnly;
  const idle = (node: CanvasNode) => statusOf(node) === 'idle' || statusOf(node) === '';

  if (x.resumed && (before.type === 'generate' || before.type === 'video') && (isBusy(before) || idle(before)) && !hasTaskEvidence(before)) {
    return outcome('unknown', PHASE.resumedUnchecked);
  }
  if (isUnconfirmed(before) && !hasTaskEvidence(before)) return outcome('unknown', PHASE.lastUnconfirmed);

  if (submitted) {
    if (!fingerprintsMatch(stepInputFingerprint(x.stepId, graphLookup(graph), graph.edges, edgeIndex(graph.edges)), x.expectedInput)) return outcome('failed', PHASE.inputChanged);
    if (!inputsReadable(x.stepId, graph)) return outcome('failed', PHASE.inputUnreadable);
    if (x.cancelled()) return switched();
    try {
      await x.submit(x.stepId);
    } catch (error) {
      if (error instanceof StepRefused) return outcome('failed', error.message || PHASE.notSubmitted);
      const now = find(x.read());
      const newTask = now !== undefined && stepTaskIds(now).some((id) => !beforeIds.has(id));
      const newRequest = now?.type === 'model3d' && str(now.data.requestId) !== '' && str(now.data.requestId) !== str(before.data.requestId);
      if (!newTask && !newRequest) return outcome('unknown', PHASE.submitUncertain);
    }
  }

  if (x.cancelled()) return switched();
  graph = x.read();
  const start = find(graph);
  if (!start) return outcome('failed', PHASE.removed);
  const noted = { attemptId: idOf(start, 'attemptId'), requestId: idOf(start, 'requestId'), resultBatch: start.type === 'generate' ? idOf(start, 'resultBatch') : undefined };
  const watched = new Set(stepTaskIds(start).filter((id) => !submitted || !beforeIds.has(id)));

  for (;;) {
    if (x.cancelled()) return switched();
    const node = find(graph);
    if (!node) return outcome('failed', PHASE.removed);
    if (
      node.type !== before.type ||
      (noted.attemptId !== undefined && idOf(node, 'attemptId') !== noted.attemptId) ||
      (noted.requestId !== undefined && idOf(node, 'requestId') !== noted.requestId) ||
      (noted.resultBatch !== undefined && idOf(node, 'resultBatch') !== noted.resultBatch)
    ) {
      return outcome('unknown', PHASE.taskChanged);
    }
    for (const id of stepTaskIds(node)) if (!submitted || !beforeIds.has(id)) watched.add(id);
    if (submitted) for (const id of x.trackerTaskIds(x.stepId)) if (!trackerBefore.has(id)) watched.add(id);

    const status = statusOf(node);
    const errorText = str(node.data.errorText);
    if (status === 'failed' || status === 'save_failed' || status === 'stale' || node.data.phase === 'failed') {
      return outcome('failed', errorText || (status === 'stale' ? PHASE.staleInput : PHASE.executionFailed));
    }
    const results = node.type === 'generate' && Array.isArray(node.data.results) ? node.data.results : [];
    const failedTask = someOf(
      watched,
      (id) => taskStatus(graph.taskStates, id) === 'failed' || results.some((r) => isObject(r) && r.taskId === id && r.state === 'failed'),
    );
    if (failedTask) return outcome('failed', PHASE.partialFailed);

    const evidence = hasTaskEvidence(node);
    const pending = isUnconfirmed(node) || someOf(watched, (id) => taskStatus(graph.taskStates, id) === 'pending_confirmation');
    if (pending && !evidence && watched.size === 0) return outcome('unknown', PHASE.pendingWithoutEvidence);
    if (isUnconfirmed(node) && doubtSettled(node, graph, watched)) return outcome('unknown', PHASE.pendingWithoutEvidence);
    if (pending && x.stopRequested?.() && !someOf(watched, (id) => ['queued', 'running'].includes(taskStatus(graph.taskStates, id)))) {
      return outcome('unknown', PHASE.pendingWithoutEvidence);
    }
    const fresh = watchOnly || hasNewResult(before, node);
    const readable = isResultReadable(node, watched);
    if (!pending && fresh && readable) return outcome('succeeded', PHASE.done);
    if (status === 'succeeded' && !fresh) return outcome('failed', errorText || PHASE.noNewTask);
    if (idle(node) && !isBusy(node) && watched.size === 0 && !(watchOnly && evidence)) {
      return outcome(x.resumed ? 'unknown' : 'failed', errorText || (x.resumed ? PHASE.resumedUnchecked : PHASE.notSubmitted));
    }
    if (x.resumed && !isBusy(node) && !evidence && !readable) return outcome('unknown', PHASE.resultUnchecked);

    const retries = graph.downloadRetries;
    const paused = retries !== undefined && someOf(watched, (id) => {
      const retry = retries.get(id);
      return isObject(retry) && retry.paused === true;
    });
    x.phase(paused ? PHASE.downloadPaused : pending ? PHASE.checking : status === 'succeeded' ? PHASE.awaitingStore : stepPhaseLabel(node, PHASE.executing));
    await x.wait();
    graph = x.read();
  }
}

/**
 * A node in doubt whose doubt nothing will settle by waiting: no task to
 * watch, and every key it sent was looked up without a find (or is no
 * longer awaited).
 */
function doubtSettled(node: CanvasNode, graph: WorkflowGraph, watched: ReadonlySet<string>): boolean {
  if (watched.size > 0 || stepTaskIds(node).length > 0 || graph.unconfirmedKeys === undefined) return false;
  const keys = Array.isArray(node.data.deliveryKeys) ? node.data.deliveryKeys.filter((k): k is string => typeof k === 'string' && k.length > 0) : [];
  return keys.every((k) => graph.unconfirmedKeys!.get(k) !== false);
}
