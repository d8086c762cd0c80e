// Tasks reaching the canvas: each polling tick's states, finalisation's
// outcome of a task (in the order finalisation sent them), a lost submission
// adopted after lookup, a project's tasks followed again when it loads, and
// the settling of keys the lookup no longer waits for.

import { findTaskLink } from '../../lib/taskLinks';
import { isObject, text, type JsonObject } from '../../lib/values';
import { deriveGenerateStatus } from '../ledger';
import type { CanvasNode } from '../nodes';
import type { RunRunner } from './attempts';
import { applySubmissionToImageNode, applyTaskStatesToNodes, placeTaskOutcome, taskReferences, type TaskOutcome } from './applyTasks';
import type { RunsContext } from './context';
import { iso, PREVIOUS_UNCONFIRMED, strings } from './ports';

const WAITING = new Set(['queued', 'running', 'pending_confirmation']);

/** Each polling tick's states, onto every loaded canvas. */
export function applyTaskStates(ctx: RunsContext, states: ReadonlyMap<string, { status: string }>): void {
  const statuses = new Map([...states].map(([id, s]) => [id, s.status]));
  for (const runner of ctx.s.projects.loaded()) {
    if (runner.disposed) continue;
    const next = applyTaskStatesToNodes(runner.nodes, runner.taskLinks, statuses);
    if (next !== runner.nodes) runner.setNodes(() => next);
  }
  ctx.setView({ taskChanges: ctx.view().taskChanges + 1 });
}

/** Finalisation's outcome of a project task, into its node (or the archived node). */
export function applyTaskOutcomeToCanvas(ctx: RunsContext, taskId: string, outcome: TaskOutcome): Promise<void> {
  const work = (async () => {
    const link = findTaskLink(ctx.s.workspace.projectTasks(), taskId);
    if (!link || ctx.s.projects.isDeleted(link.projectId)) return;
    let runner: RunRunner;
    try {
      runner = await ctx.s.projects.loadProjectRunner(link.projectId);
    } catch {
      return;
    }
    if (!runner.disposed) placeOutcomeOn(runner, runner.taskLinks.get(taskId) ?? link.nodeId, taskId, outcome, iso(ctx.s.now()));
  })();
  const chained = (ctx.outcomes.get(taskId) ?? Promise.resolve()).then(() => work);
  ctx.outcomes.set(taskId, chained);
  void chained.finally(() => {
    if (ctx.outcomes.get(taskId) === chained) ctx.outcomes.delete(taskId);
  });
  return chained;
}

/**
 * A task's outcome onto the runner's canvas: placed among the nodes that
 * refer to the task and the linked node, it changes the one node holding it.
 */
export function placeOutcomeOn(runner: RunRunner, linked: string, taskId: string, outcome: TaskOutcome, now: string): void {
  const byNode = runner.nodesKeyed !== undefined && runner.node !== undefined && runner.updateNode !== undefined;
  let among: CanvasNode[];
  if (byNode) {
    among = runner.nodesKeyed!(taskReferences, taskId);
    const own = runner.node!(linked);
    if (own && !among.includes(own)) among = [...among, own];
  } else among = runner.nodes;
  const placed = placeTaskOutcome(among, runner.edges, runner.archive, linked, taskId, outcome, now);
  if (!placed) return;
  if ('archived' in placed) {
    runner.archive.set(placed.archived.id, placed.archived);
    runner.scheduleSave();
    return;
  }
  runner.taskLinks.set(taskId, placed.holder);
  if (byNode) runner.updateNode!(placed.holder, () => placed.node);
  else runner.setNodes(() => placed.nodes);
}

/** Finalisation saves a project task's runner once its outcome is on the canvas. */
export async function saveTaskProject(ctx: RunsContext, taskId: string): Promise<void> {
  await ctx.outcomes.get(taskId);
  const link = findTaskLink(ctx.s.workspace.projectTasks(), taskId);
  if (!link || ctx.s.projects.isDeleted(link.projectId)) return;
  for (const runner of ctx.s.projects.loaded()) if (runner.document.id === link.projectId && !runner.disposed) await runner.persist();
}

/** A lost submission found by lookup: linked and put into its node. */
export async function adoptFound(ctx: RunsContext, entry: JsonObject, taskId: string): Promise<void> {
  const projectId = text(entry.projectId);
  const nodeId = text(entry.nodeId);
  if (!projectId || !nodeId || ctx.s.projects.isDeleted(projectId)) return;
  const key = text(entry.key);
  const attemptId = text(entry.attemptId) || undefined;
  const snapshot = isObject(entry.snapshot) ? entry.snapshot : {};
  await ctx.s.projects.recordTaskLink(taskId, nodeId, snapshot, projectId, { ...(attemptId ? { attemptId } : {}), ...(key ? { idempotencyKey: key } : {}) });
  let runner: RunRunner;
  try {
    runner = await ctx.s.projects.loadProjectRunner(projectId);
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
      if (next === nodes || ctx.inFlight.image.has(ctx.keyOf(runner, node))) return next;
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
export function resumeRunner(ctx: RunsContext, runner: RunRunner, states: ReadonlyMap<string, { status: string }>, finished: (taskId: string) => boolean): void {
  settleKeys(ctx, runner, null, new Set());
  let joined = false;
  for (const taskId of runner.taskLinks.keys()) {
    if (finished(taskId) || ctx.s.tracker.pollingSet.has(taskId)) continue;
    const status = states.get(taskId)?.status;
    if (status === 'pending_confirmation') continue;
    ctx.s.tracker.pollingSet.add(taskId);
    joined = true;
  }
  if (joined) ctx.s.tracker.setPolling(true);
  const statuses = new Map([...states].map(([id, s]) => [id, s.status]));
  const next = applyTaskStatesToNodes(runner.nodes, runner.taskLinks, statuses);
  if (next !== runner.nodes) runner.setNodes(() => next);
}

/**
 * The lookup answered for canvas keys: a node that waits only on keys that
 * were not found (or were given up, which also leave the node) is in doubt.
 */
export function settleUnconfirmed(ctx: RunsContext, missed: readonly JsonObject[], dropped: readonly JsonObject[]): void {
  for (const runner of ctx.s.projects.loaded()) {
    if (runner.disposed) continue;
    const own = (e: JsonObject) => e.projectId === runner.document.id;
    const nodeIds = new Set([...missed, ...dropped].filter(own).map((e) => text(e.nodeId)));
    if (nodeIds.size > 0) settleKeys(ctx, runner, nodeIds, new Set(dropped.filter(own).map((e) => text(e.key))));
  }
}

/**
 * Generate nodes (all, or those named) that nothing is being sent for and
 * that hold no task: keys no longer awaited leave them (at load, every key
 * without an unconfirmed entry), and one still waiting shows the doubt.
 */
function settleKeys(ctx: RunsContext, runner: RunRunner, nodeIds: ReadonlySet<string> | null, dropped: ReadonlySet<string>): void {
  const entries = nodeIds === null ? ctx.s.workspace.unconfirmedKeys().filter((e) => e.projectId === runner.document.id) : null;
  const recorded = entries ? new Set(entries.map((e) => text(e.key))) : null;
  const settle = (node: CanvasNode): CanvasNode => {
    if (node.type !== 'generate' || (nodeIds !== null && !nodeIds.has(node.id)) || ctx.inFlight.image.has(ctx.keyOf(runner, node))) return node;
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
