import { describe, expect, it } from 'vitest';
import { createCanvasNode, type CanvasEdge, type CanvasNode } from '../../canvas/nodes';
import type { CatalogModel } from '../../components/catalog';
import { memoryPreferences } from '../../lib/services';
import type { JsonObject } from '../../lib/values';
import { deferred } from '../../testing/fakeHost';
import type { ExecutionPlan, RunStep, SkillRun, SkillWorkspace } from '../documents';
import { createSkillNodePair } from '../nodes/nodeState';
import { publishedSkill, run as baseRun } from '../testRecords';
import type { ProjectRunner } from '../../app/projects/runner';
import type { StepOutcome as SubmitOutcome } from '../../canvas/runs/executor';
import { executeMediaStep, RECEIPT_PENDING, type MediaServices } from './mediaStep';
import { patchProjectNode } from './projectPatch';
import { invalidateSkillRuns, skillRunnerFor } from './runnerFor';
import { SkillRunner, type SkillRunnerServices } from './skillRunner';

const accepted = (taskIds: string[] = []): SubmitOutcome => ({ status: 'succeeded', message: '', taskIds });

const settle = async () => {
  for (let i = 0; i < 40; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

const plan: ExecutionPlan = {
  title: '卖点方案',
  summary: '',
  steps: [{ id: 'copy', title: '卖点', type: 'text', instruction: '写三条卖点', dependsOn: [], format: 'md' }],
};

// A skill runner over an in-memory canvas, workspace and shell.
interface HarnessOptions {
  planReply?: Promise<unknown>;
  runs?: (ids: { skill: string; folder: string }) => SkillRun[];
  models?: CatalogModel[];
  /** Accepted unless it tells otherwise. */
  submitMedia?: (canvas: { nodes: CanvasNode[] }, nodeId: string, cost: number, attemptId: string) => Promise<SubmitOutcome | void>;
  /** The project runner the skill runner is kept for, the way the canvas keeps it. */
  projectRunner?: ProjectRunner;
  /** What saving the skill workspace comes to once the change is held. */
  workspaceSaved?: () => Promise<void>;
}

function harness(options: HarnessOptions = {}) {
  const skill = publishedSkill();
  const pair = createSkillNodePair(skill, { x: 0, y: 0 });
  const [skillNode, folder] = pair.nodes as [CanvasNode, CanvasNode];
  folder.data = { ...folder.data, targetDir: '/out' };
  const text = createCanvasNode('text', { x: -400, y: 0 });
  text.data = { ...text.data, text: '春季新品：保温杯' };
  const canvas = {
    nodes: [skillNode, folder, text] as CanvasNode[],
    edges: [pair.edge, { id: 'in', source: text.id, target: skillNode.id, sourceHandle: 'out', targetHandle: 'in', data: { kind: 'skill_input' } }] as CanvasEdge[],
    saves: 0,
  };
  let workspace: SkillWorkspace = { schemaVersion: 1, revision: 0, skills: [skill], sessions: [], runs: options.runs?.({ skill: skillNode.id, folder: folder.id }) ?? [] };
  const listeners = new Set<() => void>();
  const log = { chats: [] as JsonObject[], deliveries: [] as JsonObject[], reports: [] as unknown[], notices: [] as string[] };
  let uuid = 0;
  const services: SkillRunnerServices = {
    store: {
      getSnapshot: () => ({ workspace }),
      subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
      update: async (change) => {
        workspace = change(structuredClone(workspace));
        for (const l of [...listeners]) l();
        await options.workspaceSaved?.();
      },
    },
    projectId: () => 'p1',
    nodes: () => canvas.nodes,
    edges: () => canvas.edges,
    setNodes: (update) => void (canvas.nodes = update(canvas.nodes)),
    setEdges: (update) => void (canvas.edges = update(canvas.edges)),
    persist: async () => void (canvas.saves += 1),
    isOpen: () => true,
    standards: () => [],
    models: () => options.models ?? [],
    ...(options.submitMedia
      ? { submitMedia: async (nodeId: string, cost: number, attemptId: string) => (await options.submitMedia!(canvas, nodeId, cost, attemptId)) ?? accepted() }
      : {}),
    commands: {
      assistantChat: async (request) => {
        log.chats.push(request);
        if (request.mode === 'plan') return options.planReply ?? { reply: '好', plan };
        return { reply: '好', content: '- 轻\n- 保温' };
      },
      readSkillMaterials: async () => ({ text: '', referencePaths: [], items: [] }),
      importSkillMaterials: async (paths) => paths.map((p) => ({ id: p, name: p, relativePath: p, localPath: p, kind: 'text', sizeBytes: 1, status: 'ready', note: '' })),
      saveSkillMaterialFrame: async () => ({}),
      splitImageGrid: async () => ({}),
      deliverSkillArtifacts: async (request) => {
        const r = request as JsonObject & { items: { id: string; name: string }[] };
        log.deliveries.push(r);
        return { directory: '/out/交付 v1', complete: true, items: r.items.map((i) => ({ id: i.id, name: i.name, status: 'saved', path: `/out/交付 v1/${i.name}` })) };
      },
      openSkillDeliveryFolder: async () => undefined,
      reportSkillRun: async (payload) => void log.reports.push(payload),
    },
    openDialog: async () => null,
    notify: (text) => void log.notices.push(text),
    openLibrary: () => undefined,
    askAssistant: () => undefined,
    refreshBalance: () => undefined,
    toAssetUrl: (p) => p,
    prefs: memoryPreferences(),
    uuid: () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`,
    now: () => Date.parse('2026-03-01T08:00:00.000Z'),
    wait: async () => undefined,
    setInterval: () => 0,
    clearInterval: () => undefined,
  };
  const runner = options.projectRunner ? skillRunnerFor(options.projectRunner, () => services) : new SkillRunner(services);
  runner.mount();
  const node = (id: string) => canvas.nodes.find((n) => n.id === id)!;
  const runOf = () => runner.getRun(String(node(skillNode.id).data.runId)) as SkillRun;
  return { runner, canvas, log, skillNode, folder, node, runOf, workspace: () => workspace };
}

describe('SkillRunner', () => {
  it('plans, confirms the budget, runs the text step and delivers into the folder on its own', async () => {
    const h = harness();
    await h.runner.plan(h.skillNode.id);
    expect(h.runOf()).toMatchObject({ status: 'ready', title: '卖点方案', projectId: 'p1', nodeId: h.skillNode.id });
    expect(String(h.log.chats[0]!.messages && (h.log.chats[0]!.messages as { content: string }[])[0]!.content)).toContain('春季新品：保温杯');

    const confirmation = h.runner.getConfirmation(h.runOf().id);
    expect(confirmation).toMatchObject({ credits: 0, deliverables: [{ label: 'Markdown 文档', count: 1 }], targets: [{ id: h.folder.id, path: '/out', version: 1 }] });
    await h.runner.confirmAndStart(confirmation);
    await settle();

    const run = h.runOf();
    expect(run).toMatchObject({ status: 'succeeded', budgetCredits: 0, deliveryTargets: confirmation.targets });
    expect(h.log.deliveries).toHaveLength(1);
    expect((h.log.deliveries[0]!.items as { name: string }[]).map((i) => i.name)).toEqual(['卖点.md', '卖点.docx']);
    expect(h.node(h.folder.id).data).toMatchObject({ status: 'saved', directory: '/out/交付 v1', runId: run.id, errorText: '' });
    expect(h.workspace().runs.map((r) => [r.id, r.status])).toEqual([[run.id, 'succeeded']]);

    // The reports carry statuses and counts, never the brief, the text or a path.
    expect(h.log.reports.length).toBeGreaterThan(0);
    for (const report of h.log.reports) expect(JSON.stringify(report)).not.toMatch(/春季新品|保温|\/out/);
    expect(h.log.notices).toEqual([]);
  });

  it('an image step spends the confirmed budget on a hidden node and delivers its pictures after the text', async () => {
    const model = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 3 }] } as unknown as CatalogModel;
    const submitted: [string, number][] = [];
    const h = harness({
      models: [model],
      planReply: Promise.resolve({
        reply: '好',
        plan: { ...plan, steps: [...plan.steps, { id: 'pic', title: '主图', type: 'image', instruction: '画主图', dependsOn: ['copy'], count: 2 }] },
      }),
      submitMedia: async (canvas, nodeId, cost) => {
        submitted.push([nodeId, cost]);
        const done = (id: string) => ({ id, taskId: `t-${id}`, batch: 0, state: 'succeeded', url: '', localPath: `/dl/${id}.png`, createdAt: '' });
        canvas.nodes = canvas.nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, status: 'succeeded', taskId: 't-a', results: [done('a'), done('b')] } } : n));
      },
    });
    await h.runner.plan(h.skillNode.id);
    const confirmation = h.runner.getConfirmation(h.runOf().id);
    expect([confirmation.credits, confirmation.deliverables]).toEqual([6, [{ label: '图片', count: 2 }]]);
    await h.runner.confirmAndStart(confirmation);
    await settle();

    const run = h.runOf();
    expect(run).toMatchObject({ status: 'succeeded', budgetCredits: 6, spentCredits: 6 });
    const hidden = h.canvas.nodes.find((n) => n.id === run.steps[1]!.nodeId)!;
    expect(submitted).toEqual([[hidden.id, 6]]);
    expect(hidden).toMatchObject({ type: 'generate', hidden: true });
    expect(String(hidden.data.prompt)).toContain('上游步骤成果「卖点」');
    expect((h.log.deliveries[0]!.items as { name: string }[]).map((i) => i.name)).toEqual(['主图-1.png', '主图-2.png']);
  });

  it('an image step whose receipt is in doubt stops the run; resuming it only watches the node, and its pictures are delivered', async () => {
    const model = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 3 }] } as unknown as CatalogModel;
    const submitted: string[] = [];
    const h = harness({
      models: [model],
      planReply: Promise.resolve({ reply: '好', plan: { ...plan, steps: [{ id: 'pic', title: '主图', type: 'image', instruction: '画主图', dependsOn: [], count: 1 }] } }),
      submitMedia: async (canvas, nodeId) => {
        submitted.push(nodeId);
        canvas.nodes = canvas.nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, status: 'pending_confirmation' } } : n));
        return { status: 'pending_confirmation', message: '部分提交结果待确认，请查询原任务。', taskIds: [] };
      },
    });
    await h.runner.plan(h.skillNode.id);
    await h.runner.confirmAndStart(h.runner.getConfirmation(h.runOf().id));
    await settle();
    expect(h.runOf()).toMatchObject({ status: 'unknown', spentCredits: 3, steps: [{ status: 'unknown', error: RECEIPT_PENDING }] });
    expect(h.log.deliveries).toEqual([]);

    // The lookup found the task and its picture arrived meanwhile.
    const hidden = h.runOf().steps[0]!.nodeId!;
    const picture = { id: 'a', taskId: 't-a', batch: 0, state: 'succeeded', url: '', localPath: '/dl/a.png', createdAt: '' };
    h.canvas.nodes = h.canvas.nodes.map((n) => (n.id === hidden ? { ...n, data: { ...n.data, status: 'succeeded', taskId: 't-a', results: [picture] } } : n));
    await h.runner.start(h.runOf().id);
    await settle();
    expect(submitted).toEqual([hidden]);
    expect(h.runOf()).toMatchObject({ status: 'succeeded', spentCredits: 3 });
    expect((h.log.deliveries[0]!.items as { name: string }[]).map((i) => i.name)).toEqual(['主图-1.png']);
  });

  it('delivers a run that finished before the canvas was shown into its waiting folder, once', async () => {
    const h = harness({
      runs: ({ skill, folder }) => [
        {
          ...baseRun('done', { status: 'succeeded', plan, steps: [{ id: 'copy', status: 'succeeded', artifacts: [{ id: 'a1', name: '卖点', kind: 'text', text: '- 轻', format: 'md', sourceStepId: 'copy' }] }] }),
          projectId: 'p1',
          nodeId: skill,
          deliveryTargets: [{ id: folder, path: '/out', version: 1 }],
        },
      ],
    });
    h.node(h.folder.id).data = { ...h.node(h.folder.id).data, runId: 'done', status: 'idle' };
    h.runner.unmount();
    h.runner.mount();
    await settle();
    h.runner.unmount();
    h.runner.mount();
    await settle();
    expect(h.log.deliveries.map((d) => [d.runId, d.targetDir, (d.items as unknown[]).length])).toEqual([['done', '/out', 2]]);
    expect(h.node(h.folder.id).data.status).toBe('saved');
  });

  it('a reset of the canvas while the plan is asked for stops the run and drops the late reply quietly', async () => {
    const reply = deferred<unknown>();
    const projectRunner = { document: { id: 'p1' } } as ProjectRunner;
    const h = harness({ planReply: reply.promise, projectRunner });
    const planning = h.runner.plan(h.skillNode.id);
    await settle();
    expect(h.runOf().status).toBe('planning');
    const version = h.runner.getNodeResetVersion(h.skillNode.id);
    // What the canvas reset and a forced deletion call.
    invalidateSkillRuns(projectRunner);
    expect(h.runner.getNodeResetVersion(h.skillNode.id)).not.toBe(version);
    reply.resolve({ reply: '好', plan });
    await planning;
    await settle();
    expect(h.runOf()).toMatchObject({ status: 'stopped', plan: null });
    expect(h.log.notices).toEqual([]);
    expect(h.runner.isBusy(h.skillNode.id)).toBe(false);
  });

  it.each([
    ['the skill workspace cannot be saved', { workspaceSaved: () => Promise.reject(new Error('技能工作区尚未加载，已阻止保存')) }, '技能工作区尚未加载，已阻止保存', undefined],
    ['the node was removed before the click was handled', {}, '技能节点已不存在，请重新添加。', (h: ReturnType<typeof harness>) => h.canvas.nodes.splice(0, 1)],
  ] as const)('a start that fails before the node holds its run tells why: %s', async (_name, options, message, before) => {
    const h = harness(options);
    before?.(h);
    await expect(h.runner.plan(h.skillNode.id)).resolves.toEqual({ ran: true, error: message });
    expect(h.log.notices).toEqual([message]);
    expect(h.runner.isBusy(h.skillNode.id)).toBe(false);
  });

  it('a second start while the first is preparing is refused without effect, and the first goes on to its plan', async () => {
    const reply = deferred<unknown>();
    const h = harness({ planReply: reply.promise });
    const first = h.runner.plan(h.skillNode.id);
    await settle();
    await expect(h.runner.plan(h.skillNode.id)).resolves.toEqual({ ran: false, error: '' });
    reply.resolve({ reply: '好', plan });
    await expect(first).resolves.toEqual({ ran: true, error: '' });
    expect(h.runOf().status).toBe('ready');
    expect(h.workspace().runs).toHaveLength(1);
  });

  it('refuses to confirm a plan whose budget changed meanwhile', async () => {
    const h = harness();
    await h.runner.plan(h.skillNode.id);
    const confirmation = h.runner.getConfirmation(h.runOf().id);
    await h.runner.updateBudget(h.runOf().id, 5);
    await expect(h.runner.confirmAndStart(confirmation)).rejects.toThrow('计划、交付位置或报价已改变，请重新查看本次确认。');
    expect(h.runOf().status).toBe('ready');
    expect(h.log.deliveries).toEqual([]);
  });
});

describe('folder materials', () => {
  const material = (path: string) => ({ id: path, name: path, relativePath: path, localPath: path, kind: 'text', sizeBytes: 1, status: 'ready', note: '' });
  const withMaterials = (h: ReturnType<typeof harness>, paths: string[], status = 'idle') =>
    (h.canvas.nodes = h.canvas.nodes.map((n) => (n.id === h.folder.id ? { ...n, data: { ...n.data, materials: paths.map(material), status, errorText: '旧的错误' } } : n)));
  const folderData = (h: ReturnType<typeof harness>) => h.node(h.folder.id).data as { materials: { localPath: string }[]; status: string; errorText: string };

  it('adds dropped files after the own ones without duplicates, marks the folder ready (saved stays saved) and saves', async () => {
    for (const [status, expected] of [['idle', 'ready'], ['saved', 'saved'], ['failed', 'ready']] as const) {
      const h = harness();
      withMaterials(h, ['/a.md'], status);
      await h.runner.addMaterials(h.folder.id, ['/a.md', '/b.pdf']);
      expect(folderData(h).materials.map((m) => m.localPath)).toEqual(['/a.md', '/b.pdf']);
      expect([folderData(h).status, folderData(h).errorText, h.canvas.saves]).toEqual([expected, '', 1]);
    }
  });

  it('refuses a 501st material: the folder keeps its 500, says why on the node and in a notice, and nothing is saved', async () => {
    const h = harness();
    withMaterials(h, Array.from({ length: 500 }, (_, i) => `/own/${i}.txt`));
    await h.runner.addMaterials(h.folder.id, ['/new.txt']);
    expect(folderData(h).materials).toHaveLength(500);
    expect([folderData(h).status, folderData(h).errorText]).toEqual(['failed', '一个文件夹最多保留 500 个输入文件。']);
    expect(h.log.notices).toEqual(['一个文件夹最多保留 500 个输入文件。']);
    expect(h.canvas.saves).toBe(0);
  });
});

describe('patchProjectNode', () => {
  // A closed project: loaded on demand, saved after a patch.
  function closedProject(data: JsonObject) {
    const project = { nodes: [{ id: 'f', type: 'folder', position: { x: 0, y: 0 }, data }] as CanvasNode[], saves: 0, loads: 0 };
    const load = async () => {
      project.loads += 1;
      return { get nodes() {
        return project.nodes;
      }, setNodes: (u: (n: CanvasNode[]) => CanvasNode[]) => void (project.nodes = u(project.nodes)), persist: async () => void (project.saves += 1) };
    };
    return { project, load };
  }
  const expected = { kind: 'folder', targetDir: '/out', version: 1, runId: 'r1' };

  it.each([
    ['lands on the folder as expected and saves', { kind: 'folder', targetDir: '/out', version: 1, runId: 'r1', status: 'saving' }, true],
    ['misses a folder redirected meanwhile', { kind: 'folder', targetDir: '/elsewhere', version: 1, runId: 'r1', status: 'idle' }, false],
    ['misses a folder on a newer version', { kind: 'folder', targetDir: '/out', version: 2, runId: 'r1', status: 'idle' }, false],
  ])('%s', async (_name, data, lands) => {
    const { project, load } = closedProject(data);
    expect(await patchProjectNode(load, 'p2', 'f', expected, { status: 'saved', directory: '/out/x v1' })).toBe(lands);
    expect(project.loads).toBe(1);
    expect(project.saves).toBe(lands ? 1 : 0);
    expect(project.nodes[0]!.data.status).toBe(lands ? 'saved' : data.status);
  });
});

describe('media steps', () => {
  const step = { id: 'img', title: '主图', type: 'image' as const, instruction: '画', dependsOn: [], count: 2 };
  const run = (nodeId?: string): SkillRun =>
    ({ id: 'r', steps: [{ id: 'img', status: 'running', artifacts: [], ...(nodeId ? { nodeId } : {}) }], plan: { title: '', summary: '', steps: [step] }, brief: '' }) as unknown as SkillRun;
  const services = (nodes: CanvasNode[]): MediaServices => ({
    guard: () => undefined,
    uuid: () => 'u',
    wait: async () => undefined,
    models: () => [],
    nodes: () => nodes,
    edges: () => [],
    setNodes: () => undefined,
    setEdges: () => undefined,
    persist: async () => undefined,
    isRunProjectOpen: () => true,
    reserve: async () => undefined,
    budgetLeft: () => 0,
    assistant: async () => ({}),
  });
  const generate = (results: JsonObject[], status = 'idle'): CanvasNode => ({ id: 'g', type: 'generate', position: { x: 0, y: 0 }, data: { kind: 'generate', status, results } });
  const result = (id: string, state: string, localPath = '') => ({ id, taskId: `t-${id}`, batch: 0, state, url: '', localPath, createdAt: '' });

  it.each([
    ['both pictures arrived', [result('a', 'succeeded', '/a.png'), result('b', 'succeeded', '/b.png')], 'succeeded', 2, undefined],
    ['the second picture failed', [result('a', 'succeeded', '/a.png'), result('b', 'failed')], 'failed', 1, '部分图片未交付，请核对下载或生成失败的结果。'],
    ['the task receipt is uncertain', [result('a', 'pending')], 'unknown', 0, '任务回执待确认，请等待原任务查询完成后恢复。'],
  ])('a resumed image step: %s', async (_name, results, status, artifacts, error) => {
    const node = generate(results, status === 'unknown' ? 'pending_confirmation' : 'idle');
    const outcome = await executeMediaStep(run('g'), step, '', [], true, services([node]));
    expect([outcome.status, outcome.artifacts.length, outcome.error]).toEqual([status, artifacts, error]);
  });

  it('a new image step reserves its cost with the node id before the hidden node is saved and submitted, then watches it', async () => {
    const model = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 3 }] } as never;
    let nodes: CanvasNode[] = [];
    const order: string[] = [];
    let left = 10;
    const media: MediaServices = {
      ...services(nodes),
      models: () => [model],
      nodes: () => nodes,
      setNodes: (update) => void (nodes = update(nodes)),
      setEdges: () => undefined,
      persist: async () => void order.push(`persist ${nodes.length}`),
      budgetLeft: () => left,
      reserve: async (stepId, patch, cost) => {
        order.push(`reserve ${cost} ${Object.keys(patch).join(',')} ${nodes.length}`);
        left -= cost;
      },
      submitMedia: async (nodeId, cost) => {
        order.push(`submit ${cost}`);
        nodes = nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, status: 'running', results: [result('a', 'succeeded', '/a.png'), result('b', 'succeeded', '/b.png')] } } : n));
        return accepted(['t-a', 't-b']);
      },
    };
    const outcome = await executeMediaStep(run(), { ...step, model: 'img' }, '画一张主图', [], false, media);
    expect(order).toEqual(['reserve 6 nodeId 0', 'persist 1', 'submit 6', 'reserve 0 taskIds 1']);
    expect(nodes[0]).toMatchObject({ type: 'generate', hidden: true, data: { prompt: '画一张主图', model: 'img', count: 2, resolution: '2K' } });
    expect(nodes[0]!.data.locked).toBeUndefined();
    expect(outcome.status).toBe('succeeded');
    expect(outcome.artifacts.map((a) => a.localPath)).toEqual(['/a.png', '/b.png']);

    left = 5;
    expect(await executeMediaStep(run(), { ...step, model: 'img' }, '', [], false, media)).toEqual({ status: 'failed', artifacts: [], error: '媒体预算不足，请调整预算后重试此步骤。' });
  });

  // What the project executor answered, how the hidden node was left, and what the step makes of it.
  it.each([
    ['a definite refusal fails the step with its text', { status: 'failed', message: '云端图币不足，请联系管理员加图币后重试。', taskIds: [] }, 'idle', { status: 'failed', error: '云端图币不足，请联系管理员加图币后重试。' }, []],
    ['a receipt in doubt ends it unknown', { status: 'pending_confirmation', message: '部分提交结果待确认，请查询原任务。', taskIds: ['t-a'] }, 'pending_confirmation', { status: 'unknown', error: RECEIPT_PENDING, taskId: 't-a' }, ['t-a']],
    // The node was left idle (its attempt moved meanwhile): still unknown, never a failure that invites a second submission.
    ['a receipt in doubt on a node left idle still ends it unknown', { status: 'pending_confirmation', message: '网络中断', taskIds: [] }, 'idle', { status: 'unknown', error: RECEIPT_PENDING }, []],
    ['any other doubt ends it unknown with the executor\'s text', { status: 'unknown', message: '节点正在提交，未重复发送', taskIds: [] }, 'queued', { status: 'unknown', error: '节点正在提交，未重复发送' }, []],
  ] as const)('a new image step: %s', async (_name, answer, nodeStatus, expected, savedTaskIds) => {
    const model = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 3 }] } as never;
    let nodes: CanvasNode[] = [];
    const submits: [number, string][] = [];
    const saved: Partial<RunStep>[] = [];
    const media: MediaServices = {
      ...services(nodes),
      models: () => [model],
      nodes: () => nodes,
      setNodes: (update) => void (nodes = update(nodes)),
      budgetLeft: () => 10,
      reserve: async (_stepId, patch) => void saved.push(patch),
      submitMedia: async (nodeId, cost, attemptId) => {
        submits.push([cost, attemptId]);
        nodes = nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, status: nodeStatus, ...(answer.taskIds[0] ? { taskId: answer.taskIds[0] } : {}) } } : n));
        return { ...answer, taskIds: [...answer.taskIds] };
      },
    };
    const outcome = await executeMediaStep(run(), { ...step, model: 'img' }, '画一张主图', [], false, media);
    expect(outcome).toEqual({ artifacts: [], ...expected });
    // Submitted once, bound to the hidden node's attempt, with the step's cost as its budget.
    expect(submits).toEqual([[6, String(nodes[0]!.data.attemptId)]]);
    expect(String(nodes[0]!.data.attemptId)).not.toBe('');
    expect(saved.at(-1)!.taskIds).toEqual(savedTaskIds);
  });

  it('a resumed step without its node is never submitted again', async () => {
    const outcome = await executeMediaStep(run(), step, '', [], true, services([]));
    expect(outcome).toEqual({ status: 'unknown', artifacts: [], error: '提交记录缺少节点，请先核对历史任务。' });
  });
});
