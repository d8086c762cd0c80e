import { describe, expect, test, vi } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { RequestSnapshot } from './conversations';
import { prepareAssistantProposals, type ProposalServices } from './proposals';
import type { SkillWorkspaceLike } from './skillPort';
import { node, skill, testIds, workspace } from './testFixtures';

function setup(nodes: CanvasNode[] = [node('t', 'text', { text: '旧' }, { selected: true }), node('o', 'text', { text: '别' })]) {
  let live = { projectId: 'p1', nodes, edges: [] as CanvasEdge[] };
  let ws: SkillWorkspaceLike = workspace({ skills: [skill('k1', '主图')] });
  let clock = 1_000_000;
  const services: ProposalServices = {
    readGraph: () => live,
    setNodes: (change) => void (live = { ...live, nodes: change(live.nodes) }),
    commitGraph: (n, e) => void (live = { ...live, nodes: n, edges: e }),
    persist: vi.fn(async () => {}),
    focusNodes: vi.fn(),
    readResources: () => ({ models: [], standards: [], skills: ws.skills, activeNodeIds: [] }),
    readWorkspace: () => ws,
    updateWorkspace: vi.fn(async (change) => void (ws = change(ws))),
    recoverPersistence: vi.fn(async () => {}),
    navigate: vi.fn(),
    openSkill: vi.fn(),
    createProject: vi.fn(async (name: string) => {
      live = { projectId: 'p2', nodes: [], edges: [] };
      return { id: 'p2', name };
    }),
    addWorkflow: vi.fn(async () => {}),
    newId: testIds,
    now: () => clock,
    isoNow: () => '2026-03-01T00:00:00.000Z',
  };
  const snapshot = (): RequestSnapshot => ({
    projectId: 'p1', activeProjectId: 'p1', selectedNodes: live.nodes.filter((x) => x.selected), graph: structuredClone(live), skillTargetIds: [],
  });
  return { services, snapshot, live: () => live, ws: () => ws, advance: (ms: number) => (clock += ms), setLive: (g: typeof live) => (live = g) };
}

describe('common rules', () => {
  test('twice, expired, and in another project', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'navigate', title: '去', view: 'history' }], s.snapshot(), s.services);
    expect((await a!.execute()).message).toBe('已打开历史记录。');
    await expect(a!.execute()).rejects.toThrow('这项建议已经应用或正在处理中。');
    const [b] = prepareAssistantProposals([{ type: 'create_text', title: '写', text: '新' }], s.snapshot(), s.services);
    s.advance(11 * 60_000);
    await expect(b!.execute()).rejects.toThrow('这项建议已过期，请重新提出需求。');
    const [c] = prepareAssistantProposals([{ type: 'create_text', title: '写', text: '新' }], s.snapshot(), s.services);
    s.setLive({ projectId: 'p9', nodes: [], edges: [] });
    await expect(c!.execute()).rejects.toThrow('请先打开此对话所属项目，不能在其他项目应用建议。');
    const [d] = prepareAssistantProposals([{ type: 'create_text', title: '写', text: '新' }], { ...s.snapshot(), projectId: '' }, s.services);
    await expect(d!.execute()).rejects.toThrow('请先创建或选择一个项目，再重新提出需求。');
  });
});

describe('edit_canvas', () => {
  const edit = { type: 'edit_canvas', title: '整理', edit: { create: [{ id: 'n1', kind: 'text', values: { text: '加' } }] } };

  test('applies in one step, undoes while the canvas is unchanged, and not twice', async () => {
    const s = setup();
    const before = structuredClone(s.live());
    const [a] = prepareAssistantProposals([edit], s.snapshot(), s.services);
    expect(a!.detail).toBe('新建 文本 1\n文字：加\n应用后可撤销；图片、视频和技能仍需在节点检查后运行。');
    const receipt = await a!.execute();
    expect(receipt.message).toBe('已应用画布修改：新建 1 个节点、建立 0 条连线。生成任务尚未启动。');
    expect(s.live().nodes).toHaveLength(3);
    expect(s.services.navigate).toHaveBeenCalledWith('projects');
    expect(await receipt.undo!()).toBeUndefined();
    expect(s.live()).toEqual(before);
    expect(await receipt.undo!()).toBe('已经撤销本次修改。');
  });

  test('undo after the user added a node is refused', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([edit], s.snapshot(), s.services);
    const receipt = await a!.execute();
    s.services.setNodes((list) => [...list, node('hand', 'text')]);
    await expect(receipt.undo!()).rejects.toThrow('画布已修改或开始运行，不能覆盖后续操作。');
  });

  test('a failed save keeps the change and offers a retry', async () => {
    const s = setup();
    vi.mocked(s.services.persist).mockRejectedValueOnce(new Error('disk'));
    const [a] = prepareAssistantProposals([edit], s.snapshot(), s.services);
    const receipt = await a!.execute();
    expect(receipt.message.endsWith('；本地保存失败，请重试保存。')).toBe(true);
    expect(s.live().nodes).toHaveLength(3);
    await receipt.retrySave!();
    expect(s.services.persist).toHaveBeenCalledTimes(2);
  });

  test('a refused edit leaves the canvas and can be tried again', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'edit_canvas', title: 'x', edit: { removeNodes: ['t'] } }], s.snapshot(), s.services);
    s.services.setNodes((list) => list.map((x) => (x.id === 't' ? { ...x, data: { ...x.data, text: '改过' } } : x)));
    const live = structuredClone(s.live());
    await expect(a!.execute()).rejects.toThrow('相关节点或连线已修改，请重新提出需求。');
    expect(s.live()).toEqual(live);
    await expect(a!.execute()).rejects.toThrow('相关节点或连线已修改');
  });
});

describe('texts', () => {
  test('update_text and its undo', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'update_text', title: '改', nodeId: 't', text: '新' }], s.snapshot(), s.services);
    expect(a!.detail).toBe('修改前：旧\n\n修改后：新');
    const receipt = await a!.execute();
    expect(s.live().nodes[0]!.data.text).toBe('新');
    await receipt.undo!();
    expect(s.live().nodes[0]!.data.text).toBe('旧');
  });

  test('a created text connected meanwhile cannot be undone', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'create_text', title: '写', text: '新' }], s.snapshot(), s.services);
    const receipt = await a!.execute();
    const made = s.live().nodes[2]!;
    expect(made.position).toEqual({ x: 40, y: 180 });
    s.setLive({ ...s.live(), edges: [{ id: 'e', source: made.id, target: 'x', data: { kind: 'prompt' } }] });
    await expect(receipt.undo!()).rejects.toThrow('文字已修改或被其他节点使用，不能直接撤销。');
  });
});

describe('projects, workflows and skills', () => {
  test('create_project moves the conversation to the new project', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'create_project', title: '新建', name: '夏季' }], s.snapshot(), s.services);
    expect(a!.detail).toBe('新建“夏季”项目和空白画布，保存当前项目后进入新画布。');
    expect(await a!.execute()).toMatchObject({ message: '已创建并保存“夏季”项目，已进入新画布。后续对话将操作这个画布。', scope: { kind: 'project', id: 'p2', label: '夏季' } });
  });

  test('workflow refuses when a selected material changed', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'workflow', title: '流', plan: { title: 'p', steps: [{}, {}] } }], s.snapshot(), s.services);
    expect(a!.detail).toBe('2 个步骤，只添加待确认计划；生成前仍需检查预算。');
    s.services.setNodes((list) => list.map((x) => (x.id === 't' ? { ...x, data: { ...x.data, text: '改' } } : x)));
    await expect(a!.execute()).rejects.toThrow('所选素材已修改或删除，请根据最新素材重新制定计划。');
  });

  test('create_skill updates a skill of the same name to the next version, and undoes it', async () => {
    const s = setup();
    const fields = { name: '主图', instructions: '新方法' };
    const [a] = prepareAssistantProposals([{ type: 'create_skill', title: '更新', skill: fields }], s.snapshot(), s.services);
    expect(a!.detail.startsWith('更新现有技能「主图」：v1 → v2。')).toBe(true);
    const receipt = await a!.execute();
    expect(receipt.message).toBe('已更新技能「主图」为 v2。画布上已添加的该技能节点点「升级」后使用新版本。');
    expect(s.ws().skills[0]!.revisions).toHaveLength(2);
    await receipt.undo!();
    expect(s.ws().skills[0]!.publishedVersion).toBe(1);
  });

  test('create_skill of a new name puts it first; changed skills refuse', async () => {
    const s = setup();
    const [a] = prepareAssistantProposals([{ type: 'create_skill', title: '新', skill: { name: '详情页', instructions: '做' } }], s.snapshot(), s.services);
    expect((await a!.execute()).message).toBe('技能已保存。在画布双击，添加“调用技能”节点后即可选择使用。');
    expect(s.ws().skills.map((k) => k.draft.name)).toEqual(['详情页', '主图']);
    const [b] = prepareAssistantProposals([{ type: 'create_skill', title: '更新', skill: { name: '主图', instructions: 'x' } }], s.snapshot(), s.services);
    await s.services.updateWorkspace((w) => ({ ...w, skills: w.skills.map((k) => (k.id === 'k1' ? { ...k, updatedAt: 'later' } : k)) }));
    await expect(b!.execute()).rejects.toThrow('该技能在建议生成后已被修改，请重新提出需求。');
  });
});
