import { describe, expect, test } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import {
  buildCanvasEditContext,
  describeCanvasEdit,
  edgeEditFingerprint,
  graphEditFingerprint,
  nodeEditFingerprint,
  parseCanvasEdit,
  readEditValues,
  verifyEditContext,
  type EditRequestContext,
} from './canvasOps';
import { parseAssistantProposals } from './proposalList';

const node = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, width: 300, height: 200, data: { kind: type, ...data }, ...extra,
});
const edge = (id: string, source: string, target: string, data: Record<string, unknown> = { kind: 'prompt' }): CanvasEdge => ({
  id, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data,
});
const creates = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `c${i}`, kind: 'text' }));
const copies = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `k${i}`, sourceId: 'a' }));
const ids = (n: number, p = 'n') => Array.from({ length: n }, (_, i) => `${p}${i}`);
const pass = Symbol('pass');

describe('canvas edit format', () => {
  test.each<[string, unknown, string | typeof pass]>([
    ['not an object', [], '对象格式无效'],
    ['unknown key', { create: [], foo: 1 }, '包含不支持的字段'],
    ['empty edit', {}, '没有可应用的修改'],
    ['only empty lists', { create: [], removeNodes: [] }, '没有可应用的修改'],
    ['a layout alone', { layout: {} }, pass],
    ['24 creates', { create: creates(24) }, pass],
    ['25 creates', { create: creates(25) }, '列表数量超限'],
    ['20 creates and 4 copies', { create: creates(20), copy: copies(4) }, pass],
    ['20 creates and 5 copies', { create: creates(20), copy: copies(5) }, '一次最多新建或复制 24 个节点'],
    ['create and copy share an id', { create: [{ id: 'x', kind: 'text' }], copy: [{ id: 'x', sourceId: 'a' }] }, '标识重复'],
    ['unknown kind', { create: [{ id: 'x', kind: 'materials' }] }, '未知节点类型'],
    ['id of 120', { removeNodes: ['a'.repeat(120)] }, pass],
    ['id of 121', { removeNodes: ['a'.repeat(121)] }, '文字或标识无效'],
    ['blank id', { removeNodes: ['  '] }, '文字或标识无效'],
    ['number id', { removeNodes: [3] }, '文字或标识无效'],
    ['list not an array', { removeNodes: 'a' }, '列表数量超限'],
    ['64 removals', { removeNodes: ids(64) }, pass],
    ['65 removals', { removeNodes: ids(65) }, '列表数量超限'],
    ['repeated removal', { removeEdges: ['e', 'e'] }, '标识重复'],
    ['64 connects', { connect: ids(64).map((s) => ({ source: s, target: 't' })) }, pass],
    ['65 connects', { connect: ids(65).map((s) => ({ source: s, target: 't' })) }, '列表数量超限'],
    ['40 updates', { update: ids(40).map((nodeId) => ({ nodeId, values: {} })) }, pass],
    ['41 updates', { update: ids(41).map((nodeId) => ({ nodeId, values: {} })) }, '列表数量超限'],
    ['update twice', { update: [{ nodeId: 'a', width: 200 }, { nodeId: 'a', height: 200 }] }, '标识重复'],
    ['update with nothing', { update: [{ nodeId: 'a' }] }, '修改内容为空'],
    ['update with empty values', { update: [{ nodeId: 'a', values: {} }] }, pass],
    ['width 120 and 4000', { update: [{ nodeId: 'a', width: 120, height: 4000 }] }, pass],
    ['width 119', { update: [{ nodeId: 'a', width: 119 }] }, '数值超出范围'],
    ['height 4001', { update: [{ nodeId: 'a', height: 4001 }] }, '数值超出范围'],
    ['position at the edge', { update: [{ nodeId: 'a', position: { x: -1_000_000, y: 1_000_000 } }] }, pass],
    ['position past the edge', { update: [{ nodeId: 'a', position: { x: 1_000_001, y: 0 } }] }, '数值超出范围'],
    ['position with z', { update: [{ nodeId: 'a', position: { x: 0, y: 0, z: 0 } }] }, '包含不支持的字段'],
    ['position NaN', { update: [{ nodeId: 'a', position: { x: Number.NaN, y: 0 } }] }, '数值超出范围'],
    ['layout direction', { layout: { direction: 'diagonal' } }, '排列方向无效'],
    ['80 layout ids', { layout: { nodeIds: ids(80) } }, pass],
    ['81 layout ids', { layout: { nodeIds: ids(81) } }, '列表数量超限'],
    ['repeated layout ids', { layout: { nodeIds: ['a', 'a'] } }, '标识重复'],
    ['update may name any editable key', { update: [{ nodeId: 'g', values: { text: 'x' } }] }, pass],
    ['create only its own keys', { create: [{ id: 'x', kind: 'generate', values: { text: 'x' } }] }, '包含不支持的字段'],
  ])('%s', (_name, edit, expected) => {
    if (expected === pass) expect(() => parseCanvasEdit(edit)).not.toThrow();
    else expect(() => parseCanvasEdit(edit)).toThrow(`画布编辑：${expected}`);
  });

  test('normal form keeps only given lists and fills the direction', () => {
    expect(parseCanvasEdit({ layout: { nodeIds: ['a'] }, removeEdges: ['e'] })).toEqual({
      layout: { nodeIds: ['a'], direction: 'horizontal' },
      removeEdges: ['e'],
    });
  });
});

describe('edit values', () => {
  test.each<[string, Record<string, unknown>, string | null, string | typeof pass]>([
    ['count 1 and 4', { count: 4 }, 'generate', pass],
    ['count 2.5', { count: 2.5 }, 'generate', '数值超出范围'],
    ['count 5', { count: 5 }, 'generate', '数值超出范围'],
    ['count 0', { count: 0 }, 'generate', '数值超出范围'],
    ['duration -1', { durationSeconds: -1 }, 'video', pass],
    ['duration 600', { durationSeconds: 600 }, 'video', pass],
    ['duration -2', { durationSeconds: -2 }, 'video', '数值超出范围'],
    ['duration 601', { durationSeconds: 601 }, 'video', '数值超出范围'],
    ['target length 100', { targetLength: 100 }, 'standard', pass],
    ['target length 99', { targetLength: 99 }, 'standard', '数值超出范围'],
    ['target length 10001', { targetLength: 10_001 }, 'standard', '数值超出范围'],
    ['temperature 2', { temperature: 2 }, 'standard', pass],
    ['temperature 2.01', { temperature: 2.01 }, 'standard', '数值超出范围'],
    ['temperature infinite', { temperature: Infinity }, 'standard', '数值超出范围'],
    ['method omni', { method: 'omni' }, 'video', pass],
    ['method i2v', { method: 'i2v' }, 'video', '视频方式无效'],
    ['locked text', { locked: 'yes' }, 'text', '开关无效'],
    ['audio number', { generateAudio: 1 }, 'video', '开关无效'],
    ['text of 24000', { text: 'a'.repeat(24_000) }, 'text', pass],
    ['text of 24001', { text: 'a'.repeat(24_001) }, 'text', '文字或标识无效'],
    ['empty prompt', { prompt: '' }, 'generate', pass],
    ['negative of 4001', { negative: 'a'.repeat(4_001) }, 'generate', '文字或标识无效'],
    ['model of 160', { model: 'm'.repeat(160) }, 'generate', pass],
    ['model of 161', { model: 'm'.repeat(161) }, 'generate', '文字或标识无效'],
    ['40 members', { memberIds: ids(40) }, 'group', pass],
    ['41 members', { memberIds: ids(41) }, 'group', '列表数量超限'],
    ['repeated members', { memberIds: ['a', 'a'] }, 'group', '标识重复'],
    ['image takes only the lock', { locked: true }, 'image', pass],
    ['image with prompt', { prompt: '' }, 'image', '包含不支持的字段'],
    ['any key for updates', { text: '', brief: '', name: '' }, null, pass],
    ['unknown key for updates', { status: 'idle' }, null, '包含不支持的字段'],
  ])('%s', (_name, values, kind, expected) => {
    if (expected === pass) expect(readEditValues(values, kind)).toEqual(values);
    else expect(() => readEditValues(values, kind)).toThrow(`画布编辑：${expected}`);
  });
});

describe('proposal lists', () => {
  const nav = { type: 'navigate', title: '打开', view: 'history' };
  test.each<[string, unknown, string | typeof pass]>([
    ['not an array', {}, '助手操作建议数量无效'],
    ['four valid', [nav, nav, nav, nav], pass],
    ['five valid', [nav, nav, nav, nav, nav], '助手操作建议数量无效'],
    ['entry not an object', [null], '助手操作建议无效'],
    ['unknown type', [{ type: 'delete_project', title: 'x' }], '助手提出了不支持的操作'],
    ['blank title', [{ ...nav, title: ' ' }], '助手操作字段无效'],
    ['title of 201', [{ ...nav, title: 'a'.repeat(201) }], '助手操作字段无效'],
    ['extra key', [{ ...nav, edit: {} }], '助手包含不支持的操作字段'],
    ['unknown page', [{ ...nav, view: 'canvas' }], '不支持的页面'],
    ['project name of 100', [{ type: 'create_project', title: 't', name: ` ${'n'.repeat(100)} ` }], pass],
    ['project name of 101', [{ type: 'create_project', title: 't', name: 'n'.repeat(101) }], '助手操作字段无效'],
    ['project with navigate', [{ type: 'create_project', title: 't', name: 'n' }, nav], '新建画布必须单独执行，后续操作需使用新画布上下文。'],
    ['blank text', [{ type: 'create_text', title: 't', text: '' }], '助手操作字段无效'],
    ['update text without node', [{ type: 'update_text', title: 't', text: 'x' }], '助手操作字段无效'],
    ['skill with other keys', [{ type: 'create_skill', title: 't', skill: { name: 'a', instructions: 'b', standardIds: [] } }], '技能草稿字段无效'],
    ['skill not an object', [{ type: 'create_skill', title: 't', skill: 'x' }], '技能草稿字段无效'],
    ['skill without instructions', [{ type: 'create_skill', title: 't', skill: { name: 'a' } }], '技能名称和指令不能为空'],
    ['bad edit', [{ type: 'edit_canvas', title: 't', edit: {} }], '画布编辑：没有可应用的修改'],
    ['plan without steps', [{ type: 'workflow', title: 't', plan: { title: 'p', steps: [] } }], '执行步骤数量必须为 1–24'],
  ])('%s', (_name, list, expected) => {
    if (expected === pass) expect(() => parseAssistantProposals(list)).not.toThrow();
    else expect(() => parseAssistantProposals(list)).toThrow(expected);
  });

  test('names are trimmed and skills normalised', () => {
    const [project] = parseAssistantProposals([{ type: 'create_project', title: 't', name: '  春季  ' }]);
    expect(project).toEqual({ type: 'create_project', title: 't', name: '春季' });
    const [skill] = parseAssistantProposals([{ type: 'create_skill', title: 't', skill: { name: '主图', instructions: '做' } }]);
    expect(skill).toEqual({
      type: 'create_skill', title: 't',
      skill: { name: '主图', description: '', instructions: '做', inputHint: '', outputHint: '', referenceNotes: '', standardIds: [] },
    });
  });
});

describe('canvas context', () => {
  test('leaves out materials and hidden nodes, puts the selection first and cuts at the caps', () => {
    const nodes = [
      node('m', 'materials'),
      node('h', 'text', {}, { hidden: true }),
      ...ids(85).map((id) => node(id, 'text', { text: 'x'.repeat(2100) })),
    ];
    nodes[50] = { ...nodes[50]!, selected: true };
    const edges = ids(84).map((id, i) => edge(`e${i}`, id, `n${i + 1}`));
    const context = buildCanvasEditContext({ nodes, edges });
    expect(context.nodes).toHaveLength(80);
    expect(context.nodes[0]!.id).toBe(nodes[50]!.id);
    expect(context.nodes.some((n) => n.id === 'm' || n.id === 'h')).toBe(false);
    expect((context.nodes[0]!.values.text as string).length).toBe(2000);
    expect(context.edges.every((e) => context.nodes.some((n) => n.id === e.target))).toBe(true);
    expect(context.truncated).toBe(true);
  });

  test('160 edges pass, 161 are cut', () => {
    const nodes = [node('a', 'text'), node('b', 'generate')];
    const many = (n: number) => Array.from({ length: n }, (_, i) => edge(`e${i}`, 'a', 'b'));
    expect(buildCanvasEditContext({ nodes, edges: many(160) })).toMatchObject({ truncated: false });
    const cut = buildCanvasEditContext({ nodes, edges: many(161) });
    expect(cut.edges).toHaveLength(160);
    expect(cut.truncated).toBe(true);
  });

  test('locks through groups, busy nodes, edge flags and group members', () => {
    const nodes = [
      node('g', 'group', { name: '组', memberIds: ids(41), locked: true }),
      node('n0', 'generate', { prompt: 'p', status: 'polling', errorText: 'x' }),
      node('n1', 'skill', { skillId: 's', brief: 'b', runId: 'r' }),
    ];
    const context = buildCanvasEditContext({ nodes, edges: [edge('e', 'n0', 'n1', { kind: 'skill_input', inherited: true })] }, ['n1']);
    expect(context.nodes.map((n) => [n.id, n.locked, n.busy])).toEqual([['g', true, false], ['n0', true, true], ['n1', true, true]]);
    expect(context.nodes[1]!.values).toEqual({ prompt: 'p' });
    expect(context.nodes[0]!.values.memberIds).toHaveLength(40);
    expect(context.nodes[0]!.label).toBe('分组');
    expect(context.edges).toEqual([{ id: 'e', source: 'n0', target: 'n1', kind: 'skill_input', readOnly: true }]);
    expect(context.truncated).toBe(true);
  });
});

describe('fingerprints', () => {
  test('selection does not change them, content does', () => {
    const a = node('a', 'text', { text: 'x' });
    expect(nodeEditFingerprint({ ...a, selected: true })).toBe(nodeEditFingerprint(a));
    expect(nodeEditFingerprint({ ...a, position: { x: 1, y: 0 } })).not.toBe(nodeEditFingerprint(a));
    const e = edge('e', 'a', 'b');
    expect(edgeEditFingerprint({ ...e, selected: true })).toBe(edgeEditFingerprint(e));
    expect(graphEditFingerprint({ nodes: [a], edges: [e] })).not.toBe(graphEditFingerprint({ nodes: [a], edges: [] }));
  });
});

describe('context check', () => {
  const canvasNodes = [
    node('text-node-1', 'text', { text: 't' }),
    node('gen-node-1', 'generate', { prompt: 'p' }),
    node('skill-node', 'skill', { skillId: '' }),
    ...ids(80).map((id) => node(id, 'text')),
  ];
  const context: EditRequestContext = {
    projectId: 'p1',
    canvas: buildCanvasEditContext({ nodes: canvasNodes, edges: [edge('e1', 'text-node-1', 'gen-node-1')] }),
    availableModels: [{ id: 'img', mediaType: 'image' }, { id: 'vid', mediaType: 'video' }],
    availableStandards: [{ id: 'std' }],
    availableSkills: [{ id: 'sk' }],
  };
  test.each<[string, unknown, string | typeof pass]>([
    ['connect a temporary id', { create: [{ id: 't1', kind: 'text' }], connect: [{ source: 't1', target: 'gen-node-1' }] }, pass],
    ['connect a node beyond the first 80', { connect: [{ source: 'n79', target: 'gen-node-1' }] }, '节点不在本次上下文内'],
    ['create id of a node', { create: [{ id: 'gen-node-1', kind: 'text' }] }, '临时标识与已有节点冲突'],
    ['copy of an unknown source', { copy: [{ id: 'k', sourceId: 'nope' }] }, '复制来源无效'],
    ['copy id of a node', { copy: [{ id: 'gen-node-1', sourceId: 'text-node-1' }] }, '复制来源无效'],
    ['update a copy with its source kind', { copy: [{ id: 'k', sourceId: 'text-node-1' }], update: [{ nodeId: 'k', values: { text: 'x' } }] }, pass],
    ['unknown group member', { create: [{ id: 'g', kind: 'group', values: { memberIds: ['zzz'] } }] }, '节点不在本次上下文内'],
    ['unknown edge', { removeEdges: ['e2'] }, '连线不在本次上下文内'],
    ['text on a generate node', { update: [{ nodeId: 'gen-node-1', values: { text: 'x' } }] }, '包含不支持的字段'],
    ['video model on an image node', { update: [{ nodeId: 'gen-node-1', values: { model: 'vid' } }] }, '模型不可用'],
    ['image model on a generate node', { update: [{ nodeId: 'gen-node-1', values: { model: 'img' } }] }, pass],
    ['video model on a video node', { create: [{ id: 'v', kind: 'video', values: { model: 'vid' } }] }, pass],
    ['unknown standard', { create: [{ id: 's', kind: 'standard', values: { standardId: 'x' } }] }, '规范不可用'],
    ['unknown skill', { update: [{ nodeId: 'skill-node', values: { skillId: 'x' } }] }, '技能不可用'],
    ['empty skill resets', { update: [{ nodeId: 'skill-node', values: { skillId: '' } }] }, pass],
  ])('%s', (_name, edit, expected) => {
    if (expected === pass) expect(() => verifyEditContext(edit, context)).not.toThrow();
    else expect(() => verifyEditContext(edit, context)).toThrow(`画布编辑：${expected}`);
  });

  test('needs a project and a canvas', () => {
    expect(() => verifyEditContext({ layout: {} }, { ...context, projectId: '' })).toThrow('画布编辑：需要当前画布上下文');
    expect(() => verifyEditContext({ layout: {} }, { projectId: 'p1' })).toThrow('画布编辑：需要当前画布上下文');
  });
});

describe('edit summary', () => {
  const graph = {
    nodes: [
      node('0123456789ab', 'text', { text: '这是一段超过二十四个字的文字，用来检查摘要截断是否在正确的位置发生' }),
      node('abcdefgh-group', 'group', { name: '主图组', memberIds: [] }),
      node('gen-0001-xyz', 'generate'),
    ],
  };
  test('creates, copies, updates, edges, removals and layout', () => {
    const edit = parseCanvasEdit({
      create: [{ id: 't1', kind: 'generate', values: { prompt: '红色杯子', count: 2 } }, { id: 't2', kind: 'video', values: { generateAudio: false } }],
      copy: [{ id: 'k1', sourceId: 'gen-0001-xyz' }],
      update: [{ nodeId: 'abcdefgh-group', position: { x: 1, y: 2 }, width: 500, values: { memberIds: ['t1', 'k1'], locked: true } }],
      connect: [{ source: '0123456789ab', target: 't1' }, { source: 'k1', target: 't2' }],
      removeNodes: ['gen-0001-xyz', 'other'],
      removeEdges: ['e1'],
      layout: { direction: 'vertical' },
    });
    expect(describeCanvasEdit(edit, graph)).toBe(
      [
        '新建 生成图片 1',
        '提示词：红色杯子',
        '数量：2',
        '新建 生成视频 2',
        '生成音频：否',
        '复制 1 个节点（不复制生成任务）',
        '修改 分组「主图组」（abcdefgh），移动位置，调整大小',
        '分组成员：生成图片 1、副本 1',
        '锁定：是',
        '建立 2 条连线：',
        '文本「这是一段超过二十四个字的文字，用来检查摘要截断是」（01234567） → 生成图片 1',
        '副本 1 → 生成视频 2',
        '删除 2 个节点及相关连线：生成图片（gen-0001）、other',
        '删除 1 条连线',
        '整理为纵向布局',
        '应用后可撤销；图片、视频和技能仍需在节点检查后运行。',
      ].join('\n'),
    );
  });

  test('a lone layout reads horizontal', () => {
    expect(describeCanvasEdit(parseCanvasEdit({ layout: {} }), graph)).toBe('整理为横向布局\n应用后可撤销；图片、视频和技能仍需在节点检查后运行。');
  });
});
