// What the workflow runner knows about nodes and the graph: the task facts of
// a step's node, the input fingerprint, the plan of a run and the merge of a
// continuation into the current run.
//
//   const plan = planWorkflowRun(nodes, edges, groupMemberIds);
//   const record = freshRunRecord({ plan, nodes, edges, groupId, name, now, runId });
//   const merged = mergeContinuation(current, record, nodes);   // null: nothing to continue

import { canonicalJson, isObject, sameJsonText, type JsonObject } from '../../lib/values';
import { memberIdsOf } from '../editor/groups';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { StepState, WorkflowRunRecord, WorkflowStep } from './record';

export const ALL_GROUP = '__all__';
export const ALL_NAME = '全部工作流';
export const COST_NOTE = '独立分支并行执行；继续时保留成功、在途和待确认任务，只提交失败或空闲步骤。3D 等未报价步骤未计入预估。';
export const WAITING_PHASE = '等待上游';
export const SKIP_UNCONFIRMED = '上次结果待确认';
export const SKIP_IN_FLIGHT = '节点已有任务';

const STEP_KINDS = new Set(['helpwrite', 'generate', 'video', 'model3d']);
export const isWorkflowStepNode = (node: CanvasNode | undefined): boolean => node !== undefined && STEP_KINDS.has(node.type);

export const busyPhases = new Set(['preflight', 'quoting', 'uploading', 'submitting', 'downloading', 'analysis', 'analyzing', 'modeling', 'saving']);
const IN_FLIGHT_PHASES = new Set(['preflight', 'quoting', 'uploading', 'submitting', 'downloading']);

const str = (value: unknown): string => (typeof value === 'string' ? value : '');
const filled = (value: unknown): value is string => typeof value === 'string' && value.trim().length > 0;
export const statusOf = (node: CanvasNode | undefined): string => str(node?.data.status);
const phaseOf = (node: CanvasNode | undefined): string => str(node?.data.phase);

export const isBusy = (node: CanvasNode | undefined): boolean => {
  const status = statusOf(node);
  return status === 'queued' || status === 'running' || busyPhases.has(phaseOf(node));
};
export const isUnconfirmed = (node: CanvasNode | undefined): boolean => {
  const status = statusOf(node);
  return status === 'unknown' || status === 'pending_confirmation';
};

const isTaskId = (id: unknown): id is string => typeof id === 'string' && id.length > 0;

export function stepTaskIds(node: CanvasNode | undefined): string[] {
  if (!node) return [];
  if (node.type === 'generate' && Array.isArray(node.data.deliveryTaskIds)) {
    // Looked at on every observation of a step: most nodes hold one task, which needs no set to be unique.
    const ids = node.data.deliveryTaskIds.filter(isTaskId);
    return ids.length > 1 ? [...new Set(ids)] : ids;
  }
  if ((node.type === 'generate' || node.type === 'video') && filled(node.data.taskId)) return [node.data.taskId];
  return [];
}

/** Whether `stepTaskIds` would list any task, without listing them. */
function holdsStepTask(node: CanvasNode): boolean {
  if (node.type === 'generate' && Array.isArray(node.data.deliveryTaskIds)) return node.data.deliveryTaskIds.some(isTaskId);
  return (node.type === 'generate' || node.type === 'video') && filled(node.data.taskId);
}

export function hasTaskEvidence(node: CanvasNode | undefined): boolean {
  if (!node) return false;
  if (holdsStepTask(node)) return true;
  if (node.type === 'generate' && Array.isArray(node.data.deliveryKeys) && node.data.deliveryKeys.some(filled)) return true;
  return node.type === 'model3d' && (filled(node.data.jobId) || filled(node.data.requestId));
}

const assetPath = (node: CanvasNode) => (isObject(node.data.asset) ? str(node.data.asset.localPath) : '');

export function isResultReadable(node: CanvasNode | undefined, taskIds: ReadonlySet<string> | readonly string[]): boolean {
  if (!node || statusOf(node) !== 'succeeded') return false;
  const ids = [...taskIds];
  switch (node.type) {
    case 'helpwrite':
      return filled(node.data.prompt);
    case 'model3d':
      return filled(assetPath(node));
    case 'video':
      return filled(node.data.localPath) && ids.every((id) => id === node.data.taskId);
    case 'generate': {
      if (!filled(node.data.localPath) || (typeof node.data.submittingResults === 'number' && node.data.submittingResults > 0)) return false;
      const results = node.data.results;
      const delivered = Array.isArray(node.data.deliveredTaskIds) ? node.data.deliveredTaskIds : [];
      return ids.every((id) => {
        if (!Array.isArray(results)) return id === node.data.taskId;
        if (delivered.includes(id)) return true;
        return results.some((r) => isObject(r) && r.taskId === id && r.state === 'succeeded' && filled(r.localPath));
      });
    }
    default:
      return false;
  }
}

export function hasNewResult(before: CanvasNode | undefined, after: CanvasNode | undefined): boolean {
  if (!after || statusOf(after) !== 'succeeded') return false;
  const changed = (key: string) => str(after.data[key]) !== str(before?.data[key]);
  switch (after.type) {
    case 'helpwrite':
      return filled(after.data.prompt) && changed('attemptId');
    case 'model3d':
      return isObject(after.data.asset) && changed('requestId');
    case 'generate':
    case 'video':
      return filled(after.data.localPath) && filled(after.data.taskId) && changed('taskId');
    default:
      return false;
  }
}

// ---- input fingerprint -------------------------------------------------------

/** What a step's input fingerprint covers: the step, its inputs up to the next steps, and the edges between. */
export function stepInputs(
  stepId: string,
  byId: Pick<ReadonlyMap<string, CanvasNode>, 'get'>,
  incoming: ReadonlyMap<string, readonly CanvasEdge[]>,
): { nodes: [string, string | null][]; edges: unknown[][] } {
  const visited = new Set([stepId]);
  const ids = new Set([stepId]);
  const seenEdges: CanvasEdge[] = [];
  const queue = [stepId];
  while (queue.length > 0) {
    const target = queue.shift()!;
    for (const edge of incoming.get(target) ?? []) {
      seenEdges.push(edge);
      ids.add(edge.source);
      const source = byId.get(edge.source);
      if (source && !isWorkflowStepNode(source) && !visited.has(edge.source)) {
        visited.add(edge.source);
        queue.push(edge.source);
      }
    }
  }
  return {
    nodes: [...ids].sort().map((id) => [id, byId.get(id)?.type ?? null]),
    edges: seenEdges.map((e) => [e.source, e.target, e.sourceHandle ?? null, e.targetHandle ?? null, e.data ?? null]),
  };
}

/** The canonical text of a step's upstream inputs (not walking into other steps). */
export function stepInputFingerprint(
  stepId: string,
  nodes: readonly CanvasNode[] | Pick<ReadonlyMap<string, CanvasNode>, 'get'>,
  edges: readonly CanvasEdge[],
  into?: Map<string, CanvasEdge[]>,
): string {
  const byId = Array.isArray(nodes) ? new Map((nodes as readonly CanvasNode[]).map((n) => [n.id, n])) : (nodes as Pick<ReadonlyMap<string, CanvasNode>, 'get'>);
  const inputs = stepInputs(stepId, byId, into ?? incomingEdges(edges));
  // The canonical text of `{ nodes, edges }` with the edges in the order of their texts, written out
  // directly: a canonical text read back and written again is the same text.
  const edgeTexts = inputs.edges.map((e) => canonicalJson(e)).sort();
  return `{"edges":[${edgeTexts.join(',')}],"nodes":${canonicalJson(inputs.nodes)}}`;
}

export const fingerprintsMatch = sameJsonText;

export function incomingEdges(edges: readonly CanvasEdge[]): Map<string, CanvasEdge[]> {
  const into = new Map<string, CanvasEdge[]>();
  for (const edge of edges) {
    const list = into.get(edge.target);
    if (list) list.push(edge);
    else into.set(edge.target, [edge]);
  }
  return into;
}

// ---- planning ---------------------------------------------------------------

export interface WorkflowPlan {
  /** Step id to its upstream step ids, in node order. */
  dependencies: Map<string, string[]>;
  skipped: { id: string; reason: string }[];
  runnable: string[];
}

export function planWorkflowRun(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[], selectedIds?: readonly string[] | null): WorkflowPlan {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const selected = new Set(selectedIds ?? nodes.map((n) => n.id));
  const into = incomingEdges(edges);
  const dependencies = new Map<string, string[]>();
  const skipped: { id: string; reason: string }[] = [];
  const runnable: string[] = [];
  for (const node of nodes) {
    if (!selected.has(node.id) || !isWorkflowStepNode(node)) continue;
    const upstream: string[] = [];
    const looked = new Set<string>();
    const queue = [node.id];
    while (queue.length > 0) {
      const target = queue.shift()!;
      for (const edge of into.get(target) ?? []) {
        if (looked.has(edge.source)) continue;
        looked.add(edge.source);
        const source = byId.get(edge.source);
        if (!source || !selected.has(source.id) || source.id === node.id) continue;
        if (isWorkflowStepNode(source)) upstream.push(source.id);
        else queue.push(source.id);
      }
    }
    dependencies.set(node.id, upstream);
    const status = statusOf(node);
    if (isUnconfirmed(node)) skipped.push({ id: node.id, reason: SKIP_UNCONFIRMED });
    else if (status === 'queued' || status === 'running' || IN_FLIGHT_PHASES.has(phaseOf(node))) skipped.push({ id: node.id, reason: SKIP_IN_FLIGHT });
    else runnable.push(node.id);
  }
  return { dependencies, skipped, runnable };
}

/** The members of a group node, or null when the id names no group. */
export function groupMembers(nodes: readonly CanvasNode[], groupId: string): { name: string; ids: string[] } | null {
  const group = nodes.find((n) => n.id === groupId && n.type === 'group');
  return group ? { name: str(group.data.name), ids: memberIdsOf(group) } : null;
}

export interface FreshRunInput {
  plan: WorkflowPlan;
  nodes: readonly CanvasNode[];
  edges: readonly CanvasEdge[];
  groupId: string;
  name: string;
  now: number;
  runId: string;
}

export function freshRunRecord({ plan, nodes, edges, groupId, name, now, runId }: FreshRunInput): WorkflowRunRecord {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const into = incomingEdges(edges);
  const ids = [...plan.dependencies.keys()];
  return {
    version: 1,
    runId,
    dependencies: ids.map((id) => [id, [...plan.dependencies.get(id)!]]),
    inputs: Object.fromEntries(ids.map((id) => [id, stepInputFingerprint(id, byId, edges, into)])),
    run: {
      groupId,
      name,
      startedAt: now,
      stopped: false,
      costNote: COST_NOTE,
      steps: ids.map((id) => ({ id, state: 'waiting', phase: WAITING_PHASE })),
    },
  };
}

// ---- continuation -------------------------------------------------------------

const KEPT: ReadonlySet<StepState> = new Set(['running', 'succeeded', 'unknown', 'stopped']);
export const KEPT_UNCONFIRMED = '原任务待确认，未重复提交';
export const KEPT_SUCCEEDED = '保留已完成结果';

export interface MergedContinuation {
  record: WorkflowRunRecord;
  /** Reset "waiting" steps whose node is idle: they will be submitted. */
  toSubmit: string[];
}

export function mergeContinuation(current: WorkflowRunRecord, fresh: WorkflowRunRecord, nodes: readonly CanvasNode[]): MergedContinuation | null {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const steps = new Map(current.run.steps.map((s) => [s.id, s]));
  const order = current.run.steps.map((s) => s.id);
  const dependencies = new Map(current.dependencies);
  const inputs = { ...current.inputs };
  const freshDeps = new Map(fresh.dependencies);
  const toSubmit: string[] = [];
  let reset = 0;
  for (const { id } of fresh.run.steps) {
    const held = steps.get(id);
    if (held && KEPT.has(held.state)) continue;
    const node = byId.get(id);
    if (!node) continue;
    const status = statusOf(node);
    let step: WorkflowStep;
    if (isUnconfirmed(node)) step = { id, state: 'unknown', phase: KEPT_UNCONFIRMED };
    else if (status === 'succeeded') step = { id, state: 'succeeded', phase: KEPT_SUCCEEDED };
    else {
      step = { id, state: 'waiting', phase: WAITING_PHASE };
      if (status !== 'queued' && status !== 'running' && !busyPhases.has(phaseOf(node))) toSubmit.push(id);
    }
    if (!held) order.push(id);
    steps.set(id, step);
    dependencies.set(id, [...(freshDeps.get(id) ?? [])]);
    inputs[id] = fresh.inputs[id] ?? '';
    reset += 1;
  }
  if (reset === 0) return null;
  const { finishedAt: _finished, ...run } = current.run;
  const known = new Set(order);
  return {
    record: {
      version: 1,
      runId: current.runId,
      // An upstream step outside the run cannot be kept in the record; the scheduler would block on it anyway.
      dependencies: order.map((id) => [id, (dependencies.get(id) ?? []).filter((u) => known.has(u))]),
      inputs: Object.fromEntries(order.map((id) => [id, inputs[id] ?? ''])),
      run: { ...run, stopped: false, steps: order.map((id) => steps.get(id)!) },
    },
    toSubmit,
  };
}

// ---- labels ---------------------------------------------------------------------

const PHASE_LABELS: Record<string, string> = {
  preflight: '检查输入',
  quoting: '核算价格',
  uploading: '上传参考',
  submitting: '提交中',
  downloading: '下载中',
  analysis: '分析结构',
  analyzing: '分析结构',
  modeling: '构建白模',
  saving: '保存结果',
};

export function stepPhaseLabel(node: CanvasNode | undefined, fallback: string): string {
  if (!node) return fallback;
  const byPhase = PHASE_LABELS[phaseOf(node)];
  if (byPhase) return byPhase;
  switch (statusOf(node)) {
    case 'queued':
      return '排队中';
    case 'running':
      return node.type === 'helpwrite' ? '写词中' : node.type === 'model3d' ? '构建白模' : '生成中';
    case 'unknown':
    case 'pending_confirmation':
      return '结果待确认';
    default:
      return fallback;
  }
}

export type { JsonObject };
