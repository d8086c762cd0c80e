// Which nodes may be connected and how the edge is built, edges removed with
// the video frame roles kept sound, the relations drawn on edges.
//
//   const check = checkConnection(nodes, edges, { source, target }, models);
//   if (!check.valid) notify(connectionFeedback(check));
//   const edge = connectNodes(nodes, edges, { source, target }, models);

import type { CatalogModel } from '../../components/catalog';
import { maxImageReferences } from '../../pages/create/request';
import { createCanvasEdge, createCanvasNode, edgeKindFor, type CanvasEdge, type CanvasNode, type IdSource, type NodeDefaults, type XY } from '../nodes';
import { offersOmni } from '../video';

export interface ConnectionAsk {
  source: string | null;
  target: string | null;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

export interface ConnectionCheck {
  sourceType: string;
  targetType: string;
  sourceHandle: string;
  targetHandle: string;
  valid: boolean;
  stage: string;
  reason: string;
}

export const VIDEO_REFERENCE_LIMIT = 40;
export const FLOW_INPUT_LIMIT = 64;
export const MODEL3D_REFERENCE_LIMIT = 6;
export const STANDARD_SOURCE_LIMIT = 9;

const OK = '连接条件满足。';

export const carriesVideo = (node: CanvasNode) => node.type === 'video' || (node.type === 'image' && node.data.mediaKind === 'video');

/** Whether `to` is reached from `from` along outgoing edges. */
function reaches(edges: CanvasEdge[], from: string, to: string): boolean {
  const seen = new Set<string>();
  const stack = [from];
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (id === to) return true;
    if (seen.has(id)) continue;
    seen.add(id);
    for (const e of edges) if (e.source === id && !seen.has(e.target)) stack.push(e.target);
  }
  return false;
}

export function checkConnection(nodes: CanvasNode[], edges: CanvasEdge[], connection: ConnectionAsk, models: readonly CatalogModel[]): ConnectionCheck {
  const source = nodes.find((n) => n.id === connection.source);
  const target = nodes.find((n) => n.id === connection.target);
  const base = {
    sourceType: source?.type ?? '',
    targetType: target?.type ?? '',
    sourceHandle: connection.sourceHandle ?? 'out',
    targetHandle: connection.targetHandle ?? 'in',
  };
  const fail = (stage: string, reason: string): ConnectionCheck => ({ ...base, valid: false, stage, reason });
  const pass = (reason: string): ConnectionCheck => ({ ...base, valid: true, stage: 'ok', reason });

  if (!source || !target) return fail('missing-node', '连接源节点或目标节点不存在。');
  if (source.id === target.id) return fail('self', '不能连接节点自身。');
  if ((connection.sourceHandle && connection.sourceHandle !== 'out') || (connection.targetHandle && connection.targetHandle !== 'in')) {
    return fail('handle', '未命中有效连接句柄：源端应为 out，目标端应为 in。');
  }
  if (carriesVideo(source) && !['video', 'folder', 'delivery'].includes(target.type)) {
    return fail('kind', target.type === 'skill' ? '该技能暂不支持视频输入' : '该节点暂不支持视频输入');
  }
  const kind = edgeKindFor(source.type, target.type);
  if (!kind) return fail('kind', '当前节点类型不支持此连接。');
  if (edges.some((e) => e.source === source.id && e.target === target.id)) return fail('duplicate', '相同源节点和目标节点已经存在连线。');

  const n = edges.filter((e) => e.target === target.id && (e.data?.kind ?? 'reference') === kind).length;
  if (target.type === 'video') {
    if (kind === 'prompt') return n === 0 ? pass(OK) : fail('limit', '目标节点已经有提示词来源。');
    if (source.type === 'video') return fail('kind', '视频结果暂不能作为参考视频。');
    return n < VIDEO_REFERENCE_LIMIT ? pass('连接条件满足，请在视频节点检查素材要求。') : fail('limit', '已达到视频素材数量上限。');
  }
  if (kind === 'skill_input' || kind === 'artifact') {
    if (reaches(edges, target.id, source.id)) return fail('kind', '文件夹与技能不能形成循环，请连接到下一个技能。');
    return n < FLOW_INPUT_LIMIT ? pass(OK) : fail('limit', '最多接入 64 个节点。');
  }
  if (target.type === 'model3d') return n < MODEL3D_REFERENCE_LIMIT ? pass(OK) : fail('limit', '3D 白模最多接入 6 张真实参考图。');
  if (kind === 'image_input') return n < STANDARD_SOURCE_LIMIT ? pass(OK) : fail('limit', '规范节点最多接入 9 张源图。');
  if (kind === 'prompt' || kind === 'standard_context') return n === 0 ? pass(OK) : fail('limit', '目标节点已经有提示词来源。');
  if (kind === 'reference' && target.type === 'generate') {
    const model = models.find((m) => m.id === target.data.model);
    if (!model || model.capabilities?.supportsImageReferences !== true) {
      return fail('image-model', '目标图片生成模型不支持图片参考，或当前模型不可用。');
    }
    return n < maxImageReferences(model) ? pass(OK) : fail('limit', '目标节点已达到图片参考数量上限。');
  }
  return pass(OK);
}

export const connectionFeedback = (check: Pick<ConnectionCheck, 'stage' | 'reason'>) => `无法建立连线 [${check.stage}]：${check.reason}`;

const frameRoleOf = (e: CanvasEdge) => e.data?.frameRole as string | undefined;

export function connectNodes(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  connection: ConnectionAsk,
  models: readonly CatalogModel[],
  ids?: IdSource,
): CanvasEdge | null {
  const check = checkConnection(nodes, edges, connection, models);
  if (!check.valid) return null;
  const source = connection.source!;
  const target = connection.target!;
  let frameRole: 'first' | 'last' | 'reference' | undefined;
  if ((check.sourceType === 'image' || check.sourceType === 'generate') && check.targetType === 'video') {
    const video = nodes.find((n) => n.id === target)!;
    const model = models.find((m) => m.id === video.data.model);
    if (offersOmni(model)) frameRole = 'reference';
    else {
      const roles = edges.filter((e) => e.target === target && e.data?.kind === 'reference').map(frameRoleOf);
      frameRole = !roles.includes('first') ? 'first' : !roles.includes('last') ? 'last' : 'reference';
    }
  }
  return createCanvasEdge(
    { source, target, sourceKind: check.sourceType, targetKind: check.targetType, sourceHandle: 'out', targetHandle: 'in' },
    ids,
    frameRole ? { frameRole } : {},
  );
}

export type QuoteResult = { nodes: CanvasNode[]; edges: CanvasEdge[]; nodeId: string } | { reason: 'NOT_QUOTE_SOURCE' };

export function quoteIntoNewGenerateNode(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  sourceId: string,
  position: XY,
  defaults: NodeDefaults,
  ids?: IdSource,
): QuoteResult {
  const source = nodes.find((n) => n.id === sourceId);
  if (!source || (source.type !== 'image' && source.type !== 'generate')) return { reason: 'NOT_QUOTE_SOURCE' };
  const node = createCanvasNode('generate', position, defaults, ids);
  const edge = createCanvasEdge({ source: sourceId, target: node.id, sourceKind: source.type, targetKind: 'generate' }, ids);
  return { nodes: [...nodes, node], edges: [...edges, edge], nodeId: node.id };
}

/** Removes edges; a non-omni video node left with one "last" reference gets it back as "first". */
export function removeEdgesKeepingFrames(nodes: CanvasNode[], edges: CanvasEdge[], edgeIds: Iterable<string>, models: readonly CatalogModel[]): CanvasEdge[] {
  const gone = new Set(edgeIds);
  const lostReference = new Set(edges.filter((e) => gone.has(e.id) && (e.data?.kind ?? 'reference') === 'reference').map((e) => e.target));
  let out = edges.filter((e) => !gone.has(e.id));
  for (const targetId of lostReference) {
    const video = nodes.find((n) => n.id === targetId && n.type === 'video');
    if (!video || offersOmni(models.find((m) => m.id === video.data.model))) continue;
    const refs = out.filter((e) => e.target === targetId && (e.data?.kind ?? 'reference') === 'reference');
    if (refs.length === 1 && frameRoleOf(refs[0]!) === 'last') {
      const only = refs[0]!;
      out = out.map((e) => (e === only ? { ...e, data: { ...e.data, frameRole: 'first' } } : e));
    }
  }
  return out;
}

/** Edges on a path into a focus node, and every edge leaving one. */
export function relatedEdgeIds(edges: CanvasEdge[], focusIds: Iterable<string>): Set<string> {
  const focus = new Set(focusIds);
  const out = new Set<string>();
  const seen = new Set<string>();
  const stack = [...focus];
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    for (const e of edges) {
      if (e.target !== id) continue;
      out.add(e.id);
      if (!seen.has(e.source)) stack.push(e.source);
    }
  }
  for (const e of edges) if (focus.has(e.source)) out.add(e.id);
  return out;
}

const KIND_LABELS: Record<string, string> = {
  skill_input: '技能输入',
  artifact: '交付内容',
  prompt: '提示词',
  image_input: '规范输入',
  standard_context: '规范上下文',
};
const ROLE_LABELS: Record<string, string> = { first: '首帧', last: '尾帧', reference: '参考素材' };

/** The relation named at the middle of an edge. */
export function edgeRelationLabel(edge: Pick<CanvasEdge, 'data'>): string {
  const kind = edge.data?.kind as string | undefined;
  if (kind && KIND_LABELS[kind]) return KIND_LABELS[kind];
  const role = edge.data?.frameRole as string | undefined;
  return (role && ROLE_LABELS[role]) || '参考图';
}
