// The result ledger of a `generate` node: at most 12 results in batches,
// removed results remembered so that a late task result never brings one
// back. Every task outcome reaches a node only through these functions.
//
//   data = startResultBatch(data);                              // before a run
//   data = upsertResult(data, { id, taskId, batch, state: 'pending', ... });
//   nodes = applyTaskResult(nodes, edges, { generateNodeId, taskId, status: 'succeeded', result: { url, localPath } }, nowIso);
//   data = removeResult(data, resultId);                        // when canRemoveResult(data, resultId)

import { isObject, type JsonObject } from '../lib/values';
import type { CanvasEdge, CanvasNode } from './nodes';

export type ResultState = 'pending' | 'running' | 'succeeded' | 'failed' | 'unknown';
const STATES = new Set<string>(['pending', 'running', 'succeeded', 'failed', 'unknown']);

export interface LedgerResult {
  id: string;
  taskId: string;
  batch: number;
  state: ResultState;
  url: string;
  localPath: string;
  createdAt: string;
  errorText?: string;
  submissionIndex?: number;
}

export const MAX_RESULTS = 12;
export const MAX_REMOVED_IDS = 24;

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const batchOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const removedKey = (id: string, batch: number) => JSON.stringify([id, batch]);

export function readResults(data: JsonObject): LedgerResult[] {
  if (Array.isArray(data.results)) {
    return data.results.filter(isObject).map((r) => ({ ...(r as unknown as LedgerResult), batch: batchOf(r.batch) }));
  }
  if (str(data.url) || str(data.localPath)) {
    const id = str(data.taskId) || 'legacy-result';
    return [{ id, taskId: id, batch: 0, state: 'succeeded', url: str(data.url), localPath: str(data.localPath), createdAt: '' }];
  }
  return [];
}

/** Entries that are not the JSON of [id, batch] are taken as bare ids of the current batch; the 24 newest stay. */
export function normalizeRemovedIds(data: JsonObject): JsonObject {
  if (!Array.isArray(data.removedResultIds)) return data;
  const current = batchOf(data.resultBatch);
  const out: string[] = [];
  for (const entry of data.removedResultIds) {
    if (typeof entry !== 'string') continue;
    let key = entry;
    try {
      const parsed: unknown = JSON.parse(entry);
      if (!(Array.isArray(parsed) && parsed.length === 2 && typeof parsed[0] === 'string' && typeof parsed[1] === 'number')) {
        key = removedKey(entry, current);
      }
    } catch {
      key = removedKey(entry, current);
    }
    const at = out.indexOf(key);
    if (at >= 0) out.splice(at, 1);
    out.push(key);
  }
  const kept = out.slice(-MAX_REMOVED_IDS);
  const next: JsonObject = { ...data, removedResultIds: kept };
  if (kept.length > 0) next.resultsLedgerVersion = 1;
  return next;
}

const removedSet = (data: JsonObject) => new Set(Array.isArray(data.removedResultIds) ? (data.removedResultIds as string[]) : []);

const maxBatch = (results: LedgerResult[]) => results.reduce((m, r) => Math.max(m, r.batch), 0);

export function currentBatch(data: JsonObject, results = readResults(data)): number {
  return typeof data.resultBatch === 'number' && Number.isFinite(data.resultBatch) ? data.resultBatch : maxBatch(results);
}

export function trimResults(data: JsonObject): JsonObject {
  const results = readResults(data);
  if (results.length <= MAX_RESULTS) return data;
  const selected = data.selectedResultId;
  const list = [...results];
  for (const state of ['failed', 'succeeded'] as const) {
    while (list.length > MAX_RESULTS) {
      const at = list.findIndex((r) => r.state === state && r.id !== selected);
      if (at < 0) break;
      list.splice(at, 1);
    }
  }
  return { ...data, results: list };
}

export function deriveGenerateStatus(data: JsonObject): JsonObject {
  if (typeof data.submittingResults === 'number' && data.submittingResults > 0) return { ...data, status: 'queued', errorText: '' };
  const results = readResults(data);
  const batch = currentBatch(data, results);
  const inBatch = results.filter((r) => r.batch === batch);
  if (inBatch.length === 0) return data;
  const has = (state: ResultState) => inBatch.some((r) => r.state === state);
  const status = has('running')
    ? 'running'
    : has('pending')
      ? 'queued'
      : has('unknown')
        ? 'pending_confirmation'
        : has('succeeded')
          ? 'succeeded'
          : 'failed';
  const errorText = status === 'failed' ? inBatch.find((r) => r.errorText)?.errorText || '生成失败' : '';
  return { ...data, status, errorText };
}

export function selectResult(data: JsonObject, resultId: string, keepAutoSelect = false): JsonObject {
  const result = readResults(data).find((r) => r.id === resultId);
  if (!result || result.state !== 'succeeded') return data;
  const next: JsonObject = { ...data, selectedResultId: result.id, url: result.url, localPath: result.localPath };
  if (!keepAutoSelect) next.autoSelectNext = false;
  return next;
}

export function startResultBatch(data: JsonObject): JsonObject {
  const all = readResults(data);
  const results = all.filter((r) => r.state !== 'failed');
  let selectedResultId = data.selectedResultId;
  if (!results.some((r) => r.id === selectedResultId)) {
    selectedResultId = results.find((r) => r.url === str(data.url) && r.localPath === str(data.localPath))?.id;
  }
  const resultBatch = 1 + Math.max(batchOf(data.resultBatch), maxBatch(all), 0);
  const next: JsonObject = {
    ...data,
    results,
    resultBatch,
    autoSelectNext: true,
    status: 'queued',
    errorText: '',
    deliveryTaskIds: [],
    deliveredTaskIds: [],
  };
  if (selectedResultId === undefined) delete next.selectedResultId;
  else next.selectedResultId = selectedResultId;
  return next;
}

export function upsertResult(input: JsonObject, entry: LedgerResult, force = false): JsonObject {
  const data = normalizeRemovedIds(input);
  const results = readResults(data);
  const batch = currentBatch(data, results);
  const sameKey = results.find((r) => r.id === entry.id && r.batch === entry.batch);
  if (data.resultsLedgerVersion === 1 && !sameKey && !force) return input;
  if (removedSet(data).has(removedKey(entry.id, entry.batch))) return input;
  const existing = results.find((r) => r.id === entry.id);
  const delivery = Array.isArray(data.deliveryTaskIds) ? (data.deliveryTaskIds as unknown[]) : null;
  if (entry.batch < batch && !existing && delivery && !delivery.includes(entry.taskId)) return input;
  let list: LedgerResult[];
  if (existing) {
    if (entry.batch < existing.batch) return input;
    if (existing.state === 'succeeded' && entry.state !== 'succeeded') return input;
    if (existing.state === 'succeeded' && entry.state === 'succeeded' && existing.url === entry.url && existing.localPath === entry.localPath) {
      return input;
    }
    list = results.map((r) => (r === existing ? { ...r, ...entry, batch: r.batch, createdAt: r.createdAt } : r));
  } else {
    list = [...results, { ...entry }];
  }
  let next: JsonObject = { ...data, results: list };
  const stored = list.find((r) => r.id === entry.id)!;
  if (stored.state === 'succeeded' && stored.batch === batch && data.autoSelectNext === true) {
    next = { ...selectResult(next, stored.id), autoSelectNext: false };
  } else if (stored.state === 'succeeded' && data.selectedResultId === stored.id) {
    next = selectResult(next, stored.id, true);
  }
  return trimResults(deriveGenerateStatus(next));
}

export function canRemoveResult(data: JsonObject, resultId: string): boolean {
  const results = readResults(data);
  const target = results.find((r) => r.id === resultId);
  return results.length > 1 && target !== undefined && target.state !== 'pending' && target.state !== 'running';
}

/** Display order: batches newest first, in ledger order within a batch. */
export function displayOrder(results: LedgerResult[]): LedgerResult[] {
  return results
    .map((r, i) => ({ r, i }))
    .sort((a, b) => b.r.batch - a.r.batch || a.i - b.i)
    .map(({ r }) => r);
}

export function removeResult(input: JsonObject, resultId: string): JsonObject {
  if (!canRemoveResult(input, resultId)) return input;
  const results = readResults(input);
  const target = results.find((r) => r.id === resultId)!;
  const rest = results.filter((r) => r !== target);
  const removed = Array.isArray(input.removedResultIds) ? [...(input.removedResultIds as string[])] : [];
  removed.push(removedKey(target.id, target.batch));
  let next: JsonObject = normalizeRemovedIds({ ...input, results: rest, removedResultIds: removed, resultsLedgerVersion: 1 });
  if (rest.some((r) => r.taskId === target.taskId)) next.resultsRequireIdentity = true;
  if (input.selectedResultId === target.id) {
    const order = displayOrder(results);
    const at = order.indexOf(target);
    const after = order.slice(at + 1).find((r) => r.state === 'succeeded');
    const before = order.slice(0, at).reverse().find((r) => r.state === 'succeeded');
    const pick = after ?? before;
    if (pick) next = selectResult(next, pick.id, true);
    else {
      next = { ...next, url: '', localPath: '', autoSelectNext: false };
      delete next.selectedResultId;
    }
  }
  return deriveGenerateStatus(next);
}

/** On save and load: valid entries only, the node's own picture mirrored as a result, one selection. */
export function normalizeResults(input: JsonObject): JsonObject {
  const data = normalizeRemovedIds(input);
  const seen = new Set<string>();
  const results: LedgerResult[] = [];
  for (const r of Array.isArray(data.results) ? data.results : readResults(data)) {
    if (!isObject(r) || typeof r.id !== 'string' || !r.id || seen.has(r.id) || !STATES.has(str(r.state))) continue;
    seen.add(r.id);
    const entry: LedgerResult = {
      ...(r as unknown as LedgerResult),
      taskId: typeof r.taskId === 'string' ? r.taskId : r.id,
      batch: batchOf(r.batch),
      url: str(r.url),
      localPath: str(r.localPath),
      createdAt: str(r.createdAt),
    };
    results.push(entry);
  }
  const url = str(data.url);
  const localPath = str(data.localPath);
  let selected = results.find((r) => r.id === data.selectedResultId && r.state === 'succeeded');
  if ((url || localPath) && !(selected && selected.url === url && selected.localPath === localPath)) {
    selected = results.find((r) => r.state === 'succeeded' && r.url === url && r.localPath === localPath);
    if (!selected) {
      const taskId = str(data.taskId);
      const id = taskId && !seen.has(taskId) ? taskId : `legacy-mirror-${results.length}`;
      selected = { id, taskId: id, batch: 0, state: 'succeeded', url, localPath, createdAt: '' };
      results.unshift(selected);
    }
  }
  if (!selected) selected = [...results].reverse().find((r) => r.state === 'succeeded');
  const next: JsonObject = { ...data, results };
  if (selected) {
    next.selectedResultId = selected.id;
    next.url = selected.url;
    next.localPath = selected.localPath;
  } else {
    delete next.selectedResultId;
  }
  return trimResults(next);
}

/** After each poll: unsettled results follow their task's state. Unchanged lists stay the same list. */
export function applyTaskStates(nodes: CanvasNode[], states: ReadonlyMap<string, string>): CanvasNode[] {
  let changed = false;
  const out = nodes.map((node) => {
    if (node.type !== 'generate' || !Array.isArray(node.data.results)) return node;
    let touched = false;
    const results = readResults(node.data).map((r) => {
      if (r.state === 'succeeded' || r.state === 'failed') return r;
      const task = states.get(r.taskId);
      const state: ResultState | null = task === 'running' ? 'running' : task === 'pending_confirmation' ? 'unknown' : null;
      if (!state || state === r.state) return r;
      touched = true;
      return { ...r, state };
    });
    if (!touched) return node;
    changed = true;
    return { ...node, data: deriveGenerateStatus({ ...node.data, results }) };
  });
  return changed ? out : nodes;
}

export interface TaskResultUpdate {
  generateNodeId: string;
  taskId: string;
  status: string;
  errorText?: string;
  result?: { url?: string; localPath?: string };
  resultId?: string;
}

function stateOf(status: string): ResultState {
  if (status === 'pending_confirmation') return 'unknown';
  if (status === 'queued') return 'pending';
  return STATES.has(status) ? (status as ResultState) : 'failed';
}

/** Delivers one task outcome into its node's ledger; anything it cannot place safely changes nothing. */
export function applyTaskResult(nodes: CanvasNode[], _edges: CanvasEdge[], update: TaskResultUpdate, now: string): CanvasNode[] {
  const owner = nodes.find((n) => n.type === 'generate' && n.id !== update.generateNodeId && n.data.taskId === update.taskId);
  const targetId = owner ? owner.id : update.generateNodeId;
  const target = nodes.find((n) => n.id === targetId);
  if (!target || target.type !== 'generate') return nodes;
  const data = normalizeRemovedIds(target.data);
  const results = readResults(data);
  const candidates = results.filter((r) => r.taskId === update.taskId);
  const requireIdentity = data.resultsRequireIdentity === true;
  let match: LedgerResult | undefined;
  if (update.resultId !== undefined) {
    match = candidates.find((r) => r.id === update.resultId);
    if (!match) return nodes;
  } else if (candidates.length > 1) {
    return nodes;
  } else if (candidates.length === 1) {
    if (requireIdentity && candidates[0]!.id !== update.taskId) return nodes;
    match = candidates[0];
  }
  const delivery = Array.isArray(data.deliveryTaskIds) ? (data.deliveryTaskIds as unknown[]) : null;
  if (!match) {
    if (data.resultsLedgerVersion === 1) return nodes;
    if (delivery && !delivery.includes(update.taskId)) return nodes;
    if (!delivery && typeof data.taskId === 'string' && data.taskId && data.taskId !== update.taskId) return nodes;
    if (!data.taskId && (str(data.url) || str(data.localPath)) && !(delivery && delivery.includes(update.taskId))) return nodes;
  }
  const batch = match ? match.batch : typeof data.resultBatch === 'number' ? data.resultBatch : maxBatch(results);
  if (removedSet(data).has(removedKey(match ? match.id : update.taskId, batch))) return nodes;
  if (update.status !== 'succeeded' && data.taskId === update.taskId && data.status === 'succeeded') return nodes;
  const entry: LedgerResult = {
    id: match ? match.id : update.taskId,
    taskId: update.taskId,
    batch: match ? match.batch : typeof data.resultBatch === 'number' ? data.resultBatch : 0,
    state: stateOf(update.status),
    url: update.result?.url ?? match?.url ?? '',
    localPath: update.result?.localPath ?? match?.localPath ?? '',
    createdAt: match?.createdAt ?? now,
  };
  if (update.errorText) entry.errorText = update.errorText;
  const base: JsonObject = data.selectedResultId === undefined && data.autoSelectNext === undefined ? { ...data, autoSelectNext: true } : data;
  let next = upsertResult(base, entry, false);
  if (next === base) return nodes;
  if (!next.taskId) next = { ...next, taskId: update.taskId };
  if (update.status === 'succeeded') {
    const delivered = Array.isArray(next.deliveredTaskIds) ? (next.deliveredTaskIds as string[]) : [];
    if (!delivered.includes(update.taskId)) next = { ...next, deliveredTaskIds: [...delivered, update.taskId] };
  }
  return nodes.map((n) => (n.id === target.id ? { ...n, data: next } : n));
}
