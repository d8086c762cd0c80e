// Copies of nodes for pasting, in-place pasting and Alt-drag duplicates: run
// state is reset so that a copy never claims another node's task, groups
// carry their members, and inputs from outside the copy are kept where a node
// needs them.

import { deepCopy, type JsonObject } from '../../lib/values';
import { createCanvasEdge, createCanvasNode, newCanvasId, type CanvasEdge, type CanvasNode, type IdSource, type XY } from '../nodes';
import { addNodeToGroup, memberIdsOf } from './groups';

export const PASTE_STEP = 24;
export const PASTE_CASCADE_LIMIT = 4;

const LEDGER_KEYS = [
  'results', 'resultBatch', 'selectedResultId', 'removedResultIds', 'resultsExpanded', 'autoSelectResult',
  'submissionKeys', 'submissionKey', 'pendingSubmissions', 'submittingResults', 'batchSessionId', 'batchSourceNodeId',
  'deliveryTaskIds', 'deliveredTaskIds', 'deliveryKeys',
];

function resetRunData(type: string, data: JsonObject, idMap: Map<string, string>, ids?: IdSource): JsonObject {
  const d = deepCopy(data);
  delete d.locked;
  delete d.effectiveLocked;
  const hasItems = (v: unknown) => Array.isArray(v) && v.length > 0;
  switch (type) {
    case 'skill':
      return { ...d, runId: '' };
    case 'folder':
    case 'delivery': {
      const ready = type === 'folder' && (hasItems(d.materials) || hasItems(d.outputMaterials));
      return { ...d, runId: '', directory: '', errorText: '', inputErrorText: '', version: 1, items: [], status: ready ? 'ready' : 'idle' };
    }
    case 'group':
      return { ...d, memberIds: memberIdsOf({ data: d } as CanvasNode).filter((id) => idMap.has(id)).map((id) => idMap.get(id)!) };
    case 'helpwrite':
      return createCanvasNode('helpwrite', { x: 0, y: 0 }, {}, ids).data;
    case 'generate': {
      for (const key of LEDGER_KEYS) delete d[key];
      return { ...d, attemptId: newCanvasId(ids), taskId: null, status: 'idle', errorText: '', url: '', localPath: '', asset: null };
    }
    case 'video':
      return { ...d, attemptId: newCanvasId(ids), taskId: null, status: 'idle', phase: 'idle', errorText: '', url: '', localPath: '' };
    case 'model3d':
      return { ...d, jobId: null, requestId: '', errorText: '', status: d.asset ? 'succeeded' : 'idle' };
    default:
      return d;
  }
}

const KEEPS_OUTSIDE_INPUTS = new Set(['standard', 'helpwrite', 'generate', 'model3d']);

export interface CopyResult {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  idMap: Map<string, string>;
}

export function copyCanvasNodes(nodes: CanvasNode[], edges: CanvasEdge[], ids: Iterable<string>, offset: XY, idSource?: IdSource): CopyResult {
  const wanted = new Set(ids);
  for (const n of nodes) if (wanted.has(n.id) && n.type === 'group') for (const id of memberIdsOf(n)) wanted.add(id);
  const chosen = nodes.filter((n) => wanted.has(n.id));
  const idMap = new Map(chosen.map((n) => [n.id, newCanvasId(idSource)]));
  const copies = chosen.map((n): CanvasNode => {
    const copy: CanvasNode = {
      id: idMap.get(n.id)!,
      type: n.type,
      position: { x: n.position.x + offset.x, y: n.position.y + offset.y },
      data: resetRunData(n.type, n.data, idMap, idSource),
      selected: true,
    };
    if (n.width !== undefined) copy.width = n.width;
    if (n.height !== undefined) copy.height = n.height;
    return copy;
  });
  const kinds = new Map(nodes.map((n) => [n.id, n.type]));
  const copiedEdges: CanvasEdge[] = [];
  for (const e of edges) {
    const target = idMap.get(e.target);
    if (!target) continue;
    const source = idMap.get(e.source);
    if (!source && !KEEPS_OUTSIDE_INPUTS.has(kinds.get(e.target) ?? '')) continue;
    const role = e.data?.frameRole as 'first' | 'last' | 'reference' | undefined;
    const edge = createCanvasEdge(
      { source: source ?? e.source, target, sourceKind: kinds.get(e.source), targetKind: kinds.get(e.target) },
      idSource,
      role ? { frameRole: role } : {},
    );
    if (e.type) edge.type = e.type;
    copiedEdges.push(edge);
  }
  return { nodes: copies, edges: copiedEdges, idMap };
}

/** Existing groups, new groups, existing others, then each new node inside the group it belongs in. */
export function insertPastedNodes(current: CanvasNode[], sources: CanvasNode[], copies: CanvasNode[], idMap: Map<string, string>): CanvasNode[] {
  const copiedIds = new Set(idMap.keys());
  const bySource = new Map<string, CanvasNode>();
  for (const s of sources) {
    const copyId = idMap.get(s.id);
    if (copyId) bySource.set(copyId, s);
  }
  let out = [...current.filter((n) => n.type === 'group'), ...copies.filter((n) => n.type === 'group'), ...current.filter((n) => n.type !== 'group')];
  for (const copy of copies) {
    if (copy.type === 'group') continue;
    const source = bySource.get(copy.id);
    const home = source ? current.find((g) => g.type === 'group' && memberIdsOf(g).includes(source.id)) : undefined;
    if (home && copiedIds.has(home.id)) out = [...out, copy];
    else if (home) out = addNodeToGroup(out, copy, home.id);
    else out = addNodeToGroup(out, copy);
  }
  return out;
}

/** Moves the copied non-group nodes' top-left corner to the anchor, cascading 24 per paste up to 4. */
export function pasteOffset(sources: CanvasNode[], ids: Iterable<string>, anchor: XY, pasteCount: number): XY {
  const wanted = new Set(ids);
  const placed = sources.filter((n) => wanted.has(n.id) && n.type !== 'group');
  if (placed.length === 0) return { x: 0, y: 0 };
  const cascade = Math.min(Math.max(0, pasteCount), PASTE_CASCADE_LIMIT) * PASTE_STEP;
  return {
    x: anchor.x - Math.min(...placed.map((n) => n.position.x)) + cascade,
    y: anchor.y - Math.min(...placed.map((n) => n.position.y)) + cascade,
  };
}
