import { describe, expect, test } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { CatalogModel } from '../components/catalog';
import { applyCanvasEdit, placeLayout, type EditResources } from './applyEdit';
import { edge, node, skill } from './testFixtures';

let n = 0;
const ids = { v4: () => `new-${++n}`, now: () => 0, random: () => 0 };
const imageModels: CatalogModel[] = [
  { id: 'plain', status: 'enabled', mediaType: 'image', aspects: ['1:1'], imageSizes: ['1K'] },
  { id: 'refs', status: 'enabled', mediaType: 'image', aspects: ['3:4', '1:1'], imageSizes: ['2K', '4K'], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } },
];
const videoModel: CatalogModel = {
  id: 'vid', status: 'enabled', mediaType: 'video',
  capabilities: { supportedMethods: ['text', 'first_last'], supportsTextToVideo: true, supportsImageReferences: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5, 10], supportsGenerateAudio: false },
};
const resources = (extra: Partial<EditResources> = {}): EditResources => ({
  models: [...imageModels, videoModel], standards: [{ id: 'std' }], skills: [skill('sk', '主图')], activeNodeIds: [], ...extra,
});

function graph(nodes: CanvasNode[], edges: CanvasEdge[] = []) {
  return { nodes, edges };
}
const base = () =>
  graph(
    [
      node('img', 'image', { localPath: '/a.png' }, { position: { x: 0, y: 0 } }),
      node('txt', 'text', { text: '文案' }, { position: { x: 0, y: 300 } }),
      node('gen', 'generate', { prompt: 'p', model: 'refs', aspect: '3:4', resolution: '2K' }, { position: { x: 400, y: 0 } }),
      node('other', 'text', { text: '别的' }, { position: { x: 800, y: 0 } }),
    ],
    [edge('e1', 'img', 'gen', { kind: 'reference' })],
  );
const apply = (edit: unknown, context = base(), live = context, res = resources()) => applyCanvasEdit(edit, context, live, res, ids);

describe('touch test', () => {
  test('a node moved by hand since the request refuses an edit that touches it; others still apply', () => {
    const context = base();
    const live = { ...context, nodes: context.nodes.map((x) => (x.id === 'txt' ? { ...x, position: { x: 5, y: 300 } } : x)) };
    expect(() => apply({ update: [{ nodeId: 'txt', values: { text: '新' } }] }, context, live)).toThrow('相关节点或连线已修改，请重新提出需求。');
    const out = apply({ update: [{ nodeId: 'other', values: { text: '新' } }] }, context, live);
    expect(out.nodes.find((x) => x.id === 'other')!.data.text).toBe('新');
    expect(out.affectedIds).toEqual(['other']);
    expect(out.nodes.filter((x) => x.selected).map((x) => x.id)).toEqual(['other']);
  });

  test('an edge added to a node since the request counts as a change of it', () => {
    const context = base();
    const live = { ...context, edges: [...context.edges, edge('e2', 'txt', 'gen')] };
    expect(() => apply({ update: [{ nodeId: 'txt', values: { text: 'x' } }] }, context, live)).toThrow('相关节点或连线已修改，请重新提出需求。');
  });

  test.each<[string, CanvasNode[], unknown, string]>([
    ['deleted since', [], { removeNodes: ['txt'] }, '节点不在本次上下文中或已删除，请重新提出需求。'],
    ['locked itself', [node('txt', 'text', { text: '文案', locked: true }, { position: { x: 0, y: 300 } })], { update: [{ nodeId: 'txt', values: { text: 'x' } }] }, '节点或所属分组已锁定，请先单独解锁。'],
    ['running', [node('gen', 'generate', { prompt: 'p', model: 'refs', aspect: '3:4', resolution: '2K', status: 'polling' }, { position: { x: 400, y: 0 } })], { removeNodes: ['gen'] }, '节点存在运行中或待确认的任务，请确认任务状态后再编辑。'],
  ])('%s', (_name, replaced, edit, message) => {
    const context = base();
    const nodes = context.nodes.filter((x) => !replaced.some((r) => r.id === x.id) && !(_name === 'deleted since' && x.id === 'txt')).concat(replaced);
    expect(() => apply(edit, graph(nodes, context.edges), graph(nodes, context.edges))).toThrow(message);
  });

  test('busy in a skill run', () => {
    expect(() => apply({ removeNodes: ['other'] }, base(), base(), resources({ activeNodeIds: ['other'] }))).toThrow('节点存在运行中或待确认的任务');
  });

  test('a lone unlock of a node locked itself passes; together with anything else it fails; through a locked group it fails', () => {
    const g = base();
    g.nodes[1] = { ...g.nodes[1]!, data: { ...g.nodes[1]!.data, locked: true } };
    const out = apply({ update: [{ nodeId: 'txt', values: { locked: false } }] }, g, g);
    expect(out.nodes.find((x) => x.id === 'txt')!.data.locked).toBeUndefined();
    expect(() => apply({ update: [{ nodeId: 'txt', values: { locked: false } }], layout: {} }, g, g)).toThrow('解锁必须单独确认。');
    const grouped = graph([...base().nodes, node('grp', 'group', { name: '组', memberIds: ['txt'], locked: true })], base().edges);
    grouped.nodes[1] = { ...grouped.nodes[1]!, data: { ...grouped.nodes[1]!.data, locked: true } };
    expect(() => apply({ update: [{ nodeId: 'txt', values: { locked: false } }] }, grouped, grouped)).toThrow('节点或所属分组已锁定，请先单独解锁。');
  });
});

describe('per-step rules', () => {
  test.each<[string, unknown, string]>([
    ['create and remove', { create: [{ id: 't', kind: 'text' }], removeNodes: ['t'] }, '同一建议不能同时新建和删除节点。'],
    ['remove and update', { removeNodes: ['txt'], update: [{ nodeId: 'txt', values: { text: 'x' } }] }, '同一建议不能同时删除和修改节点。'],
    ['create over a live id', { create: [{ id: 'txt', kind: 'text' }] }, '新节点标识与已有节点冲突。'],
    ['text on a generate node', { update: [{ nodeId: 'gen', values: { text: 'x' } }] }, '画布编辑：包含不支持的字段'],
    ['unknown standard', { create: [{ id: 's', kind: 'standard', values: { standardId: 'gone' } }] }, '指定规范已不存在，请重新选择。'],
    ['unknown skill', { create: [{ id: 's', kind: 'skill', values: { skillId: 'gone' } }] }, '指定技能不存在。'],
    ['missing edge', { removeEdges: ['nope'] }, '待删除连线已变化。'],
    ['a group of one', { create: [{ id: 'g', kind: 'group', values: { memberIds: ['txt'] } }] }, '分组至少需要两个节点，请重新选择成员。'],
    ['connect a removed node', { removeNodes: ['txt'], connect: [{ source: 'txt', target: 'gen' }] }, '不能连接已删除节点。'],
    ['a connection the rules refuse', { connect: [{ source: 'gen', target: 'txt' }] }, '当前节点类型不支持此连接。'],
    ['a model no longer offered', { update: [{ nodeId: 'gen', values: { model: 'gone' } }] }, '指定模型已不可用，请重新选择。'],
    ['an aspect the model lacks', { update: [{ nodeId: 'gen', values: { aspect: '21:9' } }] }, '模型不支持指定比例或清晰度。'],
    ['video audio unsupported', { create: [{ id: 'v', kind: 'video', values: { generateAudio: true } }] }, '视频模型不支持生成音频。'],
    ['video duration not offered', { create: [{ id: 'v', kind: 'video', values: { durationSeconds: 7 } }] }, '视频模型不支持指定时长。'],
  ])('%s', (_name, edit, message) => {
    const before = JSON.stringify(base());
    expect(() => apply(edit)).toThrow(message);
    expect(JSON.stringify(base())).toBe(before);
  });

  test('managed edges cannot be dropped', () => {
    const g = graph(base().nodes, [edge('e1', 'img', 'gen', { kind: 'reference', readOnly: true })]);
    expect(() => apply({ removeEdges: ['e1'] }, g, g)).toThrow('不能修改工作流托管连线。');
    expect(() => apply({ removeNodes: ['img'] }, g, g)).toThrow('不能修改工作流托管连线。');
  });

  test('copying a group is refused, copying a node resets its run data', () => {
    const g = graph([...base().nodes, node('grp', 'group', { name: '组', memberIds: ['txt', 'other'] })], base().edges);
    expect(() => apply({ copy: [{ id: 'k', sourceId: 'grp' }] }, g, g)).toThrow('复制分组请逐个复制成员并新建分组。');
    const running = graph(base().nodes.map((x) => (x.id === 'gen' ? { ...x, data: { ...x.data, status: 'succeeded', taskId: 't1', results: [{}] } } : x)), base().edges);
    const out = apply({ copy: [{ id: 'k', sourceId: 'gen' }] }, running, running);
    const copy = out.nodes.find((x) => x.id === out.affectedIds.find((id) => id.startsWith('new-')))!;
    expect(copy.data).toMatchObject({ status: 'idle', taskId: null, prompt: 'p' });
    expect(copy.data.results).toBeUndefined();
  });

  test('removing a node drops its edges and its group membership', () => {
    const g = graph([...base().nodes, node('grp', 'group', { name: '组', memberIds: ['img', 'txt'] })], base().edges);
    const out = apply({ removeNodes: ['img'] }, g, g);
    expect(out.nodes.some((x) => x.id === 'img')).toBe(false);
    expect(out.edges).toEqual([]);
    expect(out.nodes.find((x) => x.id === 'grp')!.data.memberIds).toEqual(['txt']);
  });

  test('a skill node set to a skill takes its published version', () => {
    const out = apply({ create: [{ id: 's', kind: 'skill', values: { skillId: 'sk', brief: '三张' } }] });
    const made = out.nodes.find((x) => x.type === 'skill')!;
    expect(made.data).toMatchObject({ skillId: 'sk', skillVersion: 1, brief: '三张', snapshot: { name: '主图', version: 1 } });
  });
});

describe('model fit', () => {
  test('a new generate node with one picture reference gets the first model that takes references, its first aspect and resolution', () => {
    const out = apply({ create: [{ id: 'g2', kind: 'generate' }], connect: [{ source: 'img', target: 'g2' }] });
    const made = out.nodes.find((x) => x.id === out.affectedIds.find((id) => id.startsWith('new-')))!;
    expect(made.data).toMatchObject({ model: 'refs', aspect: '3:4', resolution: '2K' });
    expect(out.edges).toHaveLength(2);
  });

  test('no model takes references: refused', () => {
    const res = resources({ models: [imageModels[0]!] });
    expect(() => apply({ create: [{ id: 'g2', kind: 'generate' }], connect: [{ source: 'img', target: 'g2' }] }, base(), base(), res)).toThrow('当前没有支持该参考图工作流的模型。');
  });

  test('a new video node with a picture takes the frame role, the method and the parameters of its model', () => {
    const out = apply({ create: [{ id: 'v', kind: 'video' }], connect: [{ source: 'img', target: 'v' }] });
    const video = out.nodes.find((x) => x.type === 'video')!;
    expect(video.data).toMatchObject({ model: 'vid', method: 'first_last', aspect: '16:9', resolution: '720p', durationSeconds: 5 });
    expect(out.edges.find((e) => e.target === video.id)!.data).toEqual({ kind: 'reference', frameRole: 'first' });
  });
});

describe('cycles and layout', () => {
  test('a chain back to itself is refused and changes nothing', () => {
    const g = graph([node('a', 'skill'), node('f', 'folder'), node('b', 'skill')], [edge('e1', 'a', 'f', { kind: 'artifact' }), edge('e2', 'f', 'b', { kind: 'skill_input' })]);
    const before = JSON.stringify(g);
    expect(() => apply({ connect: [{ source: 'b', target: 'f' }] }, g, g)).toThrow();
    expect(JSON.stringify(g)).toBe(before);
  });

  test('the topological check refuses a cycle the pair rule misses', () => {
    const g = graph([node('h', 'helpwrite'), node('s', 'standard'), node('i', 'image')], [edge('e1', 's', 'h', { kind: 'standard_context' })]);
    // No rule leads from helpwrite back to standard, so build the cycle by hand in the live graph.
    const live = graph(g.nodes, [...g.edges, edge('e2', 'h', 's', { kind: 'x' })]);
    expect(() => apply({ layout: { nodeIds: ['i'] } }, live, live)).toThrow('工作流不能包含循环连线。');
  });

  test('new nodes without positions are placed right of the others in columns by level', () => {
    const out = apply({
      create: [{ id: 'a', kind: 'text' }, { id: 'b', kind: 'generate' }, { id: 'c', kind: 'text', position: { x: 5, y: 5 } }],
      connect: [{ source: 'a', target: 'b' }],
    }, base(), base(), resources({ models: [imageModels[0]!] }));
    const [a, b, c] = out.nodes.slice(-3);
    // largest right edge: "other" at 800 + 300 = 1100, plus 120.
    expect(a!.position).toEqual({ x: 1220, y: 100 });
    // step = widest new node (generate 320) + 120.
    expect(b!.position).toEqual({ x: 1220 + 440, y: 100 });
    expect(c!.position).toEqual({ x: 5, y: 5 });
  });

  test('placeLayout: vertical rows from the smallest corner', () => {
    const nodes = [node('a', 'text', {}, { position: { x: 50, y: 70 }, width: 200, height: 100 }), node('b', 'text', {}, { position: { x: 10, y: 500 }, width: 100, height: 300 }), node('c', 'text', {}, { position: { x: 0, y: 0 }, width: undefined, height: undefined })];
    const out = placeLayout(['a', 'b', 'c'], 'vertical', true, nodes, [edge('e', 'a', 'b')]);
    expect(Object.fromEntries(out)).toEqual({
      a: { x: 0, y: 0 },
      c: { x: 0 + 200 + 90, y: 0 },
      b: { x: 0, y: 300 + 120 },
    });
  });

  test('a moved group brings its members and is refitted', () => {
    const g = graph([...base().nodes, node('grp', 'group', { name: '组', memberIds: ['txt', 'other'] }, { position: { x: -28, y: 240 } })], base().edges);
    const out = apply({ update: [{ nodeId: 'grp', position: { x: 72, y: 240 } }] }, g, g);
    expect(out.nodes.find((x) => x.id === 'txt')!.position).toEqual({ x: 100, y: 300 });
    expect(out.nodes.find((x) => x.id === 'other')!.position).toEqual({ x: 900, y: 0 });
    expect(out.nodes.find((x) => x.id === 'grp')).toMatchObject({ position: { x: 72, y: -60 }, width: 800 + 300 + 56, height: 500 + 88 });
  });
});
