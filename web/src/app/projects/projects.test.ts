import { describe, expect, it } from 'vitest';
import { emptyCanvasDocument, serializeCanvasDocument } from '../../canvas/document';
import { createCanvasNode, type CanvasNode } from '../../canvas/nodes';
import { deepCopy, type JsonObject } from '../../lib/values';
import type { HistoryRecord } from '../workspace/document';
import type { ProjectTaskLink } from '../workspace/projectRecords';
import { applyHistoryEvidence, projectProtection } from './evidence';
import { checkProjectName, isBundlePath, LOAD_STALE, type ProjectCommands } from './projects';
import { testProjects } from './testProjects';

const until = async (done: () => boolean) => {
  for (let i = 0; i < 50 && !done(); i++) await new Promise((r) => setTimeout(r, 0));
};

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const node = (id: string, type: 'text' | 'generate', data: JsonObject = {}): CanvasNode => {
  const made = createCanvasNode(type, { x: 0, y: 0 });
  return { ...made, id, data: { ...made.data, ...data } };
};
const canvasOf = (nodes: CanvasNode[]) => serializeCanvasDocument({ ...emptyCanvasDocument(), nodes });
const withText = (canvas: JsonObject, id: string, value: string): JsonObject => {
  const out = deepCopy(canvas);
  ((out.nodes as JsonObject[]).find((n) => n.id === id)!.data as JsonObject).text = value;
  return out;
};

function store(canvas: JsonObject, revision = 2) {
  let stored = { id: ID, name: '海报', revision, canvas: deepCopy(canvas) };
  const saves: number[] = [];
  const client: Partial<ProjectCommands> = {
    getLocalProject: async () => deepCopy(stored),
    saveLocalProject: async (id, expected, name, c) => {
      saves.push(expected);
      if (expected !== stored.revision) throw new Error('版本冲突');
      stored = { id, name, revision: expected + 1, canvas: deepCopy(c as JsonObject) };
      return deepCopy(stored);
    },
    setActiveLocalProject: async () => null,
  };
  return { client, saves, stored: () => stored };
}

describe('loading a runner with a checkpoint', () => {
  const base = canvasOf([node('a', 'text', { text: 'base' }), node('b', 'text', { text: 'b' })]);

  it('merges the checkpoint over the stored project, saves it and drops the checkpoint', async () => {
    const lib = store(withText(base, 'b', 'theirs'), 3);
    const t = testProjects(lib.client);
    t.workspace.update({ projectCheckpoints: [{ projectId: ID, baseRevision: 2, baseCanvas: base, canvas: withText(base, 'a', 'mine') }] });
    const runner = await t.projects.loadProjectRunner(ID);
    expect(runner.nodes.map((n) => n.data.text)).toEqual(['mine', 'theirs']);
    expect(lib.saves).toEqual([3]);
    expect(t.workspace.held().projectCheckpoints).toEqual([]);
    expect(t.workspace.saved.length).toBeGreaterThan(0);
  });

  it('a checkpoint already in the stored project causes no save', async () => {
    const mine = withText(base, 'a', 'mine');
    const lib = store(mine, 3);
    const t = testProjects(lib.client);
    t.workspace.update({ projectCheckpoints: [{ projectId: ID, baseRevision: 2, baseCanvas: base, canvas: mine }] });
    await t.projects.loadProjectRunner(ID);
    expect(lib.saves).toEqual([]);
    expect(t.workspace.held().projectCheckpoints).toEqual([]);
  });

  it('a conflicting checkpoint opens the stored project and stays until kept or discarded', async () => {
    const lib = store(withText(base, 'a', 'theirs'), 3);
    const t = testProjects(lib.client);
    const checkpoint = { projectId: ID, baseRevision: 2, baseCanvas: base, canvas: withText(base, 'a', 'mine') };
    t.workspace.update({ projectCheckpoints: [checkpoint] });
    const runner = await t.projects.loadProjectRunner(ID);
    expect(runner.nodes[0]!.data.text).toBe('theirs');
    expect(t.projects.getState().conflicts[ID]).toBe('项目内容存在并发修改，结果已保留，未覆盖 .nodes[a].data.text');
    // An edit meanwhile cannot replace the kept checkpoint.
    runner.setNodes((nodes) => [...nodes, node('c', 'text')]);
    await expect(runner.persist()).rejects.toThrow('恢复记录与项目存在冲突');
    expect(t.workspace.held().projectCheckpoints).toEqual([checkpoint]);
    expect(lib.saves).toEqual([]);

    await t.projects.resolveConflict(ID, true);
    expect(lib.stored().revision).toBe(4);
    const texts = (lib.stored().canvas.nodes as JsonObject[]).map((n) => [n.id, (n.data as JsonObject).text]);
    expect(texts).toEqual([
      ['a', 'mine'],
      ['b', 'b'],
      ['c', ''],
    ]);
    expect(t.workspace.held().projectCheckpoints).toEqual([]);
  });

  it('discarding the conflicting checkpoint keeps the stored project as it is', async () => {
    const lib = store(withText(base, 'a', 'theirs'), 3);
    const t = testProjects(lib.client);
    t.workspace.update({ projectCheckpoints: [{ projectId: ID, baseRevision: 2, baseCanvas: base, canvas: withText(base, 'a', 'mine') }] });
    await t.projects.loadProjectRunner(ID);
    await t.projects.resolveConflict(ID, false);
    expect(t.workspace.held().projectCheckpoints).toEqual([]);
    expect(lib.stored().revision).toBe(3);
    expect(t.projects.getState().conflicts).toEqual({});
  });

  it('a forced deletion during the load voids it', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const lib = store(base);
    const t = testProjects({
      ...lib.client,
      getLocalProject: async (id) => (await gate, lib.client.getLocalProject!(id)),
      forceDeleteLocalProject: async () => ({ cleanupPending: false }),
    });
    const load = t.projects.loadProjectRunner(ID);
    await t.projects.forceDelete(ID, false);
    release();
    await expect(load).rejects.toThrow(LOAD_STALE);
    expect(t.projects.runners.size).toBe(0);
  });
});

describe('project names and dropped bundles', () => {
  it.each([
    ['  名字  ', { name: '名字' }],
    ['   ', { error: '请输入项目名称' }],
    ['汉'.repeat(80), { name: '汉'.repeat(80) }],
    ['汉'.repeat(81), { error: '项目名称不能超过 80 个字符' }],
    // Characters, not UTF-16 units: 80 emoji are 160 units.
    ['😀'.repeat(80), { name: '😀'.repeat(80) }],
  ])('%j', (name, expected) => {
    expect(checkProjectName(name)).toEqual(expected);
  });

  it.each([
    ['/home/u/海报.lumidra-project', true],
    ['/home/u/海报.LUMIDRA-PROJECT/', true],
    ['C:\\备份\\海报.lumidra-project\\', true],
    ['/home/u/海报', false],
    ['/home/u/海报.lumidra-project.zip', false],
  ])('%s is a bundle: %s', (path, expected) => {
    expect(isBundlePath(path)).toBe(expected);
  });

  it('a drop that is not a bundle imports nothing and says so', () => {
    const imports: string[] = [];
    const t = testProjects({ importLocalProject: async (p) => void imports.push(p) });
    t.projects.drop(['/tmp/folder']);
    expect(t.projects.getState().dropMessage).toBe('请拖入导出的 .lumidra-project 备份目录。');
    expect(imports).toEqual([]);
  });

  it('a bundle dropped on the canvas is imported as a new project after its notice, the open canvas stays; ignored while an operation runs', async () => {
    const imports: string[] = [];
    const imported = { id: ID, name: '备份', revision: 1, canvas: canvasOf([]) };
    const t = testProjects({ importLocalProject: async (p) => (imports.push(p), imported) });
    t.projects.importDroppedOnCanvas('/tmp/备份.lumidra-project/');
    await until(() => t.notices.length === 2);
    expect(imports).toEqual(['/tmp/备份.lumidra-project/']);
    expect(t.notices).toEqual([['info', '正在作为新项目导入工作流备份；当前画布不会被覆盖。'], ['success', '已导入项目：备份']]);
    expect(t.pages).toEqual([]);
    expect(t.projects.getState().projects.map((p) => p.id)).toEqual([ID]);

    const op = t.projects.operations.start('x', '正在打开项目')!;
    t.projects.importDroppedOnCanvas('/tmp/另一个.lumidra-project');
    op.end();
    expect([imports.length, t.notices.length]).toEqual([1, 2]);
  });
});

describe('focus requests', () => {
  it('each request gets a new token; handling an older token leaves a newer request', () => {
    const t = testProjects({});
    t.projects.requestFocus(ID, ['n1']);
    const first = t.projects.getState().focusRequest!;
    t.projects.requestFocus(ID, ['n2']);
    const second = t.projects.getState().focusRequest!;
    expect(second.token).toBeGreaterThan(first.token);
    t.projects.focusHandled(first.token);
    expect(t.projects.getState().focusRequest).toEqual({ token: second.token, projectId: ID, nodeIds: ['n2'] });
    t.projects.focusHandled(second.token);
    expect(t.projects.getState().focusRequest).toBeNull();
  });
});

describe('projectProtection', () => {
  const none = { taskStates: new Map<string, string>(), unconfirmedProjects: [] as string[], history: [] as HistoryRecord[] };
  it.each([
    { name: 'a running task', entries: [{ projectId: ID, taskId: 't1', status: 'running' }], extra: {}, count: 1 },
    { name: 'a task the poller saw finish', entries: [{ projectId: ID, taskId: 't1', status: 'running' }], extra: { taskStates: new Map([['t1', 'succeeded']]) }, count: 0 },
    {
      name: 'a task the history recorded as done',
      entries: [{ projectId: ID, taskId: 't1', status: 'running' }],
      extra: { history: [{ id: 'h', createdAt: '', sourceTaskId: 't1', projectId: ID, status: 'done' }] as HistoryRecord[] },
      count: 0,
    },
    { name: 'an unconfirmed submission without a node', entries: [], extra: { unconfirmedProjects: [ID, 'other'] }, count: 1 },
    { name: 'two entries of one task count once', entries: [{ projectId: ID, taskId: 't1' }, { projectId: ID, taskId: 't1', status: 'queued' }], extra: {}, count: 1 },
    { name: 'another project', entries: [{ projectId: 'other', taskId: 't1', status: 'running' }], extra: {}, count: 0 },
  ])('$name', ({ entries, extra, count }) => {
    expect(projectProtection(ID, { ...none, ...extra, entries })).toBe(count);
  });
});

describe('applyHistoryEvidence', () => {
  const snapshot = { model: 'm', prompt: 'p' };
  const link = (extra: Partial<ProjectTaskLink> = {}): ProjectTaskLink => ({ taskId: 't1', projectId: ID, nodeId: 'g', snapshot, ...extra });
  const done: HistoryRecord = { id: 'h', createdAt: '', sourceTaskId: 't1', projectId: ID, status: 'done', results: [{ url: '', localPath: '/out/1.png' }] };

  it('a waiting node takes its missing link and the recorded result', () => {
    const stored = canvasOf([node('g', 'generate', { status: 'running' })]);
    const { canvas, changed } = applyHistoryEvidence(stored, ID, [done], [link()]);
    expect(changed).toBe(true);
    expect(canvas.taskLinks).toEqual([{ taskId: 't1', nodeId: 'g' }]);
    const data = (canvas.nodes as JsonObject[])[0]!.data as JsonObject;
    expect(data.taskId).toBe('t1');
    expect(data.localPath).toBe('/out/1.png');
  });

  it('links found for a node with delivery keys are sorted by their submission index', () => {
    const stored = canvasOf([node('g', 'generate', { status: 'queued', attemptId: 'a1', deliveryKeys: ['k0', 'k1'], resultBatch: 1 })]);
    const links = [link({ taskId: 't1', attemptId: 'a1', idempotencyKey: 'k1', submissionIndex: 1 }), link({ taskId: 't0', attemptId: 'a1', idempotencyKey: 'k0', submissionIndex: 0 })];
    const data = ((applyHistoryEvidence(stored, ID, [], links).canvas.nodes as JsonObject[])[0]!.data as JsonObject);
    expect(data.deliveryTaskIds).toEqual(['t0', 't1']);
    expect((data.results as JsonObject[]).map((r) => [r.taskId, r.state])).toEqual([['t0', 'pending'], ['t1', 'pending']]);
  });

  it('an outcome recorded before its node took the task (no project named) settles the node that holds it', () => {
    const pending = { id: 't1', taskId: 't1', batch: 1, state: 'pending', url: '', localPath: '', createdAt: '' };
    const stored = canvasOf([node('g', 'generate', { status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], results: [pending], resultBatch: 1 })]);
    const orphan = { ...done, projectId: '' };
    const data = ((applyHistoryEvidence(stored, ID, [orphan], []).canvas.nodes as JsonObject[])[0]!.data as JsonObject);
    expect(data).toMatchObject({ status: 'succeeded', localPath: '/out/1.png' });
    const elsewhere = canvasOf([node('g', 'generate', { status: 'queued' })]);
    expect(applyHistoryEvidence(elsewhere, ID, [orphan], []).changed).toBe(false);
  });

  it.each([
    ['another attempt', node('g', 'generate', { status: 'running', attemptId: 'a2' }), link({ attemptId: 'a1' })],
    ['a node with its own result', node('g', 'generate', { status: 'running', localPath: '/x.png' }), link()],
    ['a node that is not waiting', node('g', 'generate', { status: 'idle' }), link()],
    ['a text node', node('g', 'text'), link()],
  ])('%s is left alone', (_name, target, l) => {
    const stored = canvasOf([target]);
    expect(applyHistoryEvidence(stored, ID, [done], [l]).changed).toBe(false);
  });
});

describe('moving a project to the trash', () => {
  it('a project whose only task is still running is refused, with its count, and stays in the library', async () => {
    const canvas = canvasOf([node('g', 'generate', { status: 'running', taskId: 't1' })]);
    const lib = store(canvas);
    const trashed: string[] = [];
    const t = testProjects({
      ...lib.client,
      reconcileLocalProjectTasks: async () => deepCopy(lib.stored()),
      trashLocalProject: async (id) => void trashed.push(id),
    });
    await t.projects.trash(ID);
    expect(t.notices).toEqual([['error', '无法删除项目“”：项目仍有未完成任务（1 项）']]);
    expect(trashed).toEqual([]);
  });

  it('an unconfirmed submission of the project blocks it even without a node', async () => {
    const lib = store(canvasOf([]));
    const trashed: string[] = [];
    const t = testProjects({ ...lib.client, reconcileLocalProjectTasks: async () => deepCopy(lib.stored()), trashLocalProject: async (id) => void trashed.push(id) });
    t.workspace.update({ unconfirmedKeys: [{ key: '6f1c0b4e-8d2a-4c3b-9e5f-1a2b3c4d5e6f', projectId: ID }] });
    expect(t.projects.protectionOf(ID)).toBe('项目仍有未完成任务（1 项）');
    await t.projects.trash(ID);
    expect(trashed).toEqual([]);
  });
});

describe('forced deletion', () => {
  const KEY = '6f1c0b4e-8d2a-4c3b-9e5f-1a2b3c4d5e6f';
  const running = () => canvasOf([node('g', 'generate', { status: 'running', taskId: 't1' })]);

  it('of the open project: the runner goes, links and key owners are dropped, a pending clean-up leaves its id', async () => {
    const lib = store(running());
    const stopped: [string, boolean][] = [];
    const t = testProjects(
      { ...lib.client, forceDeleteLocalProject: async () => ({ cleanupPending: true, error: '文件被占用' }) },
      { stopSkillRuns: (r) => void stopped.push([r.document.id, r.disposed]) },
    );
    t.workspace.update({
      projectTasks: [{ taskId: 't1', projectId: ID, nodeId: 'g', snapshot: { model: 'm', prompt: 'p' } }],
      unconfirmedKeys: [{ key: KEY, projectId: ID, nodeId: 'g', attemptId: 'a1', request: {} }],
    });
    await t.projects.open(ID);
    const runner = t.projects.current()!;
    await t.projects.forceDelete(ID);
    // Its skill runs were told to stop while the runner was still open.
    expect(stopped).toEqual([[ID, false]]);
    expect(runner.disposed).toBe(true);
    expect(t.projects.current()).toBeNull();
    expect(t.pages.at(-1)).toBe('projects');
    expect(t.workspace.held().projectTasks).toEqual([]);
    expect(t.workspace.held().unconfirmedKeys).toEqual([{ key: KEY, request: {} }]);
    expect(t.projects.getState().pendingDeletionIds).toEqual([ID]);
    expect(t.notices.at(-1)).toEqual(['warning', '项目已移除，部分文件暂时无法清理，可在项目页重试：文件被占用']);
    await expect(t.projects.loadProjectRunner(ID)).rejects.toThrow('项目已删除或正在删除');
  });

  it('that fails reopens the project from its snapshot with its runs stopped, and saves it', async () => {
    const lib = store(running());
    const t = testProjects({ ...lib.client, forceDeleteLocalProject: async () => Promise.reject('目录无法移除') });
    await t.projects.open(ID);
    await t.projects.forceDelete(ID);
    expect(t.notices.at(-1)).toEqual(['error', '强制删除失败，项目内容已保留，本地运行已停止，可重试：目录无法移除']);
    const data = (lib.stored().canvas.nodes as JsonObject[])[0]!.data as JsonObject;
    expect([data.status, data.taskId, data.rerunBoundary]).toEqual(['idle', undefined, true]);
    expect(t.projects.runners.get(ID)?.disposed).toBe(false);
  });
});

describe('recording task links', () => {
  it('each link is saved before it resolves, a new task last and a task recorded again moved last', async () => {
    const t = testProjects(store(canvasOf([])).client);
    const snapshot = { model: 'm', prompt: 'p' };
    const steps: [string, string, string[]][] = [
      ['t1', 'g1', ['t1:g1']],
      ['t2', 'g2', ['t1:g1', 't2:g2']],
      ['t3', 'g1', ['t1:g1', 't2:g2', 't3:g1']],
      ['t1', 'g3', ['t2:g2', 't3:g1', 't1:g3']],
    ];
    for (const [taskId, nodeId, expected] of steps) {
      const before = t.workspace.held().projectTasks;
      const kept = [...before];
      await t.projects.recordTaskLink(taskId, nodeId, snapshot, ID);
      expect(t.workspace.saved.at(-1)!.projectTasks.map((l) => `${l.taskId}:${l.nodeId}`)).toEqual(expected);
      expect(before).toEqual(kept);
    }
    expect(t.workspace.saved).toHaveLength(steps.length);
  });
});
