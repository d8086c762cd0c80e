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

export function nodeHasAttempt(runner: RunRunner, nodeId: string, attemptId: string): boolean {
  if (runner.disposed) return false;
  const node = runner.nodes.find((n) => n.id === nodeId);
  return !!node && ATTEMPT_KINDS.has(node.type) && node.data.attemptId === attemptId;
}

export function assertNodeAttempt(runner: RunRunner, nodeId: string, attemptId: string): void {
  if (!nodeHasAttempt(runner, nodeId, attemptId)) throw new AttemptChangedError();
}

/** Writes fields into a node while it still has the attempt; nothing when the attempt changed. */
export function patchAttempt(runner: RunRunner, nodeId: string, attemptId: string, patch: JsonObject | ((data: JsonObject) => JsonObject)): boolean {
  if (!nodeHasAttempt(runner, nodeId, attemptId)) return false;
  runner.setNodes((nodes) =>
    nodes.map((n) => (n.id === nodeId && n.data.attemptId === attemptId ? { ...n, data: typeof patch === 'function' ? patch(n.data) : { ...n.data, ...patch } } : n)),
  );
  return true;
}
