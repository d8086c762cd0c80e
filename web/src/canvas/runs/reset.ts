// Forgetting the run state of a canvas: every node keeps its finished
// results and gets a new attempt, so answers still arriving for the old
// attempt are ignored. Submitted tasks are not cancelled; their results
// still reach the history.

import { text, type JsonObject } from '../../lib/values';
import { readResults } from '../ledger';
import type { CanvasNode } from '../nodes';

const succeededClean = (d: JsonObject) => d.status === 'succeeded' && !text(d.errorText);
const hasItems = (v: unknown) => Array.isArray(v) && v.length > 0;
const savedOnly = (v: unknown) => (Array.isArray(v) ? v.filter((i) => (i as { status?: unknown } | null)?.status === 'saved') : v);

function without(data: JsonObject, ...keys: string[]): JsonObject {
  const out = { ...data };
  for (const k of keys) delete out[k];
  return out;
}

function resetGenerate(d: JsonObject, newId: () => string): JsonObject {
  const all = readResults(d);
  const kept = all.filter((r) => r.state === 'succeeded');
  const selected = kept.find((r) => r.id === d.selectedResultId) ?? kept.at(-1);
  const unchanged =
    !text(d.errorText) &&
    !(typeof d.submittingResults === 'number' && d.submittingResults > 0) &&
    (d.status === 'idle' || d.status === 'succeeded') &&
    all.every((r) => r.state === 'succeeded');
  const next: JsonObject = {
    ...d,
    results: kept,
    attemptId: newId(),
    rerunBoundary: true,
    deliveryTaskIds: [],
    deliveryKeys: [],
    deliveredTaskIds: [],
    submittingResults: 0,
    autoSelectNext: false,
    errorText: '',
    status: unchanged ? d.status : 'idle',
  };
  delete next.taskId;
  if (selected) {
    next.selectedResultId = selected.id;
    next.url = selected.url;
    next.localPath = selected.localPath;
  } else delete next.selectedResultId;
  return next;
}

function resetData(node: CanvasNode, newId: () => string): JsonObject {
  const d = node.data;
  switch (node.type) {
    case 'generate':
      return resetGenerate(d, newId);
    case 'video': {
      const next: JsonObject = { ...d, attemptId: newId(), rerunBoundary: true, status: succeededClean(d) ? 'succeeded' : 'idle', phase: 'idle', errorText: '' };
      delete next.taskId;
      return next;
    }
    case 'helpwrite':
      return { ...without(d, 'startedAt', 'finishedAt', 'staleResult'), attemptId: newId(), status: succeededClean(d) ? 'succeeded' : 'idle', errorText: '' };
    case 'model3d': {
      const next: JsonObject = { ...d, requestId: newId(), status: succeededClean(d) ? 'succeeded' : 'idle', phase: 'idle', errorText: '' };
      delete next.jobId;
      return next;
    }
    case 'skill':
      return { ...d, runId: '' };
    case 'folder': {
      const status = d.status === 'saved' ? 'saved' : hasItems(d.materials) || hasItems(d.outputMaterials) ? 'ready' : 'idle';
      return { ...d, runId: '', status, errorText: '', items: savedOnly(d.items) };
    }
    case 'delivery':
      return { ...d, runId: '', status: d.status === 'saved' ? 'saved' : 'idle', errorText: '', items: savedOnly(d.items) };
    case 'materials':
      return { ...d, status: hasItems(d.items) ? 'ready' : 'idle', errorText: '' };
    case 'image':
      return 'mediaError' in d ? without(d, 'mediaError') : d;
    default:
      return d;
  }
}

/** Each node reset by its kind (see the table of node kinds above); other kinds unchanged. */
export function resetCanvasNodes(nodes: readonly CanvasNode[], newId: () => string = () => crypto.randomUUID()): CanvasNode[] {
  return nodes.map((node) => {
    const data = resetData(node, newId);
    if (data === node.data) return node;
    if (node.type === 'folder' || node.type === 'delivery') {
      if (node.data.items === undefined) delete data.items;
    }
    return { ...node, data };
  });
}
