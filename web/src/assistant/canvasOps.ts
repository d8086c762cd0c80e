// The canvas edits the assistant may ask for, and the checks every reply
// passes before anything of it reaches the canvas: canvas edits and their
// values, the canvas context sent with a request, the check of an edit
// against that context, and the summary shown before it is applied.
//
//   verifyEditContext(proposal.edit, requestContext);               // throws
//   describeCanvasEdit(proposal.edit, snapshot.graph);              // text, one paragraph per line

import type { CanvasEdge, CanvasNode, XY } from '../canvas/nodes';
import { isObject, type JsonObject } from '../lib/values';

export const CANVAS_EDIT_KINDS = [
  'text', 'image', 'generate', 'video', 'standard', 'helpwrite', 'model3d', 'skill', 'folder', 'delivery', 'group',
] as const;
export type CanvasEditKind = (typeof CANVAS_EDIT_KINDS)[number];
export const isCanvasEditKind = (value: unknown): value is CanvasEditKind =>
  typeof value === 'string' && (CANVAS_EDIT_KINDS as readonly string[]).includes(value);

export const canvasEditKeys: Record<CanvasEditKind, readonly string[]> = {
  text: ['text'],
  image: [],
  generate: ['prompt', 'negative', 'model', 'aspect', 'resolution', 'count', 'standardId'],
  video: ['prompt', 'model', 'method', 'aspect', 'resolution', 'durationSeconds', 'generateAudio', 'catalogMode'],
  standard: ['standardId', 'targetLength', 'temperature'],
  helpwrite: ['prompt', 'negative'],
  model3d: ['instructions'],
  skill: ['skillId', 'brief'],
  folder: [],
  delivery: [],
  group: ['name', 'memberIds'],
};

/** Keys a value object may hold for a node of a kind (materials: only the lock). */
export function editableKeys(kind: string | null): Set<string> {
  if (kind === null) return ALL_EDIT_KEYS;
  return new Set([...(isCanvasEditKind(kind) ? canvasEditKeys[kind] : []), 'locked']);
}
const ALL_EDIT_KEYS = new Set([...Object.values(canvasEditKeys).flat(), 'locked']);

export const assistantNodeKindLabels: Record<string, string> = {
  text: '文本', image: '图片', generate: '生成图片', video: '生成视频', standard: '规范', helpwrite: '帮写',
  model3d: '3D白模', skill: '调用技能', folder: '文件夹', delivery: '文件夹', materials: '文件夹', group: '分组',
};
export const kindLabel = (kind: string) => assistantNodeKindLabels[kind] ?? kind;

export const ACTIVE_STATUSES = ['running', 'queued', 'submitting', 'polling', 'pending_confirmation', 'unknown', 'saving', 'waiting'];
export const isNodeActive = (node: Pick<CanvasNode, 'data'>) => ACTIVE_STATUSES.includes(node.data?.status as string);

// ---- request context -------------------------------------------------------------

export interface CanvasGraph {
  projectId?: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

export interface ContextNode {
  id: string;
  kind: string;
  label: string;
  position: XY;
  locked: boolean;
  busy: boolean;
  values: JsonObject;
}

export interface ContextEdge {
  id: string;
  source: string;
  target: string;
  kind: string;
  readOnly: boolean;
}

export interface CanvasEditContext {
  nodes: ContextNode[];
  edges: ContextEdge[];
  truncated: boolean;
}

export const CONTEXT_NODE_LIMIT = 80;
export const CONTEXT_EDGE_LIMIT = 160;
export const CONTEXT_TEXT_LIMIT = 2000;
export const GROUP_MEMBER_LIMIT = 40;
const CUT_TEXT_KEYS = ['text', 'prompt', 'negative', 'instructions', 'brief'];

/** Ids of nodes locked themselves or through a locked group. */
export function effectivelyLockedIds(nodes: readonly CanvasNode[]): Set<string> {
  const out = new Set<string>();
  for (const node of nodes) {
    if (node.data?.locked === true) out.add(node.id);
    if (node.type === 'group' && node.data?.locked === true && Array.isArray(node.data.memberIds)) {
      for (const id of node.data.memberIds) if (typeof id === 'string') out.add(id);
    }
  }
  return out;
}

export function buildCanvasEditContext(graph: Pick<CanvasGraph, 'nodes' | 'edges'>, busyIds: Iterable<string> = []): CanvasEditContext {
  const busy = new Set(busyIds);
  const eligible = graph.nodes.filter((n) => n.type !== 'materials' && n.hidden !== true);
  const chosen = [...eligible.filter((n) => n.selected === true), ...eligible.filter((n) => n.selected !== true)].slice(0, CONTEXT_NODE_LIMIT);
  const chosenIds = new Set(chosen.map((n) => n.id));
  const locked = effectivelyLockedIds(graph.nodes);
  let truncated = eligible.length > chosen.length;
  const nodes = chosen.map((node): ContextNode => {
    const values: JsonObject = {};
    for (const key of editableKeys(node.type)) {
      const value = node.data?.[key];
      if (value === undefined) continue;
      if (CUT_TEXT_KEYS.includes(key) && typeof value === 'string') values[key] = [...value].slice(0, CONTEXT_TEXT_LIMIT).join('');
      else if (key === 'memberIds' && Array.isArray(value)) {
        if (value.length > GROUP_MEMBER_LIMIT) truncated = true;
        values[key] = value.slice(0, GROUP_MEMBER_LIMIT);
      } else values[key] = value;
    }
    return {
      id: node.id,
      kind: node.type,
      label: kindLabel(node.type),
      position: { x: node.position.x, y: node.position.y },
      locked: locked.has(node.id),
      busy: isNodeActive(node) || busy.has(node.id),
      values,
    };
  });
  const among = graph.edges.filter((e) => chosenIds.has(e.source) && chosenIds.has(e.target));
  if (among.length > CONTEXT_EDGE_LIMIT) truncated = true;
  const edges = among.slice(0, CONTEXT_EDGE_LIMIT).map((e): ContextEdge => ({
    id: e.id,
    source: e.source,
    target: e.target,
    kind: typeof e.data?.kind === 'string' ? e.data.kind : '',
    readOnly: e.data?.readOnly === true || e.data?.inherited === true,
  }));
  return { nodes, edges, truncated };
}

// ---- fingerprints ---------------------------------------------------------------

export const nodeEditFingerprint = (node: CanvasNode) =>
  JSON.stringify({ id: node.id, type: node.type, position: node.position, width: node.width, height: node.height, data: node.data });

export function edgeEditFingerprint(edge: CanvasEdge): string {
  const { selected: _selected, ...rest } = edge;
  return JSON.stringify(rest);
}

export const graphEditFingerprint = (graph: Pick<CanvasGraph, 'nodes' | 'edges'>) =>
  JSON.stringify([graph.nodes.map(nodeEditFingerprint), graph.edges.map(edgeEditFingerprint)]);

// ---- canvas edits ---------------------------------------------------------------

export interface CreateEntry { id: string; kind: CanvasEditKind; values?: JsonObject; position?: XY }
export interface CopyEntry { sourceId: string; id: string; position?: XY }
export interface UpdateEntry { nodeId: string; values?: JsonObject; position?: XY; width?: number; height?: number }
export interface ConnectEntry { source: string; target: string }
export interface LayoutEntry { nodeIds?: string[]; direction: 'horizontal' | 'vertical' }

export interface CanvasEdit {
  create?: CreateEntry[];
  copy?: CopyEntry[];
  update?: UpdateEntry[];
  connect?: ConnectEntry[];
  removeNodes?: string[];
  removeEdges?: string[];
  layout?: LayoutEntry;
}

export const EDIT_PREFIX = '画布编辑：';
export const EDIT_LIMITS = { create: 24, copy: 24, update: 40, connect: 64, removeNodes: 64, removeEdges: 64, layoutNodes: 80, id: 120 };

const refuse = (reason: string): never => {
  throw new Error(EDIT_PREFIX + reason);
};

function object(value: unknown, keys: readonly string[] | Set<string>): JsonObject {
  if (!isObject(value)) refuse('对象格式无效');
  const allowed = keys instanceof Set ? keys : new Set(keys);
  for (const key of Object.keys(value as JsonObject)) if (!allowed.has(key)) refuse('包含不支持的字段');
  return value as JsonObject;
}

function editId(value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '' || value.length > EDIT_LIMITS.id) refuse('文字或标识无效');
  return value as string;
}

function list(value: unknown, limit: number): unknown[] {
  if (!Array.isArray(value) || value.length > limit) refuse('列表数量超限');
  return value as unknown[];
}

function distinct(ids: string[]): string[] {
  if (new Set(ids).size !== ids.length) refuse('标识重复');
  return ids;
}

function number(value: unknown, min: number, max: number, whole = false): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < min || value > max || (whole && !Number.isInteger(value))) refuse('数值超出范围');
  return value as number;
}

function position(value: unknown): XY {
  const p = object(value, ['x', 'y']);
  return { x: number(p.x, -1_000_000, 1_000_000), y: number(p.y, -1_000_000, 1_000_000) };
}

function textValue(value: unknown, limit: number): string {
  if (typeof value !== 'string' || value.length > limit) refuse('文字或标识无效');
  return value as string;
}

/** The validated values of a create (with its kind) or an update (kind null: any editable key). */
export function readEditValues(values: unknown, kind: string | null): JsonObject {
  const source = object(values, editableKeys(kind));
  const out: JsonObject = {};
  for (const [key, value] of Object.entries(source)) {
    switch (key) {
      case 'locked':
      case 'generateAudio':
        if (typeof value !== 'boolean') refuse('开关无效');
        out[key] = value;
        break;
      case 'memberIds':
        out[key] = distinct(list(value, GROUP_MEMBER_LIMIT).map(editId));
        break;
      case 'count':
        out[key] = number(value, 1, 4, true);
        break;
      case 'durationSeconds':
        out[key] = number(value, -1, 600, true);
        break;
      case 'targetLength':
        out[key] = number(value, 100, 10_000, true);
        break;
      case 'temperature':
        out[key] = number(value, 0, 2);
        break;
      case 'method':
        if (value !== 'text' && value !== 'first_last' && value !== 'omni') refuse('视频方式无效');
        out[key] = value;
        break;
      case 'text':
      case 'prompt':
      case 'instructions':
      case 'brief':
        out[key] = textValue(value, 24_000);
        break;
      case 'negative':
        out[key] = textValue(value, 4_000);
        break;
      default:
        out[key] = textValue(value, 160);
    }
  }
  return out;
}

const size = (value: unknown) => number(value, 120, 4_000);

/** The validated edit in its normal form: lists only when given, the layout's direction filled in. */
export function parseCanvasEdit(value: unknown): CanvasEdit {
  const source = object(value, ['create', 'copy', 'update', 'connect', 'removeNodes', 'removeEdges', 'layout']);
  const edit: CanvasEdit = {};
  if (source.create !== undefined) {
    edit.create = list(source.create, EDIT_LIMITS.create).map((raw) => {
      const entry = object(raw, ['id', 'kind', 'values', 'position']);
      const id = editId(entry.id);
      if (!isCanvasEditKind(entry.kind)) refuse('未知节点类型');
      const kind = entry.kind as CanvasEditKind;
      const out: CreateEntry = { id, kind };
      if (entry.values !== undefined) out.values = readEditValues(entry.values, kind);
      if (entry.position !== undefined) out.position = position(entry.position);
      return out;
    });
  }
  if (source.copy !== undefined) {
    edit.copy = list(source.copy, EDIT_LIMITS.copy).map((raw) => {
      const entry = object(raw, ['sourceId', 'id', 'position']);
      const out: CopyEntry = { sourceId: editId(entry.sourceId), id: editId(entry.id) };
      if (entry.position !== undefined) out.position = position(entry.position);
      return out;
    });
  }
  const made = [...(edit.create ?? []), ...(edit.copy ?? [])].map((e) => e.id);
  if (made.length > EDIT_LIMITS.create) refuse('一次最多新建或复制 24 个节点');
  distinct(made);
  if (source.update !== undefined) {
    edit.update = list(source.update, EDIT_LIMITS.update).map((raw) => {
      const entry = object(raw, ['nodeId', 'values', 'position', 'width', 'height']);
      const out: UpdateEntry = { nodeId: editId(entry.nodeId) };
      if (entry.values === undefined && entry.position === undefined && entry.width === undefined && entry.height === undefined) {
        refuse('修改内容为空');
      }
      if (entry.values !== undefined) out.values = readEditValues(entry.values, null);
      if (entry.position !== undefined) out.position = position(entry.position);
      if (entry.width !== undefined) out.width = size(entry.width);
      if (entry.height !== undefined) out.height = size(entry.height);
      return out;
    });
    distinct(edit.update.map((u) => u.nodeId));
  }
  if (source.connect !== undefined) {
    edit.connect = list(source.connect, EDIT_LIMITS.connect).map((raw) => {
      const entry = object(raw, ['source', 'target']);
      return { source: editId(entry.source), target: editId(entry.target) };
    });
  }
  if (source.removeNodes !== undefined) edit.removeNodes = distinct(list(source.removeNodes, EDIT_LIMITS.removeNodes).map(editId));
  if (source.removeEdges !== undefined) edit.removeEdges = distinct(list(source.removeEdges, EDIT_LIMITS.removeEdges).map(editId));
  if (source.layout !== undefined) {
    const entry = object(source.layout, ['nodeIds', 'direction']);
    const direction = entry.direction ?? 'horizontal';
    const layout: LayoutEntry = { direction: direction as LayoutEntry['direction'] };
    if (entry.nodeIds !== undefined) layout.nodeIds = distinct(list(entry.nodeIds, EDIT_LIMITS.layoutNodes).map(editId));
    if (direction !== 'horizontal' && direction !== 'vertical') refuse('排列方向无效');
    edit.layout = layout;
  }
  const lists = [edit.create, edit.copy, edit.update, edit.connect, edit.removeNodes, edit.removeEdges];
  if (!edit.layout && lists.every((l) => !l || l.length === 0)) refuse('没有可应用的修改');
  return edit;
}

// ---- the check against the request's context ----------------------------------------

export interface ContextModel {
  id: string;
  mediaType?: string;
}

export interface EditRequestContext {
  projectId?: string;
  canvas?: CanvasEditContext;
  availableModels?: ContextModel[];
  availableStandards?: { id: string }[];
  availableSkills?: { id: string }[];
  [key: string]: unknown;
}

export function verifyEditContext(value: unknown, context: EditRequestContext | null | undefined): void {
  if (!context || typeof context.projectId !== 'string' || !context.projectId || !context.canvas) refuse('需要当前画布上下文');
  const edit = parseCanvasEdit(value);
  const canvas = context!.canvas!;
  const known = new Map(canvas.nodes.map((n) => [n.id, n.kind]));
  for (const entry of edit.create ?? []) {
    if (known.has(entry.id)) refuse('临时标识与已有节点冲突');
    known.set(entry.id, entry.kind);
  }
  const contextKinds = new Map(canvas.nodes.map((n) => [n.id, n.kind]));
  for (const entry of edit.copy ?? []) {
    const kind = contextKinds.get(entry.sourceId);
    if (known.has(entry.id) || kind === undefined) refuse('复制来源无效');
    known.set(entry.id, kind!);
  }
  const mustKnow = (id: string) => {
    if (!known.has(id)) refuse('节点不在本次上下文内');
  };
  (edit.removeNodes ?? []).forEach(mustKnow);
  (edit.update ?? []).forEach((u) => mustKnow(u.nodeId));
  (edit.layout?.nodeIds ?? []).forEach(mustKnow);
  for (const c of edit.connect ?? []) [c.source, c.target].forEach(mustKnow);
  for (const entry of [...(edit.create ?? []), ...(edit.update ?? [])]) {
    const members = entry.values?.memberIds;
    if (Array.isArray(members)) (members as string[]).forEach(mustKnow);
  }
  const edges = new Set(canvas.edges.map((e) => e.id));
  for (const id of edit.removeEdges ?? []) if (!edges.has(id)) refuse('连线不在本次上下文内');

  const offered = (list: { id: string }[] | undefined, id: unknown) => typeof id !== 'string' || id === '' || (list ?? []).some((x) => x.id === id);
  const check = (values: JsonObject | undefined, kind: string) => {
    if (!values) return;
    const read = readEditValues(values, kind);
    const media = kind === 'generate' ? 'image' : 'video';
    const models = (context!.availableModels ?? []).filter((m) => (m.mediaType ?? 'image') === media);
    if (!offered(models, read.model)) refuse('模型不可用');
    if (!offered(context!.availableStandards, read.standardId)) refuse('规范不可用');
    if (!offered(context!.availableSkills, read.skillId)) refuse('技能不可用');
  };
  for (const entry of edit.create ?? []) check(entry.values, entry.kind);
  for (const entry of edit.update ?? []) check(entry.values, known.get(entry.nodeId)!);
}

// ---- the summary ----------------------------------------------------------------

const FIELD_LABELS: Record<string, string> = {
  text: '文字', prompt: '提示词', negative: '负面词', model: '模型', aspect: '比例', resolution: '清晰度', count: '数量',
  standardId: '规范', method: '视频方式', durationSeconds: '时长（秒）', generateAudio: '生成音频', catalogMode: '视频模式',
  targetLength: '目标字数', temperature: '变化程度', instructions: '要求', skillId: '技能', brief: '任务说明', name: '名称',
  memberIds: '分组成员', locked: '锁定',
};

export const EDIT_SUMMARY_CLOSING = '应用后可撤销；图片、视频和技能仍需在节点检查后运行。';

export function describeCanvasEdit(edit: CanvasEdit, graph: Pick<CanvasGraph, 'nodes'>): string {
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  const created = new Map((edit.create ?? []).map((c, i) => [c.id, `${kindLabel(c.kind)} ${i + 1}`]));
  const copies = new Map((edit.copy ?? []).map((c, i) => [c.id, `副本 ${i + 1}`]));
  const name = (id: string): string => {
    const node = byId.get(id);
    if (node) {
      let out = kindLabel(node.type);
      if (node.type === 'text') out += `「${[...String(node.data?.text ?? '')].slice(0, 24).join('')}」`;
      if (node.type === 'group') out += `「${String(node.data?.name ?? '')}」`;
      return `${out}（${id.slice(0, 8)}）`;
    }
    return created.get(id) ?? copies.get(id) ?? id;
  };
  const valueLines = (values: JsonObject | undefined) =>
    Object.entries(values ?? {}).map(([key, value]) => {
      const shown = Array.isArray(value)
        ? value.map((v) => name(String(v))).join('、')
        : typeof value === 'boolean'
          ? value ? '是' : '否'
          : String(value);
      return `${FIELD_LABELS[key] ?? key}：${shown}`;
    });
  const lines: string[] = [];
  for (const c of edit.create ?? []) lines.push(`新建 ${name(c.id)}`, ...valueLines(c.values));
  if (edit.copy?.length) lines.push(`复制 ${edit.copy.length} 个节点（不复制生成任务）`);
  for (const u of edit.update ?? []) {
    let line = `修改 ${name(u.nodeId)}`;
    if (u.position) line += '，移动位置';
    if (u.width !== undefined || u.height !== undefined) line += '，调整大小';
    lines.push(line, ...valueLines(u.values));
  }
  if (edit.connect?.length) {
    lines.push(`建立 ${edit.connect.length} 条连线：`, ...edit.connect.map((c) => `${name(c.source)} → ${name(c.target)}`));
  }
  if (edit.removeNodes?.length) lines.push(`删除 ${edit.removeNodes.length} 个节点及相关连线：${edit.removeNodes.map(name).join('、')}`);
  if (edit.removeEdges?.length) lines.push(`删除 ${edit.removeEdges.length} 条连线`);
  if (edit.layout) lines.push(`整理为${edit.layout.direction === 'vertical' ? '纵向' : '横向'}布局`);
  lines.push(EDIT_SUMMARY_CLOSING);
  return lines.join('\n');
}
