// Applying one assistant canvas edit to the live canvas: every node it
// touches must be exactly as it was when the request was sent, unlocked and
// idle; the result is a whole new graph or a refusal, never half of one.
//
//   const { nodes, edges, affectedIds } = applyCanvasEdit(edit, snapshot.graph, live, resources);

import { createCanvasNode, normalizeNodeSize, withAspect, browserIds, type CanvasEdge, type CanvasNode, type IdSource, type NodeKind } from '../canvas/nodes';
import { chooseVideoMethod, isUsableVideoModel, methodsForPictures, normalizeVideoParams } from '../canvas/video';
import type { CatalogModel } from '../components/catalog';
import { deepCopy, type JsonObject } from '../lib/values';
import { edgeEditFingerprint, effectivelyLockedIds, isNodeActive, nodeEditFingerprint, parseCanvasEdit, readEditValues, type CanvasGraph } from './canvasOps';
import { carriesVideo, checkConnection, connectNodes, copyNodeAlone, groupFrame } from './canvasRules';
import { publishedRevision, type SkillRecordLike } from './skillPort';

export interface EditResources {
  /** The enabled catalogue models of every media type. */
  models: CatalogModel[];
  standards: { id: string }[];
  skills: SkillRecordLike[];
  /** Nodes busy in skill runs. */
  activeNodeIds: Iterable<string>;
}

export const APPLY_MESSAGES = {
  missing: '节点不在本次上下文中或已删除，请重新提出需求。',
  changed: '相关节点或连线已修改，请重新提出需求。',
  locked: '节点或所属分组已锁定，请先单独解锁。',
  busy: '节点存在运行中或待确认的任务，请确认任务状态后再编辑。',
  materials: '素材文件夹请在画布中管理文件。',
  noStandard: '指定规范已不存在，请重新选择。',
  noSkill: '指定技能不存在。',
  idClash: '新节点标识与已有节点冲突。',
  copyGroup: '复制分组请逐个复制成员并新建分组。',
  createAndRemove: '同一建议不能同时新建和删除节点。',
  loneUnlock: '解锁必须单独确认。',
  removeAndUpdate: '同一建议不能同时删除和修改节点。',
  edgeChanged: '待删除连线已变化。',
  managedEdge: '不能修改工作流托管连线。',
  groupSize: '分组至少需要两个节点，请重新选择成员。',
  nested: '不能嵌套分组或重复分组。',
  removedEnd: '不能连接已删除节点。',
  modelGone: '指定模型已不可用，请重新选择。',
  noModel: '当前没有支持该参考图工作流的模型。',
  aspect: '模型不支持指定比例或清晰度。',
  videoUnavailable: '该视频模型暂不可用。',
  videoMethod: '视频生成方式与参考图不匹配。',
  videoDuration: '视频模型不支持指定时长。',
  videoAudio: '视频模型不支持生成音频。',
  videoMode: '视频模型不支持指定模式。',
  cycle: '工作流不能包含循环连线。',
};

const FIT_KEYS = ['model', 'aspect', 'resolution', 'count', 'method', 'durationSeconds', 'generateAudio', 'catalogMode'];

/** The data of a skill node set to a skill's published version (empty skill: an empty node). */
export function freshSkillNodeData(skill: SkillRecordLike | null, old: JsonObject): JsonObject {
  const empty = createCanvasNode('skill', { x: 0, y: 0 }).data;
  if (!skill) return { ...empty, ...(old.locked === true ? { locked: true } : {}) };
  const revision = publishedRevision(skill);
  return { ...empty, skillId: skill.id, skillVersion: skill.publishedVersion, snapshot: revision ? deepCopy(revision) : null, brief: typeof old.brief === 'string' ? old.brief : '' };
}

export function applyCanvasEdit(
  editValue: unknown,
  context: Pick<CanvasGraph, 'nodes' | 'edges'>,
  live: Pick<CanvasGraph, 'nodes' | 'edges'>,
  resources: EditResources,
  ids: IdSource = browserIds,
): { nodes: CanvasNode[]; edges: CanvasEdge[]; affectedIds: string[] } {
  const edit = parseCanvasEdit(editValue);
  const fail = (message: string): never => {
    throw new Error(message);
  };
  const contextNodes = new Map(context.nodes.map((n) => [n.id, n]));
  const liveNodes = new Map(live.nodes.map((n) => [n.id, n]));
  const locked = effectivelyLockedIds(live.nodes);
  const lockedByGroup = new Set(live.nodes.filter((n) => n.type === 'group' && n.data.locked === true).flatMap(memberIdsOf));
  const busy = new Set(resources.activeNodeIds);
  const edgePrints = (edges: CanvasEdge[], id: string) =>
    edges.filter((e) => e.source === id || e.target === id).map(edgeEditFingerprint).sort().join('\n');

  // Working copies: the order of the canvas is kept, new nodes are appended.
  let order: string[] = live.nodes.map((n) => n.id);
  const nodes = new Map(live.nodes.map((n) => [n.id, deepCopy(n)]));
  let edges = deepCopy(live.edges);
  const idMap = new Map<string, string>();
  const resolve = (id: string) => idMap.get(id) ?? id;
  const created = new Set<string>();
  const tested = new Set<string>();
  const affected = new Set<string>();
  const removed = new Set<string>();
  const fit = new Set<string>();
  const proposed = new Map<string, JsonObject>();
  const moved = new Set<string>();

  const loneUnlock = (() => {
    const only = edit.update?.length === 1 ? edit.update[0]! : null;
    const lists = [edit.create, edit.copy, edit.connect, edit.removeNodes, edit.removeEdges].some((l) => l && l.length);
    return Boolean(only && !lists && !edit.layout && isUnlockOnly(only));
  })();

  const touch = (id: string, unlocking = false) => {
    if (created.has(id) || tested.has(id)) return;
    tested.add(id);
    const then = contextNodes.get(id);
    const now = liveNodes.get(id);
    if (!then || !now) fail(APPLY_MESSAGES.missing);
    if (nodeEditFingerprint(then!) !== nodeEditFingerprint(now!) || edgePrints(context.edges, id) !== edgePrints(live.edges, id)) fail(APPLY_MESSAGES.changed);
    if (locked.has(id)) {
      const selfOnly = now!.data.locked === true && !lockedByGroup.has(id);
      if (!(unlocking && loneUnlock && selfOnly)) fail(APPLY_MESSAGES.locked);
    }
    if (isNodeActive(now!) || busy.has(id)) fail(APPLY_MESSAGES.busy);
    affected.add(id);
  };

  const node = (id: string) => nodes.get(id)!;
  const put = (n: CanvasNode) => nodes.set(n.id, n);

  const setValues = (target: CanvasNode, values: JsonObject | undefined): CanvasNode => {
    if (!values) return target;
    if (target.type === 'materials') fail(APPLY_MESSAGES.materials);
    const read = readEditValues(values, target.type);
    if (typeof read.standardId === 'string' && read.standardId && !resources.standards.some((s) => s.id === read.standardId)) fail(APPLY_MESSAGES.noStandard);
    let data = target.data;
    if (target.type === 'skill' && 'skillId' in read) {
      const skillId = read.skillId as string;
      const skill = skillId ? resources.skills.find((s) => s.id === skillId && s.publishedVersion > 0) : null;
      if (skillId && !skill) fail(APPLY_MESSAGES.noSkill);
      data = freshSkillNodeData(skill ?? null, data);
      delete read.skillId;
    }
    let next: CanvasNode = { ...target, data: { ...data, ...read } };
    if (typeof read.aspect === 'string') next = withAspect(next, read.aspect);
    if (read.locked === false) delete next.data.locked;
    return next;
  };

  // 1. creates
  for (const c of edit.create ?? []) {
    if (idMap.has(c.id) || liveNodes.has(c.id)) fail(APPLY_MESSAGES.idClash);
    let made = createCanvasNode(c.kind as NodeKind, c.position ?? { x: 0, y: 0 }, {}, ids);
    created.add(made.id);
    idMap.set(c.id, made.id);
    made = setValues(made, c.values);
    put(made);
    order.push(made.id);
    affected.add(made.id);
    fit.add(made.id);
    if (c.values) proposed.set(made.id, c.values);
  }
  // 2. copies
  for (const c of edit.copy ?? []) {
    const sourceId = resolve(c.sourceId);
    touch(sourceId);
    const source = node(sourceId);
    if (source.type === 'group') fail(APPLY_MESSAGES.copyGroup);
    const made = copyNodeAlone(source, c.position ?? { x: source.position.x + 60, y: source.position.y + 60 }, ids);
    if (idMap.has(c.id) || liveNodes.has(c.id)) fail(APPLY_MESSAGES.idClash);
    idMap.set(c.id, made.id);
    created.add(made.id);
    put(made);
    order.push(made.id);
    affected.add(made.id);
    fit.add(made.id);
  }
  // 3. removals
  for (const raw of edit.removeNodes ?? []) {
    const id = resolve(raw);
    if (created.has(id)) fail(APPLY_MESSAGES.createAndRemove);
    touch(id);
    removed.add(id);
  }
  // 4. updates
  for (const u of edit.update ?? []) {
    const unlocking = isUnlockOnly(u);
    if (unlocking && !loneUnlock) fail(APPLY_MESSAGES.loneUnlock);
    const id = resolve(u.nodeId);
    touch(id, unlocking);
    if (removed.has(id)) fail(APPLY_MESSAGES.removeAndUpdate);
    let target = node(id);
    if (u.position && target.type === 'group') {
      const dx = u.position.x - target.position.x;
      const dy = u.position.y - target.position.y;
      for (const memberId of memberIdsOf(target)) {
        if (!nodes.has(memberId)) continue;
        touch(memberId);
        const m = node(memberId);
        put({ ...m, position: { x: m.position.x + dx, y: m.position.y + dy } });
        moved.add(memberId);
      }
    }
    target = setValues(target, u.values);
    if (u.position) target = { ...target, position: { ...u.position } };
    if (u.width !== undefined || u.height !== undefined) {
      const { measured: _m, ...rest } = target;
      target = normalizeNodeSize({ ...rest, ...(u.width !== undefined ? { width: u.width } : {}), ...(u.height !== undefined ? { height: u.height } : {}) } as CanvasNode);
    }
    if (u.position || u.width !== undefined || u.height !== undefined) moved.add(id);
    put(target);
    if (u.values) {
      proposed.set(id, u.values);
      if (Object.keys(u.values).some((k) => FIT_KEYS.includes(k))) fit.add(id);
    }
  }
  // 5. edge removals
  const contextEdges = new Set(context.edges.map((e) => e.id));
  const liveEdges = new Set(live.edges.map((e) => e.id));
  for (const id of edit.removeEdges ?? []) if (!contextEdges.has(id) || !liveEdges.has(id)) fail(APPLY_MESSAGES.edgeChanged);
  const named = new Set(edit.removeEdges ?? []);
  const dropped = edges.filter((e) => named.has(e.id) || removed.has(e.source) || removed.has(e.target));
  for (const e of dropped) {
    touch(e.source);
    touch(e.target);
    if (e.data?.readOnly === true || e.data?.inherited === true) fail(APPLY_MESSAGES.managedEdge);
    if (!removed.has(e.target)) fit.add(e.target);
  }
  // 6. groups losing members; removed nodes leave
  for (const id of order) {
    const g = node(id);
    if (g.type !== 'group' || removed.has(id)) continue;
    const members = memberIdsOf(g);
    if (!members.some((m) => removed.has(m))) continue;
    touch(id);
    put({ ...node(id), data: { ...node(id).data, memberIds: members.filter((m) => !removed.has(m)) } });
  }
  const droppedIds = new Set(dropped.map((e) => e.id));
  edges = edges.filter((e) => !droppedIds.has(e.id));
  order = order.filter((id) => !removed.has(id));
  for (const id of removed) nodes.delete(id);
  // 7. group membership
  for (const id of order) {
    const g = node(id);
    if (g.type !== 'group' || !affected.has(id)) continue;
    const members = [...new Set(memberIdsOf(g).map(resolve))];
    if (created.has(id) && members.length < 2) fail(APPLY_MESSAGES.groupSize);
    for (const memberId of members) {
      if (!nodes.has(memberId)) fail(APPLY_MESSAGES.missing);
      touch(memberId);
      const other = order.some((o) => o !== id && node(o).type === 'group' && memberIdsOf(node(o)).includes(memberId));
      if (node(memberId).type === 'group' || other) fail(APPLY_MESSAGES.nested);
    }
    put({ ...g, data: { ...g.data, memberIds: members } });
  }
  // 8. new edges
  const wanted: { source: string; target: string }[] = [];
  for (const c of edit.connect ?? []) {
    const source = resolve(c.source);
    const target = resolve(c.target);
    touch(source);
    touch(target);
    if (removed.has(source) || removed.has(target) || !nodes.has(source) || !nodes.has(target)) fail(APPLY_MESSAGES.removedEnd);
    wanted.push({ source, target });
    fit.add(target);
  }
  // 9. model fit
  const enabled = resources.models.filter((m) => m.status === undefined || m.status === 'enabled');
  const incomingPictures = (id: string) =>
    [...edges, ...wanted.map((w) => ({ ...w, data: { kind: edgeKindOf(w) } }))].filter(
      (e) => e.target === id && e.data?.kind === 'reference' && nodes.has(e.source) && !carriesVideo(node(e.source)),
    ).length;
  function edgeKindOf(w: { source: string; target: string }) {
    const s = nodes.get(w.source);
    const t = nodes.get(w.target);
    return s && t && (s.type === 'image' || s.type === 'generate') && (t.type === 'generate' || t.type === 'video') ? 'reference' : '';
  }
  for (const id of order) {
    if (!fit.has(id)) continue;
    const n = node(id);
    if (n.type !== 'generate' && n.type !== 'video') continue;
    put(fitModel(n, incomingPictures(id), proposed.get(id) ?? {}, enabled));
  }
  // 10. connection rules
  const all = () => order.map(node);
  const models = enabled;
  for (const w of wanted) {
    const verdict = checkConnection(all(), edges, w, models);
    if (!verdict.valid) fail(verdict.reason);
    edges.push(connectNodes(edges, node(w.source), node(w.target), models, ids));
  }
  for (const id of fit) {
    if (!nodes.has(id)) continue;
    for (const e of edges.filter((x) => x.target === id)) {
      const verdict = checkConnection(all(), edges.filter((x) => x.id !== e.id), e, models);
      if (!verdict.valid) fail(verdict.reason);
    }
  }
  // 11. no cycle
  if (hasCycle(order, edges)) fail(APPLY_MESSAGES.cycle);
  // 12. layout
  const laid = layoutSet(edit, order, created, idMap, (id) => node(id), resolve);
  for (const id of laid) touch(id);
  const placed = placeLayout(laid.filter((id) => node(id).type !== 'group'), edit.layout?.direction ?? 'horizontal', Boolean(edit.layout), order.map(node), edges);
  for (const [id, position] of placed) {
    put({ ...node(id), position });
    affected.add(id);
    moved.add(id);
  }
  // 13. group frames
  for (const id of order) {
    const g = node(id);
    if (g.type !== 'group') continue;
    const members = memberIdsOf(g).filter((m) => nodes.has(m));
    if (!affected.has(id) && !members.some((m) => moved.has(m))) continue;
    touch(id);
    const frame = groupFrame(members.map(node));
    if (frame) put({ ...g, ...frame });
  }
  // 14. selection
  const result = order.map((id) => ({ ...node(id), selected: affected.has(id) }));
  return { nodes: result, edges, affectedIds: order.filter((id) => affected.has(id)) };
}

function isUnlockOnly(u: { values?: JsonObject; position?: unknown; width?: number; height?: number }): boolean {
  const keys = Object.keys(u.values ?? {});
  return keys.length === 1 && u.values!.locked === false && !u.position && u.width === undefined && u.height === undefined;
}

const memberIdsOf = (g: CanvasNode): string[] => (Array.isArray(g.data.memberIds) ? (g.data.memberIds as unknown[]).filter((m): m is string => typeof m === 'string') : []);

function fitModel(n: CanvasNode, pictures: number, proposal: JsonObject, enabled: CatalogModel[]): CanvasNode {
  const fail = (m: string): never => {
    throw new Error(m);
  };
  const video = n.type === 'video';
  const candidates = enabled.filter((m) => (m.mediaType ?? 'image') === (video ? 'video' : 'image') && (!video || isUsableVideoModel(m)));
  const current = typeof n.data.model === 'string' ? n.data.model : '';
  let model: CatalogModel | undefined;
  if (current) model = candidates.find((m) => m.id === current) ?? fail(APPLY_MESSAGES.modelGone);
  else {
    model = candidates.find((m) => (video ? methodsForPictures(m, pictures).length > 0 : pictures === 0 || m.capabilities?.supportsImageReferences === true));
    if (!model) {
      if (pictures > 0) fail(APPLY_MESSAGES.noModel);
      return n;
    }
  }
  const caps = model!.capabilities ?? {};
  const aspects = (video ? caps.aspectRatios : model!.aspects) ?? [];
  const resolutions = (video ? caps.resolutions : model!.imageSizes) ?? [];
  if ((typeof proposal.aspect === 'string' && proposal.aspect && !aspects.includes(proposal.aspect)) ||
    (typeof proposal.resolution === 'string' && proposal.resolution && !resolutions.includes(proposal.resolution))) fail(APPLY_MESSAGES.aspect);
  const keep = (value: unknown, list: string[]) => (typeof value === 'string' && list.includes(value) ? value : (list[0] ?? ''));
  let data: JsonObject = { ...n.data, model: model!.id, aspect: keep(n.data.aspect, aspects), resolution: keep(n.data.resolution, resolutions) };
  if (video) {
    const methods = methodsForPictures(model, pictures);
    if (!methods.length && pictures === 0) fail(APPLY_MESSAGES.videoUnavailable);
    if (typeof proposal.method === 'string' && pictures > 0 && !(methods as string[]).includes(proposal.method)) fail(APPLY_MESSAGES.videoMethod);
    if (typeof proposal.durationSeconds === 'number' && Array.isArray(caps.durationsSeconds) && !caps.durationsSeconds.includes(proposal.durationSeconds)) fail(APPLY_MESSAGES.videoDuration);
    if (proposal.generateAudio === true && caps.supportsGenerateAudio !== true) fail(APPLY_MESSAGES.videoAudio);
    if (typeof proposal.catalogMode === 'string' && proposal.catalogMode && !(caps.generationModes ?? []).includes(proposal.catalogMode)) fail(APPLY_MESSAGES.videoMode);
    if (!methods.length) fail('无法建立视频工作流：这个模型不支持当前素材组合，请调整素材或更换模型。');
    const params = normalizeVideoParams(model, {
      aspect: String(data.aspect), resolution: String(data.resolution),
      durationSeconds: typeof data.durationSeconds === 'number' ? data.durationSeconds : 5,
      generateAudio: data.generateAudio === true, catalogMode: typeof data.catalogMode === 'string' ? data.catalogMode : '',
    });
    data = { ...data, method: chooseVideoMethod(String(data.method ?? ''), model, pictures), ...params };
  }
  const next = { ...n, data };
  return data.aspect !== n.data.aspect && !video ? withAspect(next, String(data.aspect)) : next;
}

function hasCycle(order: string[], edges: CanvasEdge[]): boolean {
  const indegree = new Map(order.map((id) => [id, 0]));
  for (const e of edges) if (indegree.has(e.source) && indegree.has(e.target)) indegree.set(e.target, indegree.get(e.target)! + 1);
  const queue = order.filter((id) => indegree.get(id) === 0);
  let seen = 0;
  while (queue.length) {
    const id = queue.shift()!;
    seen++;
    for (const e of edges) {
      if (e.source !== id || !indegree.has(e.target)) continue;
      indegree.set(e.target, indegree.get(e.target)! - 1);
      if (indegree.get(e.target) === 0) queue.push(e.target);
    }
  }
  return seen !== order.length;
}

function layoutSet(
  edit: ReturnType<typeof parseCanvasEdit>,
  order: string[],
  created: Set<string>,
  idMap: Map<string, string>,
  node: (id: string) => CanvasNode,
  resolve: (id: string) => string,
): string[] {
  let chosen: Set<string>;
  if (edit.layout) chosen = new Set(edit.layout.nodeIds ? edit.layout.nodeIds.map(resolve) : order);
  else {
    const positioned = new Set((edit.create ?? []).filter((c) => c.position).map((c) => idMap.get(c.id)!));
    chosen = new Set([...created].filter((id) => !positioned.has(id)));
  }
  for (const id of [...chosen]) {
    const n = node(id);
    if (n?.type === 'group') for (const m of memberIdsOf(n)) if (order.includes(m)) chosen.add(m);
  }
  return order.filter((id) => chosen.has(id));
}

/** Levels by the longest chain inside the set; columns (or rows) of levels from the origin. */
export function placeLayout(
  ids: string[],
  direction: 'horizontal' | 'vertical',
  explicit: boolean,
  all: CanvasNode[],
  edges: CanvasEdge[],
): Map<string, { x: number; y: number }> {
  const out = new Map<string, { x: number; y: number }>();
  if (!ids.length) return out;
  const set = new Set(ids);
  const byId = new Map(all.map((n) => [n.id, n]));
  const level = new Map<string, number>();
  const depth = (id: string, trail: Set<string>): number => {
    if (level.has(id)) return level.get(id)!;
    if (trail.has(id)) return 0;
    trail.add(id);
    let best = 0;
    for (const e of edges) if (e.target === id && set.has(e.source)) best = Math.max(best, depth(e.source, trail) + 1);
    trail.delete(id);
    level.set(id, best);
    return best;
  };
  ids.forEach((id) => depth(id, new Set()));
  const W = (n: CanvasNode) => n.width ?? 340;
  const H = (n: CanvasNode) => n.height ?? 280;
  const members = ids.map((id) => byId.get(id)!);
  let origin: { x: number; y: number };
  if (explicit) origin = { x: Math.min(...members.map((n) => n.position.x)), y: Math.min(...members.map((n) => n.position.y)) };
  else {
    const others = all.filter((n) => !set.has(n.id) && n.type !== 'group');
    origin = { x: others.length ? Math.max(...others.map((n) => n.position.x + W(n))) + 120 : 100, y: 100 };
  }
  const horizontal = direction === 'horizontal';
  const step = (horizontal ? Math.max(...members.map(W)) : Math.max(...members.map(H))) + 120;
  const running = new Map<number, number>();
  for (const n of members) {
    const l = level.get(n.id)!;
    const offset = running.get(l) ?? 0;
    running.set(l, offset + (horizontal ? H(n) : W(n)) + 90);
    out.set(n.id, horizontal ? { x: origin.x + l * step, y: origin.y + offset } : { x: origin.x + offset, y: origin.y + l * step });
  }
  return out;
}
