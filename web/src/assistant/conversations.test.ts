import { describe, expect, test, vi } from 'vitest';
import { AssistantConversations, type ConversationRoot, type ConversationServices } from './conversations';
import type { SkillWorkspaceLike } from './skillPort';
import { mentionedSkills, skillContextText } from './skillPort';
import { edge, node, session, skill, testIds, workspace } from './testFixtures';

function setup(root: Partial<ConversationRoot> = {}, ws: SkillWorkspaceLike = workspace()) {
  let doc: SkillWorkspaceLike | null = ws;
  const state: ConversationRoot = {
    projectId: 'p1', projectName: '春季', currentView: 'projects', nodes: [], edges: [], standards: [], models: [],
    canCreateProject: true, canCommitGraph: true, hasCanvasServices: true, ...root,
  };
  const chat = vi.fn(async (_payload: Record<string, unknown>, _images: string[]) => ({ reply: 'ok' }));
  const services: ConversationServices = {
    getWorkspace: () => doc,
    update: async (change) => void (doc = change(doc!)),
    root: () => state,
    readRunMaterials: vi.fn(async () => ({ text: '材料文字', notes: ['部分未读'], images: ['/m/1.png'] })),
    chat,
    refreshBalance: vi.fn(),
    newId: testIds,
    now: () => '2026-02-01T00:00:00.000Z',
    notify: vi.fn(),
    onSkillSession: vi.fn(),
    prepare: vi.fn(() => ['action']),
  };
  const c = new AssistantConversations(services);
  const payload = (requestId: string, content = '你好', brief?: string) => ({
    requestId, mode: 'chat', messages: [{ role: 'user', content }], context: { ...c.requestContext(), ...(brief ? { brief } : {}), executionMode: 'automatic' },
  });
  return { c, services, state, chat, payload, doc: () => doc! };
}

describe('choosing a conversation', () => {
  test('a general conversation may act on the open canvas until the project closes', () => {
    const { c, state } = setup({ projectId: '', projectName: '' });
    c.open();
    expect(c.shown?.scope).toEqual({ kind: 'project', id: 'general', label: '通用对话' });
    expect(c.requestContext().canvas).toBeUndefined();
    state.projectId = 'p1';
    expect(c.scopeLabel()).toBe('通用对话 · 可操作当前打开的画布');
    expect(c.requestContext()).toMatchObject({ projectId: 'p1', canvas: { nodes: [] } });
    state.projectId = '';
    expect(c.scopeLabel()).toBe('通用对话');
    expect(c.requestContext().canvas).toBeUndefined();
  });

  test('labels of a selection and of a project not open', () => {
    const { c, state } = setup({ nodes: [node('a', 'text', {}, { selected: true }), node('b', 'text')] });
    c.open();
    expect(c.scopeLabel()).toBe('春季 · 已选 1 个节点');
    state.projectId = 'p2';
    expect(c.scopeLabel()).toBe('春季 · 打开原项目可继续操作');
  });

  test('the latest conversation of the scope, skill conversations on the skills page, unknown ids', () => {
    const ws = workspace({
      sessions: [
        session('old', { kind: 'project', id: 'p1', label: '春季' }, '2026-01-01T00:00:00.000Z'),
        session('new', { kind: 'project', id: 'p1', label: '春季' }, '2026-01-02T00:00:00.000Z'),
        session('sk', { kind: 'skill', id: 'skill-1', label: '主图' }),
      ],
    });
    const { c, services } = setup({}, ws);
    c.open();
    expect(c.shown?.id).toBe('new');
    c.open('sk');
    expect(services.onSkillSession).toHaveBeenCalledWith('skill-1', 'sk');
    expect(c.visible).toBe(false);
    c.open('nope');
    expect(services.notify).toHaveBeenCalledWith('找不到这段对话，请从最近记录重新选择。');
  });

  test('busy: switching and starting anew are refused; no workspace refuses everything', () => {
    const ws = workspace({ sessions: [session('a', { kind: 'project', id: 'p1', label: '春季' }), session('b', { kind: 'project', id: 'p1', label: '春季' })] });
    const { c, services } = setup({}, ws);
    c.open('a');
    c.setBusy(true);
    c.open('b');
    c.startNew();
    expect(c.shown?.id).toBe('a');
    expect(services.notify).toHaveBeenCalledTimes(2);
    expect(services.notify).toHaveBeenCalledWith('当前回复仍在处理中，完成后可切换或新建对话。');
    const empty = new AssistantConversations({ ...services, getWorkspace: () => null });
    empty.open();
    expect(services.notify).toHaveBeenLastCalledWith('技能工作区还未加载，请稍后重试。');
  });

  test('a new conversation is saved by its first message, at the front of the list', async () => {
    const { c, doc } = setup({}, workspace({ sessions: [session('x', { kind: 'project', id: 'p2', label: '夏' })] }));
    c.open();
    expect(doc().sessions).toHaveLength(1);
    await c.saveSession({ ...c.shown!, title: '新' });
    expect(doc().sessions.map((s) => s.title)).toEqual(['新', '项目对话']);
  });
});

describe('the request context', () => {
  test('caps and shapes', () => {
    const nodes = Array.from({ length: 45 }, (_, i) => node(`t${i}`, i === 0 ? 'generate' : 'text', { text: 'x'.repeat(17_000), prompt: 'p', status: 'failed', errorText: 'e' }, { selected: true }));
    const standards = Array.from({ length: 101 }, (_, i) => ({ id: `s${i}`, name: 'n'.repeat(170) }));
    const models = Array.from({ length: 81 }, (_, i) => ({ id: `m${i}`, status: 'enabled', aspects: Array.from({ length: 41 }, String), imageSizes: ['1K'] }));
    const skills = [skill('a', '主图'), { ...skill('b', '草稿'), status: 'draft' as const, publishedVersion: 0 }];
    const { c } = setup({ nodes, standards, models }, workspace({ skills }));
    c.open();
    const context = c.requestContext();
    expect(context.supportedActions).toEqual(['navigate', 'create_text', 'update_text', 'create_skill', 'workflow', 'create_project', 'edit_canvas']);
    expect(context.availableStandards).toHaveLength(100);
    expect((context.availableStandards![0] as unknown as { name: string }).name).toHaveLength(160);
    expect(context.availableSkills).toEqual([{ id: 'a', name: '主图' }]);
    expect(context.selectedNodes).toHaveLength(12);
    expect(((context.selectedNodes as { text?: string }[])[1]!.text)!.length).toBe(16_000);
    expect(context.availableModels).toHaveLength(80);
    expect((context.availableModels![0] as unknown as { aspects: string[] }).aspects).toHaveLength(40);
    expect(context.nodeSummaries).toHaveLength(40);
    expect((context.nodeSummaries as string[])[0]).toBe('t0 · generate · p；状态：failed；e');
  });
});

describe('composing a request', () => {
  test('41 selected nodes are refused before any material is read', async () => {
    const nodes = Array.from({ length: 41 }, (_, i) => node(`f${i}`, 'folder', {}, { selected: true }));
    const { c, services, payload } = setup({ nodes });
    c.open();
    await expect(c.request(payload('r1'), [])).rejects.toThrow('一次最多处理 40 个节点，请减少选择后重新开始对话。');
    expect(services.readRunMaterials).not.toHaveBeenCalled();
  });

  test('a skill node whose skill is also named sends the short node text and the full skill text', async () => {
    const nodes = [
      node('sn', 'skill', { skillId: 'k1', brief: '做三张', skillVersion: 1, snapshot: { name: '主图', version: 1, description: '用途', instructions: '方法' } }, { selected: true }),
      node('fold', 'folder'),
    ];
    const { c, chat, payload, services } = setup({ nodes, edges: [edge('e', 'fold', 'sn', { kind: 'skill_input' })] }, workspace({ skills: [skill('k1', '主图')] }));
    c.open();
    await c.request(payload('r1', '把主图技能改短', '附件说明'), ['/a.png']);
    expect(services.readRunMaterials).toHaveBeenCalledWith([nodes[1]]);
    const [sent, images] = chat.mock.calls[0]!;
    const brief = (sent.context as { brief: string }).brief;
    expect(brief.startsWith('附件说明\n\n现有技能「主图」（当前发布 v1）完整内容：')).toBe(true);
    expect(brief).toContain('当前选中技能「主图」画布上为 v1\n本次要求：做三张');
    expect(brief).not.toContain('用途：用途');
    expect(brief.endsWith('材料文字\n\n部分未读')).toBe(true);
    expect(images).toEqual(['/a.png', '/m/1.png']);
    expect(c.storedSnapshot('r1')?.skillTargetIds).toEqual(['k1']);
    expect(services.refreshBalance).toHaveBeenCalled();
  });

  test('resuming sends the stored payload even after the selection changed', async () => {
    const { c, chat, payload, state } = setup({ nodes: [node('a', 'text', { text: 'x' }, { selected: true })] });
    c.open();
    const first = payload('r1');
    await c.request(first, []);
    state.nodes = [node('b', 'text', {}, { selected: true })];
    await c.request({ ...payload('r1'), messages: [] }, ['/other.png']);
    expect(chat.mock.calls[1]).toEqual(chat.mock.calls[0]);
  });

  test('only the 20 latest requests are remembered', async () => {
    const { c, payload } = setup();
    c.open();
    for (let i = 0; i < 21; i++) await c.request(payload(`r${i}`), []);
    expect(c.storedRequest('r0')).toBeUndefined();
    expect(c.storedSnapshot('r0')).toBeUndefined();
    expect(c.storedRequest('r20')).toBeDefined();
  });

  test('a long skill text is refused by name', async () => {
    const { c, payload } = setup({}, workspace({ skills: [skill('k', '长技能', { instructions: 'x'.repeat(20_000) })] }));
    c.open();
    await expect(c.request(payload('r1', '改长技能'), [])).rejects.toThrow('技能「长技能」内容较长，助手无法完整读取后修改；请在技能管理页用技能助手修改。');
  });

  test('more than six images are read in batches and none is sent; more than 100 are refused', async () => {
    const { c, chat, payload } = setup();
    chat.mockImplementation(async (p: Record<string, unknown>) => (p.mode === 'text' ? { reply: 'r', content: '读到' } : { reply: 'ok' }));
    c.open();
    const seven = Array.from({ length: 7 }, (_, i) => `/i${i}.png`);
    await c.request(payload('r1'), seven);
    expect(chat.mock.calls.map((call) => call[1].length)).toEqual([6, 1, 0]);
    expect((chat.mock.calls[2]![0].context as { brief: string }).brief).toBe('读到\n\n读到');
    const many = Array.from({ length: 101 }, (_, i) => `/j${i}.png`);
    await expect(c.request(payload('r2'), many)).rejects.toThrow('所选可视材料过多，请缩小素材范围后继续。');
  });
});

describe('mentioned skills', () => {
  test('at most two, names of two characters at least, archived skills ignored', () => {
    const skills = [skill('a', '主图'), skill('b', '详情'), skill('c', '视频'), skill('d', '单'), { ...skill('e', '归档'), status: 'archived' as const }];
    expect(mentionedSkills('主图 详情 视频 单 归档', skills, []).map((s) => s.id)).toEqual(['a', 'b']);
    expect(mentionedSkills('没有', skills, ['c']).map((s) => s.id)).toEqual(['c']);
  });

  test('the skill text ends with the update instruction', () => {
    const text = skillContextText([skill('a', '主图')]);
    expect(text).toContain('工作方法：\n主图方法\n');
    expect(text).toContain('修改现有技能时，整个回答仍然是 {"reply":"一句话说明改了什么","proposals":[{"type":"create_skill","title":"更新技能","skill":{"name":"…"');
    expect(text.endsWith('只有用户明确要求新建或另存时才使用新名称。')).toBe(true);
    expect(skillContextText([])).toBe('');
  });
});

describe('preparing actions', () => {
  test('edits are checked against the sent context and need the stored snapshot', async () => {
    const { c, payload, services } = setup({ nodes: [node('a', 'text')] });
    c.open();
    const sent = payload('r1');
    const edit = { type: 'edit_canvas', title: '改', edit: { removeNodes: ['zzz'] } };
    expect(() => c.prepareActions({ reply: 'x', proposals: [edit] }, sent)).toThrow('画布编辑：节点不在本次上下文内');
    expect(() => c.prepareActions({ reply: 'x', proposals: [] }, sent)).toThrow('本次上下文已失效，请重新发送需求。');
    await c.request(sent, []);
    expect(c.prepareActions({ reply: 'x', plan: { title: '计划', steps: [{}] } }, sent)).toEqual(['action']);
    expect(services.prepare).toHaveBeenCalledWith([expect.objectContaining({ type: 'workflow', title: '计划' })], c.storedSnapshot('r1'));
  });
});
