// A node's work is bound to its current attempt: every step re-checks it
// before sending, so a reset node or a deleted project stops what was not
// sent yet, while answers for an older attempt are dropped.

import type { JsonObject } from '../../lib/values';
import type { CanvasEdge, CanvasNode } from '../nodes';

export const ATTEMPT_CHANGED = '节点已重置或项目已删除，本次未发送的请求已停止。';
const ATTEMPT_KINDS = new Set(['generate', 'video', 'helpwrite']);

/** What the submission code needs of a project runner. */
export interface RunRunner {
  readonly document: { id: string; name: string; canvas: JsonObject };
  readonly nodes: CanvasNode[];
  readonly edges: CanvasEdge[];
  readonly archive: Map<string, CanvasNode>;
  readonly taskLinks: Map<string, string>;
  readonly saveState: string;
  readonly disposed: boolean;
  readonly model3dRunner: { current: unknown };
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  /** One node by id, and one node's change, without building the list (a project runner offers them). */
  node?(id: string): CanvasNode | undefined;
  updateNode?(id: string, change: (node: CanvasNode) => CanvasNode): void;
  /** The nodes whose keys (by `keysOf`) include `key`, in list order, from an index that follows the changes. */
  nodesKeyed?(keysOf: (node: CanvasNode) => readonly string[], key: string): CanvasNode[];
  detachNodeTasks(nodeIds: readonly string[]): void;
  persist(): Promise<void>;
  scheduleSave(delay?: number): void;
  subscribe(listener: () => void): () => void;
}

/** JSON of [project id, node id, attempt id], the attempt "legacy" when absent. */
export const attemptKey = (projectId: string, nodeId: string, attemptId: unknown): string =>
  JSON.stringify([projectId, nodeId, typeof attemptId === 'string' && attemptId ? attemptId : 'legacy']);

export class AttemptChangedError extends Error {
  readonly status = 400;
  constructor() {
    super(ATTEMPT_CHANGED);
  }
}

/** The node of that id on the runner's canvas. */
export const nodeOf = (runner: RunRunner, nodeId: string): CanvasNode | undefined =>
  runner.node ? runner.node(nodeId) : runner.nodes.find((n) => n.id === nodeId);

/** Changes the node of that id, as a new list with that node replaced would. */
export function updateNodeOf(runner: RunRunner, nodeId: string, change: (node: CanvasNode) => CanvasNode): void {
  if (runner.updateNode) runner.updateNode(nodeId, change);
  else runner.setNodes((nodes) => nodes.map((n) => (n.id === nodeId ? change(n) : n)));
}

export function nodeHasAttempt(runner: RunRunner, nodeId: string, attemptId: string): boolean {
  if (runner.disposed) return false;
  const node = nodeOf(runner, nodeId);
  return !!node && ATTEMPT_KINDS.has(node.type) && node.data.attemptId === attemptId;
}

export function assertNodeAttempt(runner: RunRunner, nodeId: string, attemptId: string): void {
  if (!nodeHasAttempt(runner, nodeId, attemptId)) throw new AttemptChangedError();
}

/** Writes fields into a node while it still has the attempt; nothing when the attempt changed. */
export function patchAttempt(runner: RunRunner, nodeId: string, attemptId: string, patch: JsonObject | ((data: JsonObject) => JsonObject)): boolean {
  if (!nodeHasAttempt(runner, nodeId, attemptId)) return false;
  updateNodeOf(runner, nodeId, (n) => (n.data.attemptId === attemptId ? { ...n, data: typeof patch === 'function' ? patch(n.data) : { ...n.data, ...patch } } : n));
  return true;
}
