import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import { fitGroupsToMembers } from '../document';
import type { CanvasEdge, CanvasNode, IdSource } from '../nodes';
import { checkConnection, connectNodes, connectionFeedback, edgeRelationLabel, quoteIntoNewGenerateNode, relatedEdgeIds, removeEdgesKeepingFrames } from './connections';
import { copyCanvasNodes, insertPastedNodes, pasteOffset } from './copyPaste';
import { canvasNodeLabel, findCanvasNodes, snapToGrid } from './find';
import {
  addNodeToGroup, clampMemberMoves, createGroupFromSelection, filterLockedChanges, groupResizeLimits, lockedNodeIds, moveGroupMembers, type NodeChange,
} from './groups';

let counter = 0;
const ids: IdSource = { v4: () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`, now: () => 0, random: () => 0.5 };
const n = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data }, ...extra,
});
const e = (source: string, target: string, kind: string, data: Record<string, unknown> = {}, id = `${source}>${target}`): CanvasEdge => ({
  id, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind, ...data },
});
const imageModel: CatalogModel = { id: 'img', status: 'enabled', capabilities: { supportsImageReferences: true, maxImageReferences: 2 } };
const noRefs: CatalogModel = { id: 'plain', status: 'enabled', capabilities: { supportsImageReferences: false } };
const firstLast: CatalogModel = { id: 'fl', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['first_last'], supportsImageReferences: true } };
const omni: CatalogModel = { id: 'om', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['omni'], supportsImageReferences: true } };
const models = [imageModel, noRefs, firstLast, omni];
const many = (prefix: string, count: number, type = 'image', data: Record<string, unknown> = {}) =>
  Array.from({ length: count }, (_, i) => n(`${prefix}${i}`, type, data));

describe('connection table', () => {
  const text = n('t', 'text');
  const text2 = n('t2', 'text');
  const gen = n('g', 'generate', { model: 'img' });
  const genPlain = n('gp', 'generate', { model: 'plain' });
  const std = n('s', 'standard');
  const std2 = n('s2', 'standard');
  const hw = n('h', 'helpwrite');
  const videoImage = n('vi', 'image', { mediaKind: 'video' });
  const video = n('v', 'video', { model: 'fl' });
  const video2 = n('v2', 'video', { model: 'fl' });
  const skill = n('k', 'skill');
  const folder = n('f', 'folder');
  const model3d = n('m', 'model3d');
  const imgs = many('i', 10);
  const nodes = [text, text2, gen, genPlain, std, std2, hw, videoImage, video, video2, skill, folder, model3d, ...imgs];
  const cases: { name: string; edges?: CanvasEdge[]; source: string; target: string; sourceHandle?: string; stage: string; reason: string }[] = [
    { name: 'a missing node', source: 'nope', target: 'g', stage: 'missing-node', reason: '连接源节点或目标节点不存在。' },
    { name: 'a node to itself', source: 'g', target: 'g', stage: 'self', reason: '不能连接节点自身。' },
    { name: 'a wrong handle', source: 't', target: 'g', sourceHandle: 'in', stage: 'handle', reason: '未命中有效连接句柄：源端应为 out，目标端应为 in。' },
    { name: 'a video image into generate', source: 'vi', target: 'g', stage: 'kind', reason: '该节点暂不支持视频输入' },
    { name: 'a video image into a skill', source: 'vi', target: 'k', stage: 'kind', reason: '该技能暂不支持视频输入' },
    { name: 'a pair without a kind', source: 'g', target: 't', stage: 'kind', reason: '当前节点类型不支持此连接。' },
    { name: 'a duplicate', edges: [e('i0', 'g', 'reference')], source: 'i0', target: 'g', stage: 'duplicate', reason: '相同源节点和目标节点已经存在连线。' },
    { name: 'a second prompt into generate', edges: [e('t2', 'g', 'prompt')], source: 't', target: 'g', stage: 'limit', reason: '目标节点已经有提示词来源。' },
    { name: 'a second standard into help-write', edges: [e('s2', 'h', 'standard_context')], source: 's', target: 'h', stage: 'limit', reason: '目标节点已经有提示词来源。' },
    { name: 'a second prompt into video', edges: [e('t2', 'v', 'prompt')], source: 't', target: 'v', stage: 'limit', reason: '目标节点已经有提示词来源。' },
    { name: 'a video node into a video node', source: 'v2', target: 'v', stage: 'kind', reason: '视频结果暂不能作为参考视频。' },
    { name: 'the 41st video reference', edges: Array.from({ length: 40 }, (_, i) => e(`x${i}`, 'v', 'reference')), source: 'i0', target: 'v', stage: 'limit', reason: '已达到视频素材数量上限。' },
    { name: 'a folder back into its skill', edges: [e('k', 'f', 'artifact')], source: 'f', target: 'k', stage: 'kind', reason: '文件夹与技能不能形成循环，请连接到下一个技能。' },
    { name: 'the 65th skill input', edges: Array.from({ length: 64 }, (_, i) => e(`x${i}`, 'k', 'skill_input')), source: 'i0', target: 'k', stage: 'limit', reason: '最多接入 64 个节点。' },
    { name: 'the 7th photo into a 3D node', edges: imgs.slice(1, 7).map((i) => e(i.id, 'm', 'reference')), source: 'i0', target: 'm', stage: 'limit', reason: '3D 白模最多接入 6 张真实参考图。' },
    { name: 'the 10th image into a standard', edges: imgs.slice(1, 10).map((i) => e(i.id, 's', 'image_input')), source: 'i0', target: 's', stage: 'limit', reason: '规范节点最多接入 9 张源图。' },
    { name: 'a reference into a model without references', source: 'i0', target: 'gp', stage: 'image-model', reason: '目标图片生成模型不支持图片参考，或当前模型不可用。' },
    { name: 'a reference over the model limit', edges: [e('i1', 'g', 'reference'), e('i2', 'g', 'reference')], source: 'i0', target: 'g', stage: 'limit', reason: '目标节点已达到图片参考数量上限。' },
  ];
  it.each(cases)('refuses $name', ({ edges = [], source, target, sourceHandle, stage, reason }) => {
    const check = checkConnection(nodes, edges, { source, target, sourceHandle }, models);
    expect(check).toMatchObject({ valid: false, stage, reason });
    expect(connectionFeedback(check)).toBe(`无法建立连线 [${stage}]：${reason}`);
    expect(connectNodes(nodes, edges, { source, target, sourceHandle }, models, ids)).toBeNull();
  });

  it.each([
    { name: 'a video image into a video node', source: 'vi', target: 'v', reason: '连接条件满足，请在视频节点检查素材要求。' },
    { name: 'a video image into a folder', source: 'vi', target: 'f', reason: '连接条件满足。' },
    { name: 'a text into generate', source: 't', target: 'g', reason: '连接条件满足。' },
    { name: 'the 9th image into a standard', source: 'i0', target: 's', reason: '连接条件满足。', edges: imgs.slice(1, 9).map((i) => e(i.id, 's', 'image_input')) },
  ])('allows $name', ({ source, target, reason, edges = [] }) => {
    expect(checkConnection(nodes, edges, { source, target }, models)).toMatchObject({ valid: true, reason });
  });
});

describe('video frame roles', () => {
  const nodes = [n('v', 'video', { model: 'fl' }), n('o', 'video', { model: 'om' }), ...many('i', 3)];
  it('gives first, last, then reference without omni and keeps a lone frame as first', () => {
    let edges: CanvasEdge[] = [];
    for (const source of ['i0', 'i1', 'i2']) edges = [...edges, connectNodes(nodes, edges, { source, target: 'v' }, models, ids)!];
    expect(edges.map((x) => x.data?.frameRole)).toEqual(['first', 'last', 'reference']);
    const twoFrames = edges.slice(0, 2);
    const left = removeEdgesKeepingFrames(nodes, twoFrames, [twoFrames[0]!.id], models);
    expect(left.map((x) => x.data?.frameRole)).toEqual(['first']);
  });
  it('gives every picture the reference role with omni', () => {
    expect(connectNodes(nodes, [], { source: 'i0', target: 'o' }, models, ids)!.data).toEqual({ kind: 'reference', frameRole: 'reference' });
  });
});

describe('quoting, relations and labels', () => {
  it('quotes only pictures', () => {
    const nodes = [n('i', 'image'), n('t', 'text')];
    expect(quoteIntoNewGenerateNode(nodes, [], 't', { x: 0, y: 0 }, {}, ids)).toEqual({ reason: 'NOT_QUOTE_SOURCE' });
    const quoted = quoteIntoNewGenerateNode(nodes, [], 'i', { x: 5, y: 6 }, { model: 'img' }, ids);
    if (!('nodes' in quoted)) throw new Error('not quoted');
    expect(quoted.edges[0]).toMatchObject({ source: 'i', target: quoted.nodeId, data: { kind: 'reference' } });
  });
  it('relates every edge upstream of the focus and those leaving it', () => {
    const edges = [e('a', 'b', 'reference'), e('b', 'c', 'reference'), e('c', 'd', 'reference'), e('x', 'd', 'reference'), e('c', 'y', 'reference')];
    expect([...relatedEdgeIds(edges, ['c'])].sort()).toEqual(['a>b', 'b>c', 'c>d', 'c>y']);
  });
  it.each([
    ['skill_input', {}, '技能输入'], ['artifact', {}, '交付内容'], ['prompt', {}, '提示词'], ['image_input', {}, '规范输入'],
    ['standard_context', {}, '规范上下文'], ['reference', { frameRole: 'first' }, '首帧'], ['reference', { frameRole: 'last' }, '尾帧'],
    ['reference', { frameRole: 'reference' }, '参考素材'], ['reference', {}, '参考图'],
  ])('labels %s %o as %s', (kind, data, label) => {
    expect(edgeRelationLabel(e('a', 'b', kind, data))).toBe(label);
  });
});

describe('groups and locking', () => {
  const member = (id: string, x: number, y: number, extra: Partial<CanvasNode> = {}) => n(id, 'image', {}, { position: { x, y }, width: 100, height: 100, ...extra });
  const group = (memberIds: string[], data: Record<string, unknown> = {}) =>
    n('G', 'group', { name: 'g', memberIds, ...data }, { position: { x: 0, y: 0 }, width: 500, height: 400 });

  it('frames a selection and refuses fewer than two free nodes', () => {
    const g = createGroupFromSelection([member('a', 100, 100), n('b', 'generate', { results: [{}, {}] }, { position: { x: 300, y: 200 } }), group(['c']), member('c', 0, 0)], ['a', 'b', 'c', 'G'], '  ', ids)!;
    expect(g).toMatchObject({ position: { x: 72, y: 40 }, width: 440 + 56, height: 100 + 180 + 48 + 88, data: { name: '节点组', memberIds: ['a', 'b'] } });
    expect(createGroupFromSelection([member('a', 0, 0), group(['c']), member('c', 0, 0)], ['a', 'c'])).toBeNull();
  });

  it('takes a new node into the smallest group under it, clamped inside, unless locked', () => {
    const big = group([]);
    const small = n('S', 'group', { memberIds: [] }, { position: { x: 10, y: 10 }, width: 200, height: 150 });
    const added = addNodeToGroup([big, small], member('x', 20, 20), undefined);
    expect(added.find((x) => x.id === 'S')).toMatchObject({ width: 200, height: 156, data: { memberIds: ['x'] } });
    expect(added.find((x) => x.id === 'x')!.position).toEqual({ x: 22, y: 54 });
    const locked = addNodeToGroup([{ ...small, data: { ...small.data, locked: true } }], member('x', 20, 20));
    expect(locked[0]!.data.memberIds).toEqual([]);
  });

  it('stops a dragged member 12 inside the frame (44 at the top) and moves others by the same amount', () => {
    const nodes = [group(['a']), member('a', 50, 100), member('b', 600, 600)];
    const changes: NodeChange[] = [
      { type: 'position', id: 'a', position: { x: -200, y: -200 } },
      { type: 'position', id: 'b', position: { x: 0, y: 0 } },
    ];
    const out = clampMemberMoves(nodes, changes) as { position: { x: number; y: number } }[];
    expect(out[0]!.position).toEqual({ x: 12, y: 44 });
    expect(out[1]!.position).toEqual({ x: 562, y: 544 });
  });

  it('carries unlocked members with a moved group', () => {
    const before = [group(['a', 'b']), member('a', 50, 50), member('b', 60, 60, { data: { kind: 'image', locked: true } })];
    const after = [{ ...before[0]!, position: { x: 10, y: 20 } }, before[1]!, before[2]!];
    const moved = moveGroupMembers(before, after, [{ type: 'position', id: 'G', position: { x: 10, y: 20 } }]);
    expect(moved[1]!.position).toEqual({ x: 60, y: 70 });
    expect(moved[2]!.position).toEqual({ x: 60, y: 60 });
  });

  it('keeps members inside while resizing from either side', () => {
    const nodes = [group(['a']), member('a', 100, 150)];
    expect(groupResizeLimits(nodes, 'G', 'left')).toEqual({ minWidth: 500 - 88, minHeight: 262 });
    expect(groupResizeLimits(nodes, 'G', 'top-left')).toEqual({ minWidth: 412, minHeight: 400 - 106 });
    expect(groupResizeLimits(nodes, 'G')).toEqual({ minWidth: 212, minHeight: 262 });
    expect(groupResizeLimits([group([])], 'G')).toEqual({ minWidth: 180, minHeight: 120 });
  });

  it('grows a group around its members but never shrinks it', () => {
    const out = fitGroupsToMembers([group(['a']), member('a', 450, -10)]);
    expect(out[0]).toMatchObject({ position: { x: 0, y: -54 }, width: 562, height: 454 });
  });

  it('locks group members and drops only the user\'s moves and resizes', () => {
    const nodes = [group(['a'], { locked: true }), member('a', 50, 50), member('b', 0, 0)];
    expect([...lockedNodeIds(nodes)].sort()).toEqual(['G', 'a']);
    const changes: NodeChange[] = [
      { type: 'position', id: 'a', position: { x: 1, y: 1 } },
      { type: 'dimensions', id: 'G', dimensions: { width: 1, height: 1 }, resizing: true },
      { type: 'dimensions', id: 'a', dimensions: { width: 1, height: 1 } },
      { type: 'select', id: 'a', selected: true },
      { type: 'position', id: 'b', position: { x: 1, y: 1 } },
    ];
    expect(filterLockedChanges(nodes, changes).map((c) => `${c.type}:${c.id}`)).toEqual(['dimensions:a', 'select:a', 'position:b']);
    expect(filterLockedChanges(nodes, changes, 'program')).toHaveLength(5);
  });
});

describe('copy and paste', () => {
  const nodes: CanvasNode[] = [
    n('G', 'group', { memberIds: ['g', 'x'], locked: true }, { position: { x: 0, y: 0 }, width: 800, height: 600 }),
    n('g', 'generate', { prompt: 'p', taskId: 't1', status: 'succeeded', results: [{ id: 'r' }], selectedResultId: 'r', url: 'u', localPath: '/a.png', locked: true }, { position: { x: 40, y: 60 }, width: 320, height: 320 }),
    n('x', 'text', { text: 'hi' }, { position: { x: 400, y: 60 } }),
    n('h', 'helpwrite', { prompt: 'written', status: 'succeeded' }, { position: { x: 900, y: 0 } }),
    n('s', 'standard', { standardId: 'std' }, { position: { x: 900, y: 400 } }),
    n('o', 'image', {}, { position: { x: 1200, y: 400 } }),
  ];
  const edges = [e('x', 'g', 'prompt'), e('s', 'h', 'standard_context'), e('o', 's', 'image_input'), e('x', 'o', 'reference')];

  it('copies a group with its members and maps memberIds, resetting run data', () => {
    const copy = copyCanvasNodes(nodes, edges, ['G'], { x: 10, y: 10 }, ids);
    expect(copy.nodes.map((c) => c.type)).toEqual(['group', 'generate', 'text']);
    const [g, gen] = copy.nodes;
    expect(g!.data.memberIds).toEqual([copy.idMap.get('g'), copy.idMap.get('x')]);
    expect(g!.data.locked).toBeUndefined();
    expect(gen).toMatchObject({ position: { x: 50, y: 70 }, width: 320, selected: true });
    expect(gen!.data).toMatchObject({ prompt: 'p', taskId: null, status: 'idle', url: '', localPath: '', asset: null });
    expect(gen!.data.attemptId).toMatch(/^00000000/);
    expect(gen!.data).not.toHaveProperty('results');
    expect(gen!.data).not.toHaveProperty('selectedResultId');
    expect(copy.edges).toHaveLength(1);
    expect(copy.edges[0]).toMatchObject({ source: copy.idMap.get('x'), target: copy.idMap.get('g') });
  });

  it('gives a help-write copy an empty prompt and keeps outside inputs of a standard', () => {
    const copy = copyCanvasNodes(nodes, edges, ['h', 's'], { x: 0, y: 0 }, ids);
    expect(copy.nodes.find((c) => c.type === 'helpwrite')!.data.prompt).toBe('');
    expect(copy.edges.map((c) => [c.source, c.target])).toEqual([
      [copy.idMap.get('s'), copy.idMap.get('h')],
      ['o', copy.idMap.get('s')],
    ]);
    const image = copyCanvasNodes(nodes, edges, ['o'], { x: 0, y: 0 }, ids);
    expect(image.edges).toEqual([]);
  });

  it('places a copied member without its group into the same group', () => {
    const open = nodes.map((x) => (x.id === 'G' ? { ...x, data: { ...x.data, locked: false } } : x));
    const copy = copyCanvasNodes(open, edges, ['x'], { x: 24, y: 24 }, ids);
    const out = insertPastedNodes(open, open, copy.nodes, copy.idMap);
    expect(out.find((x) => x.id === 'G')!.data.memberIds).toEqual(['g', 'x', copy.idMap.get('x')]);
    const both = copyCanvasNodes(open, edges, ['G'], { x: 24, y: 24 }, ids);
    const placed = insertPastedNodes(open, open, both.nodes, both.idMap);
    expect(placed.slice(0, 2).map((x) => x.type)).toEqual(['group', 'group']);
    expect(placed.find((x) => x.id === 'G')!.data.memberIds).toEqual(['g', 'x']);
  });

  it.each([
    { pastes: 0, offset: { x: 60, y: 40 } },
    { pastes: 1, offset: { x: 84, y: 64 } },
    { pastes: 9, offset: { x: 156, y: 136 } },
  ])('offsets paste $pastes by the cascade', ({ pastes, offset }) => {
    expect(pasteOffset(nodes, ['G', 'g', 'x'], { x: 100, y: 100 }, pastes)).toEqual(offset);
  });
  it('has no offset without non-group nodes', () => {
    expect(pasteOffset(nodes, ['G'], { x: 100, y: 100 }, 2)).toEqual({ x: 0, y: 0 });
  });
});

describe('find, labels and snapping', () => {
  const nodes = [
    n('G', 'group', { name: '  夏季主图  ', memberIds: ['a'] }),
    n('a', 'generate', { prompt: 'Red Shoes', status: 'failed', errorText: '超时' }),
    n('b', 'text', { text: 'x'.repeat(60) }),
    n('c', 'image', { asset: { name: 'shoe.png' } }),
  ];
  it.each([
    ['', ['G', 'a', 'b', 'c']], ['夏季', ['G', 'a']], ['red shoes', ['a']], ['需要处理', ['a']], ['超时', ['a']], ['shoe.png', ['c']], ['none', []],
  ])('finds %j', (query, found) => {
    expect(findCanvasNodes(nodes, query).map((x) => x.id)).toEqual(found);
  });
  it('labels by kind and the first 48 characters of the detail', () => {
    expect(canvasNodeLabel(nodes[0]!)).toBe('节点组 · 夏季主图');
    expect(canvasNodeLabel(nodes[2]!)).toBe(`文本 · ${'x'.repeat(48)}`);
    expect(canvasNodeLabel(n('f', 'materials'))).toBe('文件夹');
  });
  it.each([
    [{ x: 10, y: 12 }, true, 22, { x: 0, y: 22 }],
    [{ x: 33, y: -12 }, true, 0, { x: 44, y: -22 }],
    [{ x: 10, y: 12 }, false, 22, { x: 10, y: 12 }],
  ])('snaps %o (on %s, grid %s)', (p, on, grid, out) => {
    expect(snapToGrid(p, on, grid)).toEqual(out);
  });
});
