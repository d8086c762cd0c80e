// Task facts reaching canvas nodes: an accepted or looked-up submission put
// into an image generation node's ledger, polled task states, and a task's
// final outcome (also into nodes that are only in the archive, so that an
// undo brings them back with their outcome).

import { text, type JsonObject } from '../../lib/values';
import { applyTaskResult, applyTaskStates, currentBatch, readResults, type LedgerResult } from '../ledger';
import type { CanvasEdge, CanvasNode } from '../nodes';

const WAITING = new Set(['queued', 'running', 'pending_confirmation']);
const VIDEO_PHASES = new Set(['queued', 'running', 'pending_confirmation', 'downloading', 'failed']);
const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

export interface SubmissionParameters {
  nodeId: string;
  taskId: string;
  projectId: string;
  activeProjectId: string;
  attemptId?: string;
  mode: 'accepted' | 'recovered';
  first?: boolean;
  index?: number;
  createdAt?: string;
  key?: string;
}

const submissionOrder = (r: LedgerResult) => (typeof r.submissionIndex === 'number' ? r.submissionIndex : Number.MAX_SAFE_INTEGER);

/** Whether the sort below would keep the results and the delivery as they are (a submission landing last). */
function inSubmissionOrder(results: readonly LedgerResult[], delivery: readonly string[]): boolean {
  // A comparison with a position that is not a finite number is left to the sort.
  if (!results.every((r) => Number.isFinite(submissionOrder(r)))) return false;
  for (let i = 1; i < results.length; i++) {
    const a = results[i - 1]!;
    const b = results[i]!;
    if (a.batch > b.batch || (a.batch === b.batch && submissionOrder(a) > submissionOrder(b))) return false;
  }
  // A task's place is that of its last result, as the sort's index of the results has it.
  const place = (taskId: string) => {
    for (let i = results.length - 1; i >= 0; i--) if (results[i]!.taskId === taskId) return submissionOrder(results[i]!);
    return Number.MAX_SAFE_INTEGER;
  };
  for (let i = 1; i < delivery.length; i++) if (place(delivery[i - 1]!) > place(delivery[i]!)) return false;
  return true;
}

function sortBySubmission(data: JsonObject): JsonObject {
  const results = readResults(data);
  const delivered = strings(data.deliveryTaskIds);
  if (inSubmissionOrder(results, delivered)) return { ...data, results, deliveryTaskIds: delivered };
  const order = submissionOrder;
  const sorted = results.map((r, i) => ({ r, i })).sort((a, b) => a.r.batch - b.r.batch || order(a.r) - order(b.r) || a.i - b.i).map((x) => x.r);
  const index = new Map(sorted.map((r) => [r.taskId, order(r)]));
  const delivery = delivered
    .map((id, i) => ({ id, i }))
    .sort((a, b) => (index.get(a.id) ?? Number.MAX_SAFE_INTEGER) - (index.get(b.id) ?? Number.MAX_SAFE_INTEGER) || a.i - b.i)
    .map((x) => x.id);
  return { ...data, results: sorted, deliveryTaskIds: delivery };
}

/** A submitted task put into its image generation node; unchanged when the node makes another claim. */
export function applySubmissionToImageNode(nodes: CanvasNode[], p: SubmissionParameters): CanvasNode[] {
  if (p.projectId !== p.activeProjectId) return nodes;
  const node = nodes.find((n) => n.id === p.nodeId);
  if (!node || node.type !== 'generate') return nodes;
  const d = node.data;
  if ((p.attemptId !== undefined || d.rerunBoundary === true) && d.attemptId !== p.attemptId) return nodes;
  const results = readResults(d);
  const batch = currentBatch(d, results) || 1;
  if (results.some((r) => r.taskId === p.taskId && r.batch === batch)) return nodes;
  const delivery = strings(d.deliveryTaskIds);
  const pending: LedgerResult = {
    id: p.taskId, taskId: p.taskId, batch, state: 'pending', url: '', localPath: '', createdAt: p.createdAt ?? new Date().toISOString(),
  };
  if (p.index !== undefined) pending.submissionIndex = p.index;
  let data: JsonObject;
  if (p.mode === 'recovered') {
    const keyMatch = p.key !== undefined && strings(d.deliveryKeys).includes(p.key);
    const blank = !text(d.taskId) && !text(d.url) && !text(d.localPath) && delivery.length === 0 && WAITING.has(text(d.status));
    const references = d.taskId === p.taskId || delivery.includes(p.taskId);
    if (d.resultsLedgerVersion === 1 && !results.some((r) => r.taskId === p.taskId)) {
      if (!(blank || (keyMatch && !delivery.includes(p.taskId)))) return nodes;
    } else if (!references && !keyMatch && !blank) return nodes;
    data = { ...d, deliveryTaskIds: delivery.includes(p.taskId) ? delivery : [...delivery, p.taskId] };
    if (!text(d.taskId) || (keyMatch && delivery.length === 0)) data.taskId = p.taskId;
    if (!results.some((r) => r.taskId === p.taskId)) data.results = [...results, pending];
  } else {
    if (delivery.includes(p.taskId)) return nodes;
    data = p.first
      ? { ...d, deliveryTaskIds: [p.taskId], deliveredTaskIds: [], taskId: p.taskId, status: 'queued', errorText: '' }
      : { ...d, deliveryTaskIds: [...delivery, p.taskId] };
    const submitting = typeof d.submittingResults === 'number' ? d.submittingResults : 0;
    data.submittingResults = Math.max(0, submitting - 1);
    data.results = [...results, pending];
  }
  if (p.index !== undefined) data = sortBySubmission(data);
  return nodes.map((n) => (n.id === node.id ? { ...n, data } : n));
}

/**
 * Polled states on a canvas: unsettled ledger results follow their task, and a
 * video node linked to a task shows its status as phase ("succeeded" as
 * "downloading", until finalisation writes the outcome).
 */
export function applyTaskStatesToNodes(nodes: CanvasNode[], links: ReadonlyMap<string, string>, states: ReadonlyMap<string, string>): CanvasNode[] {
  let out = applyTaskStates(nodes, states);
  let changed = out !== nodes;
  out = out.map((node) => {
    if (node.type !== 'video') return node;
    const taskId = text(node.data.taskId);
    if (!taskId || (links.has(taskId) && links.get(taskId) !== node.id)) return node;
    const status = states.get(taskId);
    if (!status) return node;
    const phase = status === 'succeeded' ? 'downloading' : status;
    if (!VIDEO_PHASES.has(phase) || node.data.phase === phase || node.data.status === 'succeeded' || node.data.status === 'failed') return node;
    changed = true;
    return { ...node, data: { ...node.data, phase } };
  });
  return changed ? out : nodes;
}

export interface TaskOutcome {
  status: 'succeeded' | 'failed';
  errorText: string;
  result?: { url?: string; localPath?: string };
}

/** The tasks a node refers to: a node holds a task's outcome only when the task is among them. */
export const taskReferences = (node: CanvasNode): string[] => {
  // One list built in place: every node write of a run asks this of the node before and after.
  const out = typeof node.data.taskId === 'string' ? [node.data.taskId] : [];
  const delivery = node.type === 'generate' ? node.data.deliveryTaskIds : undefined;
  if (Array.isArray(delivery)) for (const id of delivery) if (typeof id === 'string') out.push(id);
  return out;
};

const referencesTask = (node: CanvasNode, taskId: string) => taskReferences(node).includes(taskId);

function videoOutcome(node: CanvasNode, taskId: string, outcome: TaskOutcome): CanvasNode | null {
  const own = text(node.data.taskId);
  if (own && own !== taskId) return null;
  // a reset node waits for its next attempt: a task of the old one stays out
  if (!own && (text(node.data.url) || text(node.data.localPath) || node.data.rerunBoundary === true)) return null;
  const phase = outcome.status === 'succeeded' ? 'succeeded' : outcome.status === 'failed' ? 'failed' : 'pending_confirmation';
  const data: JsonObject = { ...node.data, taskId, status: outcome.status, phase, errorText: outcome.errorText };
  if (outcome.result) {
    data.url = text(outcome.result.url);
    data.localPath = text(outcome.result.localPath);
  }
  return { ...node, data };
}

function generateOutcome(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string, taskId: string, outcome: TaskOutcome, now: string): CanvasNode[] {
  return applyTaskResult(nodes, edges, {
    generateNodeId: nodeId,
    taskId,
    status: outcome.status,
    ...(outcome.errorText ? { errorText: outcome.errorText } : {}),
    ...(outcome.result ? { result: { url: text(outcome.result.url), localPath: text(outcome.result.localPath) } } : {}),
  }, now);
}

/**
 * Where a task outcome lands: `nodes` changed (with the node that now holds
 * the task, the one node changed), or `archived` when the node is no longer
 * on the canvas but in the archive; null when nothing takes it. Only the
 * nodes that refer to the task and the linked node matter: `nodes` may hold
 * just those, in their order.
 */
export function placeTaskOutcome(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  archive: ReadonlyMap<string, CanvasNode>,
  linkedNodeId: string,
  taskId: string,
  outcome: TaskOutcome,
  now: string,
): { nodes: CanvasNode[]; holder: string; node: CanvasNode } | { archived: CanvasNode } | null {
  const onCanvas = nodes.find((n) => referencesTask(n, taskId)) ?? nodes.find((n) => n.id === linkedNodeId);
  if (!onCanvas) {
    const gone = archive.get(linkedNodeId);
    if (!gone) return null;
    if (gone.type === 'video') {
      const next = videoOutcome(gone, taskId, outcome);
      return next ? { archived: next } : null;
    }
    if (gone.type !== 'generate') return null;
    const [updated] = generateOutcome([gone], [], gone.id, taskId, outcome, now);
    return updated && updated !== gone ? { archived: updated } : null;
  }
  if (onCanvas.type === 'video') {
    const next = videoOutcome(onCanvas, taskId, outcome);
    return next ? { nodes: nodes.map((n) => (n.id === onCanvas.id ? next : n)), holder: onCanvas.id, node: next } : null;
  }
  if (onCanvas.type !== 'generate') return null;
  const out = generateOutcome(nodes, edges, onCanvas.id, taskId, outcome, now);
  if (out === nodes) return null;
  const changed = out.find((n, i) => n !== nodes[i] && n.type === 'generate');
  return { nodes: out, holder: changed?.id ?? onCanvas.id, node: changed ?? out.find((n) => n.id === onCanvas.id)! };
}
