// The canvas page's rules without React: node and edge decoration, zoom
// tiers, the create and context menus, work presets, the snap preference and
// the video method sync.

import { defaultImageSize, type CatalogModel } from '../../components/catalog';
import type { Preferences } from '../../lib/services';
import { fitGroupsToMembers } from '../document';
import { relatedEdgeIds } from '../editor/connections';
import { lockedNodeIds, memberIdsOf } from '../editor/groups';
import { readResults } from '../ledger';
import { createCanvasEdge, createCanvasNode, imageNodeSize, type CanvasEdge, type CanvasNode, type IdSource, type NodeDefaults, type NodeKind, type XY } from '../nodes';
import { methodsForPictures, normalizeVideoParams, usableVideoModels } from '../video';
import { videoInputPlan } from '../videoPlan';
import { estimatedLayout } from './nodeHandles';

// ---- zoom ---------------------------------------------------------------------

export const ZOOM_TIERS = [1, 0.5, 0.33, 0.25, 0.2] as const;
export const MIN_ZOOM = 0.2;
export const VISIBLE_ONLY_ABOVE = 250;

export const zoomTier = (zoom: number) => ZOOM_TIERS.find((t) => t <= zoom) ?? 0.2;
export const isLowDetail = (zoom: number) => Math.round(zoom * 100) < 50;

// ---- snap preference ------------------------------------------------------------

export const SNAP_KEY = 'lumidra.canvasSnap';
export function readSnap(prefs: Preferences): boolean {
  try {
    return prefs.get(SNAP_KEY) !== '0';
  } catch {
    return true;
  }
}
export function writeSnap(prefs: Preferences, on: boolean): void {
  try {
    prefs.set(SNAP_KEY, on ? '1' : '0');
  } catch {
    // a preference that cannot be stored only lasts this session
  }
}

// ---- decoration -------------------------------------------------------------------

const STATE_LABELS: Record<string, string> = {
  queued: '排队中', running: '执行中', succeeded: '✓ 已完成', failed: '执行失败', unknown: '待确认', waiting: '等待上游', blocked: '上游阻塞', stopped: '已停止后续运行',
};

export interface WorkflowStepView {
  state: string;
  phase?: string;
  phaseLabel?: string;
}

export interface DecorationInputs {
  taskStates: ReadonlyMap<string, unknown>;
  /** Node id to its step in the current run. */
  steps?: ReadonlyMap<string, WorkflowStepView>;
  /** The group of an unfinished run. */
  runningGroupId?: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const taskStatusOf = (states: ReadonlyMap<string, unknown>, taskId: unknown) => {
  const s = typeof taskId === 'string' ? states.get(taskId) : undefined;
  return s && typeof s === 'object' ? str((s as { status?: unknown }).status) : '';
};

export function nodeDisplayState(node: CanvasNode, inputs: DecorationInputs): { state: string; phase: string; step?: WorkflowStepView } {
  const step = inputs.steps?.get(node.id);
  const status =
    node.type === 'generate' && Array.isArray(node.data.results)
      ? str(node.data.status) || 'idle'
      : taskStatusOf(inputs.taskStates, node.data.taskId) || str(node.data.status) || 'idle';
  const runningGroup = node.type === 'group' && inputs.runningGroupId === node.id;
  const state = runningGroup ? 'running' : step ? step.state : status === 'pending_confirmation' || status === 'unknown' ? 'unknown' : status;
  let phase = '';
  if (runningGroup) phase = '工作流运行中';
  else if (step?.state === 'running') phase = step.phaseLabel ?? step.phase ?? '';
  else if (step?.phase) phase = step.phase;
  else if (node.data.phase === 'downloading') phase = '下载中';
  else phase = STATE_LABELS[state] ?? '';
  return { state, phase, step };
}

export interface DecoratedNode extends CanvasNode {
  className: string;
  draggable: boolean;
  style?: Record<string, string>;
  handles?: NonNullable<ReturnType<typeof estimatedLayout>>['handles'];
}

/** Reuses a decorated node while the node object, its class and its phase are the same. */
export class NodeDecorationCache {
  private readonly cache = new Map<string, { node: CanvasNode; className: string; phase: string; visibleOnly: boolean; out: DecoratedNode }>();
  private last: DecoratedNode[] = [];

  decorate(nodes: CanvasNode[], inputs: DecorationInputs, handMode = false): DecoratedNode[] {
    const locked = lockedNodeIds(nodes);
    // Only the nodes in view are drawn: the others need their size and connection points without being drawn.
    const visibleOnly = nodes.length > VISIBLE_ONLY_ABOVE;
    const seen = new Set<string>();
    let same = nodes.length === this.last.length;
    const out = nodes.map((node, i) => {
      seen.add(node.id);
      const { state, step, phase } = nodeDisplayState(node, inputs);
      const isLocked = locked.has(node.id);
      const className = `canvas-state canvas-state--${state}${step ? ` workflow-step workflow-step--${step.state}` : ''}${isLocked ? ' is-locked' : ''}`;
      const hit = this.cache.get(node.id);
      let decorated: DecoratedNode;
      if (hit && hit.node === node && hit.className === className && hit.phase === phase && hit.visibleOnly === visibleOnly) decorated = hit.out;
      else {
        const layout = visibleOnly ? estimatedLayout(node) : undefined;
        decorated = {
          ...node,
          className,
          draggable: !isLocked,
          data: isLocked === (node.data.effectiveLocked === true) ? node.data : { ...node.data, effectiveLocked: isLocked },
          // A data attribute, not a match on `style`: React Flow rewrites that every drag step.
          ...(phase ? { style: { '--workflow-phase': JSON.stringify(phase) }, domAttributes: { 'data-workflow-phase': '' } } : {}),
          ...layout,
        };
        this.cache.set(node.id, { node, className, phase, visibleOnly, out: decorated });
      }
      if (handMode) decorated = { ...decorated, draggable: false };
      if (this.last[i] !== decorated) same = false;
      return decorated;
    });
    for (const id of this.cache.keys()) if (!seen.has(id)) this.cache.delete(id);
    if (same) return this.last;
    this.last = out;
    return out;
  }
}

/** Edges drawn as "reference" with a kind, marked related or unrelated to the focus. */
export function decorateEdges(edges: CanvasEdge[], focusIds: readonly string[]): CanvasEdge[] {
  const related = focusIds.length > 0 ? relatedEdgeIds(edges, focusIds) : null;
  return edges.map((e) => {
    const className = related ? (related.has(e.id) ? 'is-related' : 'is-unrelated') : undefined;
    const type = e.type ?? 'reference';
    const data = e.data?.kind ? e.data : { ...e.data, kind: 'reference' };
    if (type === e.type && data === e.data && className === e.className) return e;
    return { ...e, type, data, className };
  });
}

// ---- create menu ----------------------------------------------------------------

export const NODE_KIND_LABELS: Record<string, string> = {
  folder: '文件夹', materials: '素材文件夹', skill: '调用技能', delivery: '交付文件夹', image: '图片', generate: '生成图片', text: '文本',
  video: '生成视频', standard: '规范', helpwrite: '帮写', group: '节点组', model3d: '3D 白模',
};

export const CREATE_GROUPS: { label: string; kinds: NodeKind[] }[] = [
  { label: '生成', kinds: ['generate', 'video'] },
  { label: '内容', kinds: ['text', 'standard', 'helpwrite'] },
  { label: '技能流程', kinds: ['folder', 'skill'] },
  { label: '工具', kinds: ['model3d'] },
];
export const QUOTE_KINDS: NodeKind[] = ['generate', 'video', 'standard', 'helpwrite', 'skill', 'folder', 'model3d'];
export const IMPORT_ENTRY = '导入图片或视频…';

export type CreateMode = 'create' | 'quote';
export const menuModeFor = (sourceType: string | undefined): CreateMode => (sourceType === 'image' || sourceType === 'generate' ? 'quote' : 'create');
export const menuOffers = (mode: CreateMode, kind: string) => (mode === 'quote' ? QUOTE_KINDS : CREATE_GROUPS.flatMap((g) => g.kinds)).includes(kind as NodeKind);

const firstImageModel = (models: readonly CatalogModel[]) => models.find((m) => m.status !== 'disabled' && m.mediaType !== 'video');

/** The defaults of a node made from the create menu. */
export function createDefaults(kind: string, imageModels: readonly CatalogModel[], videoModels: readonly CatalogModel[]): NodeDefaults {
  if (kind === 'generate') {
    const model = firstImageModel(imageModels);
    return model ? { model: model.id, aspect: model.aspects?.[0] ?? '', resolution: defaultImageSize(model), count: 1 } : {};
  }
  if (kind === 'video') {
    const model = usableVideoModels(videoModels, 0)[0];
    if (!model) return { model: '', aspect: '', resolution: '', catalogMode: '', durationSeconds: 5, generateAudio: false, method: 'text' };
    const params = normalizeVideoParams(model, { aspect: '', resolution: '', durationSeconds: 5, generateAudio: false, catalogMode: '' });
    return { model: model.id, ...params, method: 'text' };
  }
  return {};
}

// ---- context menu ---------------------------------------------------------------

export interface MenuEntry {
  id: string;
  label: string;
  section?: string;
}

export interface ContextMenuInputs {
  assistantAvailable: boolean;
  hasCopiedNodes: boolean;
  runRecordExists: boolean;
  groupId?: string;
  readyHelpWrites: number;
  readyGenerates: number;
  comparableCount: number;
}

export function lockSuffix(nodes: CanvasNode[]): string {
  if (nodes.length === 1) return nodes[0]!.type === 'group' ? '节点组' : '节点';
  return `所选节点(${nodes.length})`;
}

export function contextMenuEntries(menuNodes: CanvasNode[], all: CanvasNode[], inputs: ContextMenuInputs): MenuEntry[] {
  const out: MenuEntry[] = [];
  const add = (id: string, label: string, section?: string) => out.push({ id, label, ...(section ? { section } : {}) });
  const has = (type: string) => menuNodes.some((n) => n.type === type);
  if (inputs.assistantAvailable) add('ask', '让 AI 处理所选节点');
  if (menuNodes.length === 1 && (menuNodes[0]!.type === 'image' || menuNodes[0]!.type === 'generate')) add('split', '切分图片');
  if (has('helpwrite')) add('run-helpwrite', `批量运行帮写（${inputs.readyHelpWrites} 可运行）`);
  if (menuNodes.some((n) => n.type === 'helpwrite' && str(n.data.prompt).trim())) add('rerun-helpwrite', '重新帮写已选节点');
  if (has('generate')) add('run-generate', `批量运行生图（${inputs.readyGenerates} 可运行）`);
  if (menuNodes.some((n) => n.type === 'helpwrite' && n.data.status === 'unknown')) add('confirm-unknown', '确认并重试未知结果…');
  if (menuNodes.filter((n) => n.type !== 'group').length >= 2) add('group', '创建节点组');
  if (inputs.comparableCount >= 2) add('compare', '比较所选结果');
  if (inputs.hasCopiedNodes) add('paste-in-place', '原位粘贴已复制节点');
  if (inputs.groupId) {
    add('run-group', inputs.runRecordExists ? '继续此工作流' : '运行此工作流', '运行');
    add('compare-group', '比较组内结果');
    add('select-helpwrite', '选中组内帮写节点', '选择');
    add('select-generate', '选中组内生图节点', '选择');
    add('rename', '修改组名', '管理');
    add('dissolve', '解散节点组', '管理');
  }
  if (has('image')) add('fit-images', '适应图片比例', '布局');
  const locked = lockedNodeIds(all);
  const suffix = lockSuffix(menuNodes);
  if (menuNodes.some((n) => !locked.has(n.id))) add('lock', `锁定${suffix}`);
  if (menuNodes.some((n) => locked.has(n.id))) add('unlock', `解锁${suffix}`);
  return out;
}

/** Locks or unlocks every menu node; unlocking also takes the lock off groups holding them. */
export function setLocked(nodes: CanvasNode[], ids: ReadonlySet<string>, locked: boolean): CanvasNode[] {
  const holders = locked ? new Set<string>() : new Set(nodes.filter((g) => g.type === 'group' && memberIdsOf(g).some((id) => ids.has(id))).map((g) => g.id));
  return nodes.map((n) => {
    if (!ids.has(n.id) && !holders.has(n.id)) return n;
    if (locked) return n.data.locked === true ? n : { ...n, data: { ...n.data, locked: true } };
    if (!('locked' in n.data)) return n;
    const { locked: _l, ...data } = n.data;
    return { ...n, data };
  });
}

/** Picture sources of the selected image and generate nodes. */
export function comparableResults(nodes: CanvasNode[]): CanvasNode[] {
  return nodes.filter((n) => {
    if (n.type !== 'image' && n.type !== 'generate') return false;
    const asset = (n.data.asset ?? {}) as { thumbnail?: unknown };
    return Boolean(str(n.data.localPath) || str(n.data.url) || str(asset.thumbnail) || readResults(n.data).some((r) => r.localPath || r.url));
  });
}

export function deletionNoticeText(count: number, running: boolean): string {
  return `已移除 ${count} 个节点${running ? '；已提交任务仍会继续' : ''}`;
}

// ---- presets --------------------------------------------------------------------

export const WORKFLOW_PRESETS = [
  { id: 'text-image', label: '文字生图', instruction: '在文字节点填写画面描述，再检查生成参数。' },
  { id: 'reference-image', label: '参考图生图', instruction: '先添加参考图，再在图片生成节点填写描述。' },
  { id: 'first-last-video', label: '首尾帧视频', instruction: '上方添加首帧、下方添加尾帧，再填写视频描述。' },
] as const;
export type PresetId = (typeof WORKFLOW_PRESETS)[number]['id'];

/** The preset origin moved right of every node (its measured width, else its width, else 320, plus 100). */
export function presetOrigin(point: XY, nodes: CanvasNode[]): XY {
  let x = point.x;
  for (const n of nodes) x = Math.max(x, n.position.x + (n.measured?.width ?? n.width ?? 320) + 100);
  return { x, y: point.y };
}

export function buildPresetLayout(
  preset: PresetId,
  origin: XY,
  imageModels: readonly CatalogModel[],
  videoModels: readonly CatalogModel[],
  ids?: IdSource,
): { nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const at = (dx: number, dy: number) => ({ x: origin.x + dx, y: origin.y + dy });
  if (preset === 'first-last-video') {
    const model = videoModels.find((m) => methodsForPictures(m, 2).includes('first_last'));
    const params = model ? normalizeVideoParams(model, { aspect: '', resolution: '', durationSeconds: 5, generateAudio: false, catalogMode: '' }) : {};
    const top = createCanvasNode('image', at(0, 0), {}, ids);
    const bottom = createCanvasNode('image', at(0, (top.height ?? 240) + 24), {}, ids);
    const video = createCanvasNode('video', at(420, 155), { ...params, model: model?.id ?? '', method: 'first_last' }, ids);
    const edge = (source: CanvasNode, frameRole: 'first' | 'last') =>
      createCanvasEdge({ source: source.id, target: video.id, sourceKind: 'image', targetKind: 'video' }, ids, { frameRole });
    return { nodes: [top, bottom, video], edges: [edge(top, 'first'), edge(bottom, 'last')] };
  }
  const model = imageModels.find(
    (m) =>
      m.status !== 'disabled' &&
      m.mediaType !== 'video' &&
      (preset === 'text-image' ||
        (m.capabilities?.supportsImageReferences === true && (m.capabilities.maxImageReferences === undefined || m.capabilities.maxImageReferences >= 1))),
  );
  const first = createCanvasNode(preset === 'text-image' ? 'text' : 'image', at(0, 0), {}, ids);
  const gen = createCanvasNode('generate', at(420, 0), { model: model?.id ?? '', aspect: model?.aspects?.[0] ?? '', resolution: model ? defaultImageSize(model) : '', count: 1 }, ids);
  const edge = createCanvasEdge({ source: first.id, target: gen.id, sourceKind: first.type, targetKind: 'generate' }, ids);
  return { nodes: [first, gen], edges: [edge] };
}

// ---- video method sync ------------------------------------------------------------

/** Keeps each video node's `method` in line with its input plan. */
export function syncVideoMethods(nodes: CanvasNode[], edges: CanvasEdge[], videoModels: readonly CatalogModel[]): CanvasNode[] {
  let changed = false;
  const out = nodes.map((n) => {
    if (n.type !== 'video' || !str(n.data.model)) return n;
    const model = videoModels.find((m) => m.id === n.data.model);
    const into = edges.filter((e) => e.target === n.id);
    const plan = videoInputPlan(model, nodes, into);
    if (
      n.data.method === 'first_last' &&
      (n.data.status ?? 'idle') === 'idle' &&
      into.some((e) => e.data?.kind === 'reference' && e.data?.frameRole === 'first') &&
      plan.issues.length === 0
    ) return n;
    if (plan.method === n.data.method) return n;
    changed = true;
    return { ...n, data: { ...n.data, method: plan.method } };
  });
  return changed ? out : nodes;
}

/**
 * Syncs the video methods of the nodes the runner holds now, not of a render's copy: a node written
 * since that render (a task accepted into it, an outcome placed on it) would otherwise be overwritten.
 */
export function syncRunnerVideoMethods(
  runner: { readonly nodes: CanvasNode[]; readonly edges: CanvasEdge[]; setNodes(nodes: CanvasNode[]): void },
  videoModels: readonly CatalogModel[],
): void {
  const live = runner.nodes;
  const synced = syncVideoMethods(live, runner.edges, videoModels);
  if (synced !== live) runner.setNodes(synced);
}

// ---- keyboard targets ---------------------------------------------------------------

export function isEditableTarget(el: Element | null | undefined): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'TEXTAREA' || tag === 'INPUT' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}

// ---- fit images -----------------------------------------------------------------------

/** Gives unlocked image nodes the frame of their picture's aspect, centred where they were. */
export function fitImageFrames(nodes: CanvasNode[], menuIds: ReadonlySet<string>, sizes: ReadonlyMap<string, { width: number; height: number }>) {
  const locked = lockedNodeIds(nodes);
  let skipped = 0;
  const out = nodes.map((n) => {
    if (!menuIds.has(n.id) || n.type !== 'image') return n;
    if (locked.has(n.id)) {
      skipped += 1;
      return n;
    }
    const size = sizes.get(n.id);
    if (!size) return n;
    const frame = imageNodeSize(size.width, size.height);
    const w = n.width ?? 240;
    const h = n.height ?? 240;
    const { measured: _m, ...rest } = n;
    return { ...rest, position: { x: n.position.x + (w - frame.width) / 2, y: n.position.y + (h - frame.height) / 2 }, width: frame.width, height: frame.height } as CanvasNode;
  });
  return { nodes: fitGroupsToMembers(out), skipped };
}

export const fitImagesNotice = (skipped: number) => `适应图片比例 · Ctrl+Z 可撤销${skipped > 0 ? ` · 跳过 ${skipped} 个已锁定节点` : ''}`;

/** Where a picture's size can be read: the asset's file, the node's file, its URL, the thumbnail. */
export function pictureAddresses(node: CanvasNode): string[] {
  const asset = (node.data.asset ?? {}) as Record<string, unknown>;
  return [asset.localPath, node.data.localPath, node.data.url, asset.thumbnail].filter((v): v is string => typeof v === 'string' && v !== '');
}
