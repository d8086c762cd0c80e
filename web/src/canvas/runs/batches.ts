// Run batches: the group of help-write or image generation nodes one batch
// command submitted, at most one per kind, and the state of each node in it
// as the batch panels count them.

import { text } from '../../lib/values';
import type { CanvasNode } from '../nodes';

export type BatchType = 'generate' | 'helpwrite';
export type BatchNodeState = 'queued' | 'running' | 'succeeded' | 'failed' | 'unknown' | 'removed';

export interface RunBatch {
  id: string;
  type: BatchType;
  nodeIds: string[];
  startedAt: number;
  taskIdsByNode?: Record<string, string[]>;
  unconfirmedNodeIds?: string[];
}

type Nodes = ReadonlyMap<string, CanvasNode> | readonly CanvasNode[];
const lookup = (nodes: Nodes, id: string) => (Array.isArray(nodes) ? (nodes as readonly CanvasNode[]).find((n) => n.id === id) : (nodes as ReadonlyMap<string, CanvasNode>).get(id));

export function nodeOwnState(node: CanvasNode | undefined): BatchNodeState {
  if (!node || (node.type !== 'helpwrite' && node.type !== 'generate')) return 'removed';
  const status = text(node.data.status);
  if (status === 'pending_confirmation' || status === 'unknown') return 'unknown';
  if (status === 'queued' || status === 'running' || status === 'succeeded' || status === 'failed') return status;
  return text(node.data.errorText) ? 'failed' : 'queued';
}

/** Task states: task id to a record with a `status` (or the status itself). */
export type TaskStates = ReadonlyMap<string, unknown>;
const statusOf = (value: unknown) => (typeof value === 'string' ? value : text((value as { status?: unknown } | null)?.status));

export function batchNodeState(batch: RunBatch, node: CanvasNode | undefined, taskStates?: TaskStates): BatchNodeState {
  if (!node) return 'removed';
  const unconfirmed = (batch.unconfirmedNodeIds ?? []).includes(node.id);
  const tasks = batch.taskIdsByNode?.[node.id] ?? [];
  if (tasks.length === 0 || !taskStates) return unconfirmed ? 'unknown' : nodeOwnState(node);
  const statuses = tasks.map((id) => (taskStates.has(id) ? statusOf(taskStates.get(id)) : 'queued'));
  if (statuses.includes('running')) return 'running';
  if (statuses.includes('queued')) return 'queued';
  if (unconfirmed || statuses.includes('pending_confirmation')) return 'unknown';
  if (statuses.some((s) => s === 'failed' || s === 'cancelled')) return 'failed';
  if (statuses.every((s) => s === 'succeeded')) return 'succeeded';
  return nodeOwnState(node);
}

export type BatchCounts = Record<BatchNodeState, number> & { total: number };

export function countBatchStates(batch: RunBatch, nodes: Nodes, taskStates?: TaskStates): BatchCounts {
  const counts: BatchCounts = { queued: 0, running: 0, succeeded: 0, failed: 0, unknown: 0, removed: 0, total: batch.nodeIds.length };
  for (const id of batch.nodeIds) counts[batchNodeState(batch, lookup(nodes, id), taskStates)] += 1;
  return counts;
}

/** The batch's nodes in one state; "unknown" lists only help-write nodes (their retry asks first). */
export function batchNodesInState(batch: RunBatch, nodes: Nodes, state: BatchNodeState, taskStates?: TaskStates): string[] {
  return batch.nodeIds.filter((id) => {
    const node = lookup(nodes, id);
    if (batchNodeState(batch, node, taskStates) !== state) return false;
    return state !== 'unknown' || node?.type === 'helpwrite';
  });
}

/**
 * The batch list after a batch command: a batch of the type that is still
 * active, or already holds all the new nodes, is extended (the new nodes lose
 * their old task lists); otherwise a new batch replaces it.
 */
export function addRunBatch(
  batches: readonly RunBatch[],
  type: BatchType,
  nodeIds: readonly string[],
  nodes: Nodes,
  make: () => { id: string; startedAt: number },
  taskStates?: TaskStates,
): RunBatch[] {
  const existing = batches.find((b) => b.type === type);
  if (existing) {
    const counts = countBatchStates(existing, nodes, taskStates);
    if (counts.queued + counts.running > 0 || nodeIds.every((id) => existing.nodeIds.includes(id))) {
      const taskIdsByNode = { ...(existing.taskIdsByNode ?? {}) };
      for (const id of nodeIds) delete taskIdsByNode[id];
      const extended: RunBatch = { ...existing, nodeIds: [...existing.nodeIds, ...nodeIds.filter((id) => !existing.nodeIds.includes(id))], taskIdsByNode };
      return batches.map((b) => (b === existing ? extended : b));
    }
  }
  const fresh: RunBatch = { ...make(), type, nodeIds: [...nodeIds], taskIdsByNode: {} };
  return [...batches.filter((b) => b.type !== type), fresh];
}

/** A task id joins its node's list in the batches of a type that hold the node. */
export function addBatchTask(batches: readonly RunBatch[], type: BatchType, nodeId: string, taskId: string): RunBatch[] {
  let changed = false;
  const out = batches.map((b) => {
    if (b.type !== type || !b.nodeIds.includes(nodeId)) return b;
    const list = b.taskIdsByNode?.[nodeId] ?? [];
    if (list.includes(taskId)) return b;
    changed = true;
    return { ...b, taskIdsByNode: { ...(b.taskIdsByNode ?? {}), [nodeId]: [...list, taskId] } };
  });
  return changed ? out : [...batches];
}
