// The connection, copy and group-frame rules an assistant edit needs, over
// plain node and edge lists. The canvas editor keeps its own interactive
// versions; these follow the same rules for one batch of changes.

import { createCanvasEdge, createCanvasNode, edgeKindFor, newCanvasId, type CanvasEdge, type CanvasNode, type IdSource, browserIds } from '../canvas/nodes';
import { offersOmni } from '../canvas/video';
import type { CatalogModel } from '../components/catalog';
import { deepCopy } from '../lib/values';

export interface ConnectionVerdict {
  valid: boolean;
  stage: string;
  reason: string;
}

const ok: ConnectionVerdict = { valid: true, stage: '', reason: '连接条件满足。' };
const refuse = (stage: string, reason: string): ConnectionVerdict => ({ valid: false, stage, reason });

export const carriesVideo = (node: CanvasNode) => node.type === 'video' || (node.type === 'image' && node.data.mediaKind === 'video');

function reaches(edges: CanvasEdge[], from: string, to: string): boolean {
  const seen = new Set<string>();
  const stack = [from];
  while (stack.length) {
    const id = stack.pop()!;
    if (id === to) return true;
    if (seen.has(id)) continue;
    seen.add(id);
    for (const e of edges) if (e.source === id) stack.push(e.target);
  }
  return false;
}

export function checkConnection(nodes: CanvasNode[], edges: CanvasEdge[], connection: { source: string; target: string }, models: CatalogModel[]): ConnectionVerdict {
  const source = nodes.find((n) => n.id === connection.source);
  const target = nodes.find((n) => n.id === connection.target);
  if (!source || !target) return refuse('missing-node', '连接源节点或目标节点不存在。');
  if (source.id === target.id) return refuse('self', '不能连接节点自身。');
  if (carriesVideo(source) && !['video', 'folder', 'delivery'].includes(target.type)) {
    return refuse('kind', target.type === 'skill' ? '该技能暂不支持视频输入' : '该节点暂不支持视频输入');
  }
  const kind = edgeKindFor(source.type, target.type);
  if (!kind) return refuse('kind', '当前节点类型不支持此连接。');
  if (edges.some((e) => e.source === source.id && e.target === target.id)) return refuse('duplicate', '相同源节点和目标节点已经存在连线。');
  const n = edges.filter((e) => e.target === target.id && (e.data?.kind ?? '') === kind).length;
  if (target.type === 'video') {
    if (kind === 'prompt') return n === 0 ? ok : refuse('limit', '目标节点已经有提示词来源。');
    if (source.type === 'video') return refuse('kind', '视频结果暂不能作为参考视频。');
    return n < 40 ? { ...ok, reason: '连接条件满足，请在视频节点检查素材要求。' } : refuse('limit', '已达到视频素材数量上限。');
  }
  if (kind === 'skill_input' || kind === 'artifact') {
    if (reaches(edges, target.id, source.id)) return refuse('kind', '文件夹与技能不能形成循环，请连接到下一个技能。');
    return n < 64 ? ok : refuse('limit', '最多接入 64 个节点。');
  }
  if (target.type === 'model3d') return n < 6 ? ok : refuse('limit', '3D 白模最多接入 6 张真实参考图。');
  if (kind === 'image_input') return n < 9 ? ok : refuse('limit', '规范节点最多接入 9 张源图。');
  if (kind === 'prompt' || kind === 'standard_context') return n === 0 ? ok : refuse('limit', '目标节点已经有提示词来源。');
  if (kind === 'reference' && target.type === 'generate') {
    const model = models.find((m) => m.id === target.data.model);
    if (!model || model.capabilities?.supportsImageReferences !== true) return refuse('image-model', '目标图片生成模型不支持图片参考，或当前模型不可用。');
    const cap = Math.min(100, model.capabilities.maxImageReferences ?? 100);
    return n < cap ? ok : refuse('limit', '目标节点已达到图片参考数量上限。');
  }
  return ok;
}

/** The edge the connection rule builds, with a frame role for pictures into a video node. */
export function connectNodes(edges: CanvasEdge[], source: CanvasNode, target: CanvasNode, models: CatalogModel[], ids: IdSource = browserIds): CanvasEdge {
  let frameRole: 'first' | 'last' | 'reference' | undefined;
  if ((source.type === 'image' || source.type === 'generate') && target.type === 'video') {
    const refs = edges.filter((e) => e.target === target.id && e.data?.kind === 'reference');
    if (offersOmni(models.find((m) => m.id === target.data.model))) frameRole = 'reference';
    else if (!refs.some((e) => e.data?.frameRole === 'first')) frameRole = 'first';
    else if (!refs.some((e) => e.data?.frameRole === 'last')) frameRole = 'last';
    else frameRole = 'reference';
  }
  return createCanvasEdge({ source: source.id, target: target.id, sourceKind: source.type, targetKind: target.type }, ids, frameRole ? { frameRole } : {});
}

/** A copy of one node with a new id and its run data reset. */
export function copyNodeAlone(node: CanvasNode, position: { x: number; y: number }, ids: IdSource = browserIds): CanvasNode {
  const data = deepCopy(node.data);
  delete data.locked;
  const copy: CanvasNode = { id: newCanvasId(ids), type: node.type, position: { ...position }, data, selected: true };
  if (node.width !== undefined) copy.width = node.width;
  if (node.height !== undefined) copy.height = node.height;
  const d = copy.data;
  switch (node.type) {
    case 'skill':
      d.runId = '';
      break;
    case 'folder':
    case 'delivery': {
      Object.assign(d, { runId: '', directory: '', errorText: '', inputErrorText: '', version: 1, items: [] });
      const has = (k: string) => Array.isArray(d[k]) && (d[k] as unknown[]).length > 0;
      d.status = node.type === 'folder' && (has('materials') || has('outputMaterials')) ? 'ready' : 'idle';
      break;
    }
    case 'helpwrite':
      copy.data = createCanvasNode('helpwrite', position, {}, ids).data;
      break;
    case 'generate':
      for (const k of ['results', 'removedResultIds', 'selectedResultId', 'resultsExpanded', 'submittingResults', 'batchSessionId', 'batchSourceNodeId', 'idempotencyKey', 'pendingSubmission']) delete d[k];
      Object.assign(d, { attemptId: newCanvasId(ids), taskId: null, status: 'idle', errorText: '', url: '', localPath: '', asset: null });
      break;
    case 'video':
      Object.assign(d, { attemptId: newCanvasId(ids), taskId: null, status: 'idle', phase: 'idle', errorText: '', url: '', localPath: '' });
      break;
    case 'model3d':
      Object.assign(d, { jobId: null, requestId: '', errorText: '', status: d.asset ? 'succeeded' : 'idle' });
      break;
  }
  return copy;
}

/** A group's frame around its members. */
export function groupFrame(members: CanvasNode[]): { position: { x: number; y: number }; width: number; height: number } | null {
  if (!members.length) return null;
  const w = (n: CanvasNode) => n.width ?? 240;
  const h = (n: CanvasNode) => (n.height ?? 180) + (n.type === 'generate' && Array.isArray(n.data.results) && n.data.results.length >= 2 && n.height === undefined ? 48 : 0);
  const left = Math.min(...members.map((m) => m.position.x));
  const top = Math.min(...members.map((m) => m.position.y));
  const right = Math.max(...members.map((m) => m.position.x + w(m)));
  const bottom = Math.max(...members.map((m) => m.position.y + h(m)));
  return { position: { x: left - 28, y: top - 60 }, width: right - left + 56, height: bottom - top + 88 };
}
