import { describe, expect, it, vi } from 'vitest';
import type { CatalogModel, CloudCatalog } from '../../components/catalog';
import type { JsonObject } from '../../lib/values';
import { balanceCovers } from '../../pages/create/balance';
import type { StandardRecord } from '../../pages/standards/records';
import { readableInputFile } from '../generation/rules';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { ATTEMPT_CHANGED, type RunRunner } from './attempts';
import { applySubmissionToImageNode } from './applyTasks';
import { addRunBatch, batchNodesInState, batchNodeState, countBatchStates, nodeOwnState, type RunBatch } from './batches';
import { CanvasRuns, type CanvasRunServices, type RunCommands } from './executor';
import { resetCanvasNodes } from './reset';

const PID = '11111111-1111-4111-8111-111111111111';
const n = (id: string, type: string, data: JsonObject = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data });
const e = (source: string, target: string, kind: string): CanvasEdge => ({ id: `${source}>${target}`, source, target, data: { kind } });
const model: CatalogModel = { id: 'm', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }] };
const catalog: CloudCatalog = { models: [model] };
const gen = (id = 'g', data: JsonObject = {}) => n(id, 'generate', { prompt: '一双鞋', model: 'm', aspect: '1:1', resolution: '2K', count: 1, attemptId: `a-${id}`, ...data });
const standard: StandardRecord = {
  id: 's1', name: '主图', version: 2, status: 'active', updatedAt: '', rules: ['白底'], versions: [], tags: [], images: [],
} as unknown as StandardRecord;

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
const settle = async (rounds = 20) => {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
};

function fakeRunner(nodes: CanvasNode[], edges: CanvasEdge[] = []) {
  const listeners = new Set<() => void>();
  const state = { failPersist: false, persists: 0, scheduled: [] as number[] };
  type Mutable = { -readonly [K in keyof RunRunner]: RunRunner[K] } & { state: typeof state };
  const r: Mutable = {
    state,
    document: { id: PID, name: '项目', canvas: { nodes: [] } },
    nodes,
    edges,
    archive: new Map(nodes.map((x) => [x.id, x])),
    taskLinks: new Map(),
    saveState: 'saved',
    disposed: false,
    model3dRunner: { current: null },
    setNodes(update) {
      r.nodes = update(r.nodes);
      for (const x of r.nodes) r.archive.set(x.id, x);
      for (const l of [...listeners]) l();
    },
    detachNodeTasks(ids) {
      for (const [t, nodeId] of [...r.taskLinks]) if (ids.includes(nodeId)) r.taskLinks.delete(t);
    },
    async persist() {
      state.persists += 1;
      if (state.failPersist) {
        (r as { saveState: string }).saveState = 'error';
        throw new Error('磁盘只读');
      }
      (r as { saveState: string }).saveState = 'saved';
      (r as { document: RunRunner['document'] }).document = { ...r.document, canvas: { nodes: JSON.parse(JSON.stringify(r.nodes)) } };
      for (const l of [...listeners]) l();
    },
    scheduleSave(delay) {
      state.scheduled.push(delay ?? -1);
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return r;
}

function setup(nodes: CanvasNode[], edges: CanvasEdge[] = [], client: Partial<RunCommands> = {}, over: Partial<CanvasRunServices> = {}) {
  const runner = fakeRunner(nodes, edges);
  let uuid = 0;
  const unconfirmed: JsonObject[] = [];
  const notices: string[] = [];
  const links: JsonObject[] = [];
  const tracked: string[] = [];
  const record = { fail: false };
  const submitTask = vi.fn(async (req: JsonObject) => ({ taskId: `t-${String(req.idempotencyKey).slice(-4)}`, createdAt: '2026-01-01T00:00:00Z' }));
  const gateway: RunCommands = {
    refreshCatalog: async () => catalog,
    submitTask,
    uploadVideoReference: async () => ({ assetId: 'asset' }),
    createVideoQuote: async () => ({ quoteId: 'q', credits: 10 }),
    submitVideoTask: async () => ({ taskId: 'vt' }),
    preflightPromptReferences: async () => [{ allowed: true }],
    describeReference: async () => '描述',
    brainWrite: async () => ({ prompt: '写好的提示词', negative: '' }),
    multimodalWrite: async () => ({ prompt: '写好的提示词', negative: '' }),
    ...client,
  };
  const tracker = {
    pollingSet: new Set<string>(),
    recordUnconfirmedKeys: vi.fn(async (keys: readonly string[], fingerprint: string, extra: JsonObject = {}) => {
      if (record.fail) return false;
      for (const key of keys) if (!unconfirmed.some((u) => u.key === key)) unconfirmed.push({ key, fingerprint, ...extra });
      return true;
    }),
    removeUnconfirmedKeys: (keys: readonly string[]) => {
      for (const key of keys) {
        const at = unconfirmed.findIndex((u) => u.key === key);
        if (at >= 0) unconfirmed.splice(at, 1);
      }
    },
    lookupUnconfirmedKeys: vi.fn(async () => undefined),
    trackAccepted: vi.fn(async (id: string) => void tracked.push(id)),
    setPolling: vi.fn(),
  };
  const services: CanvasRunServices = {
    client: gateway,
    tracker,
    workspace: {
      unconfirmedKeys: () => unconfirmed,
      knownTaskIds: () => new Set(),
      projectTasks: () => links as never,
      forceWorkspaceSave: async () => undefined,
    },
    projects: {
      current: () => runner,
      loadProjectRunner: async () => runner,
      isDeleted: () => false,
      recordTaskLink: async (taskId, nodeId, _snapshot, projectId, extra) => void links.push({ taskId, nodeId, projectId, ...extra }),
      loaded: () => [runner],
    },
    catalog: () => catalog,
    capabilities: () => ({ brainPrompt: true, visionDescribe: true }),
    balance: () => null,
    standards: () => [standard],
    notify: (kind, text) => void notices.push(`${kind}:${text}`),
    confirm: async () => true,
    showProjectsPage: () => undefined,
    now: () => Date.parse('2026-01-01T00:00:00Z'),
    v4: () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`,
    timers: { setTimeout: () => 0, clearTimeout: () => undefined },
    ...over,
  };
  return { runs: new CanvasRuns(services), runner, unconfirmed, notices, links, tracked, record, submitTask, tracker, services };
}

const node = (runner: RunRunner, id: string) => runner.nodes.find((x) => x.id === id)!;

describe('image node submission', () => {
  it('sends one key per image once, links every accepted task and forgets its key', async () => {
    const t = setup([gen('g', { count: 2 })]);
    const outcome = await t.runs.executorFor(t.runner).submitNodeStep('g');
    expect(outcome.status).toBe('succeeded');
    expect(t.submitTask).toHaveBeenCalledTimes(2);
    const keys = t.submitTask.mock.calls.map(([req]) => req.idempotencyKey);
    expect(new Set(keys).size).toBe(2);
    expect(t.links.map((l) => [l.nodeId, l.attemptId, l.submissionIndex])).toEqual([['g', 'a-g', 0], ['g', 'a-g', 1]]);
    expect(t.unconfirmed).toEqual([]);
    expect(t.runs.nodeTaskIds('g')).toEqual(outcome.taskIds);
    const data = node(t.runner, 'g').data;
    expect(data.deliveryTaskIds).toEqual(outcome.taskIds);
    expect((data.results as JsonObject[]).map((r) => [r.state, r.submissionIndex])).toEqual([['pending', 0], ['pending', 1]]);
    expect(data.status).toBe('queued');
    expect(t.notices).toContain('info:2 个任务已提交，正在排队生成…');
  });

  it('sends nothing for a second press while the first is in flight', async () => {
    const gate = deferred<unknown>();
    const t = setup([gen()], [], { submitTask: vi.fn(() => gate.promise) });
    const first = t.runs.submit(t.runner, 'g');
    await settle();
    expect(await t.runs.submit(t.runner, 'g')).toMatchObject({ status: 'unknown' });
    gate.resolve({ taskId: 't1' });
    expect((await first).status).toBe('succeeded');
    expect(t.services.client.submitTask).toHaveBeenCalledTimes(1);
  });

  it('keeps a key whose reply was lost, is refused until the lookup settles it, and the found task joins the node without a resend', async () => {
    const t = setup([gen()], [], { submitTask: vi.fn(async () => Promise.reject('连接中断')) });
    const outcome = await t.runs.submit(t.runner, 'g');
    expect(outcome.status).toBe('pending_confirmation');
    expect(node(t.runner, 'g').data).toMatchObject({ status: 'pending_confirmation', errorText: '部分提交结果待确认，请查询原任务。' });
    expect(t.unconfirmed).toHaveLength(1);
    expect(await t.runs.submit(t.runner, 'g')).toMatchObject({ status: 'pending_confirmation', message: '上次提交结果待确认，请查询原任务。' });
    expect(t.services.client.submitTask).toHaveBeenCalledTimes(1);
    const entry = t.unconfirmed[0]!;
    await t.runs.adoptFound(entry, 'found');
    expect(node(t.runner, 'g').data).toMatchObject({ taskId: 'found', deliveryTaskIds: ['found'] });
    expect(t.runner.taskLinks.get('found')).toBe('g');
    expect(t.services.client.submitTask).toHaveBeenCalledTimes(1);
  });

  it('reuses the same keys after a cancelled record, so a retry is recognised', async () => {
    const t = setup([gen()]);
    t.record.fail = true;
    expect(await t.runs.submit(t.runner, 'g')).toMatchObject({ status: 'failed', message: '本地提交记录保存失败，本次生成已取消。' });
    expect(t.submitTask).not.toHaveBeenCalled();
    const firstKeys = t.tracker.recordUnconfirmedKeys.mock.calls[0]![0];
    t.record.fail = false;
    await t.runs.submit(t.runner, 'g');
    expect(t.submitTask.mock.calls[0]![0].idempotencyKey).toBe(firstKeys[0]);
  });

  it('stops with nothing sent when the project save before sending fails, and drops the unsent keys', async () => {
    const t = setup([gen()]);
    t.runner.state.failPersist = true;
    expect(await t.runs.submit(t.runner, 'g')).toMatchObject({ status: 'failed', message: '提交失败，请稍后重试。' });
    expect(t.submitTask).not.toHaveBeenCalled();
    expect(t.unconfirmed).toEqual([]);
    expect(node(t.runner, 'g').data).toMatchObject({ status: 'idle', submittingResults: 0 });
  });

  it.each([
    ['a budget below the price', { budget: 5 }, {}, '最新报价超过本步骤已批准预算，请重新检查计划。'],
    ['a balance below the price', {}, { balance: () => 9 }, '云端图币不足，请联系管理员加图币后重试。'],
    ['a catalogue in maintenance', {}, { catalog: () => null }, '系统维护中'],
  ] as const)('stops before claiming with %s', async (_name, options, over, text) => {
    const client = text === '系统维护中' ? { refreshCatalog: async () => ({ maintenance: { enabled: true, message: '系统维护中' } }) } : {};
    const t = setup([gen()], [], client, over as Partial<CanvasRunServices>);
    const outcome = await t.runs.submit(t.runner, 'g', options);
    expect(outcome).toMatchObject({ status: 'failed', message: text });
    expect(node(t.runner, 'g').data).toMatchObject({ status: 'idle', errorText: text });
    expect(t.unconfirmed).toEqual([]);
  });

  it('runs at most 100 image submissions at once, and a node reset while waiting sends nothing', async () => {
    const gates: { resolve(v: unknown): void }[] = [];
    const nodes = Array.from({ length: 101 }, (_, i) => gen(`g${i}`));
    const t = setup(nodes, [], {
      submitTask: vi.fn(() => {
        const d = deferred();
        gates.push(d);
        return d.promise;
      }),
    });
    const all = nodes.map((x) => t.runs.submit(t.runner, x.id));
    await settle(60);
    expect(gates).toHaveLength(100);
    t.runner.setNodes((ns) => ns.map((x) => (x.id === 'g100' ? { ...x, data: { ...x.data, attemptId: 'reset' } } : x)));
    gates.forEach((g, i) => g.resolve({ taskId: `t${i}` }));
    const outcomes = await Promise.all(all);
    expect(gates).toHaveLength(100);
    expect(outcomes[100]).toMatchObject({ status: 'failed' });
    expect(t.notices.some((x) => x.includes(ATTEMPT_CHANGED) || x.includes('提交失败'))).toBe(true);
  });
});

describe('task outcomes on the canvas', () => {
  it('reach a node that was removed only in the archive, so an undo brings it back with its result', async () => {
    const t = setup([gen('g', { deliveryTaskIds: ['t1'], taskId: 't1', results: [{ id: 't1', taskId: 't1', batch: 1, state: 'pending', url: '', localPath: '' }], resultBatch: 1 })]);
    t.links.push({ taskId: 't1', projectId: PID, nodeId: 'g' });
    t.runner.setNodes(() => []);
    await t.runs.applyTaskOutcomeToCanvas('t1', { status: 'succeeded', errorText: '', result: { url: 'u', localPath: '/out/1.png' } });
    expect(t.runner.nodes).toEqual([]);
    expect(t.runner.archive.get('g')!.data).toMatchObject({ status: 'succeeded', localPath: '/out/1.png' });
    expect(t.runner.state.scheduled.length).toBeGreaterThan(0);
  });

  it('leave a video node that references another task alone and fill one that holds this task', async () => {
    const t = setup([n('v', 'video', { taskId: 'other', status: 'queued' }), n('w', 'video', { taskId: 'mine', status: 'queued' })]);
    t.links.push({ taskId: 'mine', projectId: PID, nodeId: 'v' });
    await t.runs.applyTaskOutcomeToCanvas('mine', { status: 'succeeded', errorText: '', result: { url: 'u', localPath: '/v.mp4' } });
    expect(node(t.runner, 'v').data.status).toBe('queued');
    expect(node(t.runner, 'w').data).toMatchObject({ status: 'succeeded', phase: 'succeeded', localPath: '/v.mp4' });
  });

  it('leave a reset video node alone when its old task finishes', async () => {
    const t = setup([n('v', 'video', { taskId: 'old', status: 'running', phase: 'running', attemptId: 'a1' })]);
    t.links.push({ taskId: 'old', projectId: PID, nodeId: 'v', attemptId: 'a1' });
    t.runner.taskLinks.set('old', 'v');
    await t.runs.resetCanvas();
    const reset = node(t.runner, 'v').data;
    await t.runs.applyTaskOutcomeToCanvas('old', { status: 'succeeded', errorText: '', result: { url: 'u', localPath: '/v.mp4' } });
    expect(node(t.runner, 'v').data).toEqual(reset);
  });

  it('show a polled video task as its phase, "succeeded" as downloading', () => {
    const t = setup([n('v', 'video', { taskId: 'vt', status: 'queued', phase: 'queued' })]);
    t.runs.applyTaskStates(new Map([['vt', { status: 'succeeded' }]]));
    expect(node(t.runner, 'v').data.phase).toBe('downloading');
  });

  it('sorts tasks found later by their submission index', () => {
    const base = [gen('g', { resultBatch: 1, deliveryKeys: ['k0', 'k1'], status: 'queued' })];
    const p = { nodeId: 'g', projectId: PID, activeProjectId: PID, attemptId: 'a-g', mode: 'recovered' as const };
    let nodes = applySubmissionToImageNode(base, { ...p, taskId: 'late', key: 'k1', index: 1 });
    nodes = applySubmissionToImageNode(nodes, { ...p, taskId: 'early', key: 'k0', index: 0 });
    expect(nodes[0]!.data.deliveryTaskIds).toEqual(['early', 'late']);
    expect((nodes[0]!.data.results as JsonObject[]).map((r) => r.taskId)).toEqual(['early', 'late']);
    expect(applySubmissionToImageNode(nodes, { ...p, attemptId: 'old', taskId: 'x', key: 'k0' })).toBe(nodes);
  });

  it.each([
    ['in order', [0, 1, 2], ['t0', 't1', 't2']],
    ['the last first', [2, 0, 1], ['t0', 't1', 't2']],
    ['one landing between', [0, 2, 1], ['t0', 't1', 't2']],
    ['a task without an index goes last', [1, undefined, 0], ['t0', 't1', 'tu']],
  ] as [string, (number | undefined)[], string[]][])('keeps accepted tasks in submission order: %s', (_, indices, expected) => {
    let nodes = [gen('g', { resultBatch: 1, status: 'queued' })];
    indices.forEach((index, i) => {
      const taskId = index === undefined ? 'tu' : `t${index}`;
      nodes = applySubmissionToImageNode(nodes, { nodeId: 'g', projectId: PID, activeProjectId: PID, taskId, mode: 'accepted', first: i === 0, index });
    });
    const data = nodes[0]!.data;
    expect(data.deliveryTaskIds).toEqual(expected);
    expect((data.results as JsonObject[]).map((r) => r.taskId)).toEqual(expected);
  });
});

describe('help-write batch', () => {
  const chain = (hw: JsonObject = {}) => ({
    nodes: [n('p', 'image', { localPath: '/p.png' }), n('s', 'standard', { standardId: 's1' }), n('h', 'helpwrite', { prompt: '', ...hw })],
    edges: [e('p', 's', 'image_input'), e('s', 'h', 'standard_context')],
  });

  it('writes the prompt with a new attempt and its input signature', async () => {
    const { nodes, edges } = chain();
    const t = setup(nodes, edges);
    const [outcome] = await t.runs.runHelpWriteBatch(['h'], false);
    expect(outcome!.status).toBe('succeeded');
    expect(node(t.runner, 'h').data).toMatchObject({ prompt: '写好的提示词', status: 'succeeded', sourcePaths: ['/p.png'] });
    expect(node(t.runner, 'h').data.attemptId).not.toBe(undefined);
    expect(t.runs.getView().batches).toMatchObject([{ type: 'helpwrite', nodeIds: ['h'] }]);
  });

  it('keeps a prompt edited while writing and marks the node stale', async () => {
    const { nodes, edges } = chain();
    const reply = deferred<unknown>();
    const t = setup(nodes, edges, { brainWrite: () => reply.promise });
    const run = t.runs.runHelpWriteBatch(['h'], false);
    await settle();
    t.runner.setNodes((ns) => ns.map((x) => (x.id === 'h' ? { ...x, data: { ...x.data, prompt: '我自己写的' } } : x)));
    reply.resolve({ prompt: '服务写的' });
    await run;
    expect(node(t.runner, 'h').data).toMatchObject({ prompt: '我自己写的', status: 'stale', staleResult: { prompt: '服务写的' } });
    expect(t.notices).toContain('warning:帮写批次：请求失败 0，保存失败 0，结果过期 1，跳过 0。');
  });

  it('remembers a result whose save failed, retries after 1000 ms and forgets it once saved', async () => {
    const { nodes, edges } = chain();
    const t = setup(nodes, edges);
    let calls = 0;
    const persist = t.runner.persist.bind(t.runner);
    t.runner.persist = async () => {
      calls += 1;
      if (calls >= 3) throw new Error('磁盘只读');
      return persist();
    };
    await t.runs.runHelpWriteBatch(['h'], false);
    expect(t.runs.helpWriteAlert()).toEqual({ title: '帮写结果保存失败', entries: '项目 · h', text: '原结果已保留，正在重试保存。保存完成后此提示会消失，请勿重复提交。' });
    expect(t.runner.state.scheduled).toContain(1000);
    t.runner.persist = persist;
    await t.runner.persist();
    expect(t.runs.helpWriteAlert()).toBeNull();
  });

  it('marks a request that timed out as unknown and counts it in the batch summary', async () => {
    const { nodes, edges } = chain();
    const t = setup(nodes, edges, { brainWrite: async () => Promise.reject(new Error('写词请求超时')) });
    const [outcome] = await t.runs.runHelpWriteBatch(['h'], false);
    expect(outcome!.status).toBe('unknown');
    expect(node(t.runner, 'h').data).toMatchObject({ status: 'unknown', errorText: '写词请求超时 结果尚未确认，请确认后重试。' });
    expect(node(t.runner, 'h').data.finishedAt).toBeTypeOf('string');
    expect(t.notices).toContain('warning:帮写批次：请求失败 1，保存失败 0，结果过期 0，跳过 0。');
  });

  it('writes at most 100 prompts at once', async () => {
    const base = chain();
    const many = Array.from({ length: 101 }, (_, i) => n(`h${i}`, 'helpwrite', { prompt: '' }));
    const gates: ((v: unknown) => void)[] = [];
    const t = setup([...base.nodes.slice(0, 2), ...many], [base.edges[0]!, ...many.map((h) => e('s', h.id, 'standard_context'))], {
      brainWrite: () => new Promise((r) => gates.push(r)),
    });
    const run = t.runs.runHelpWriteBatch(many.map((h) => h.id), false);
    await settle(80);
    expect(gates).toHaveLength(100);
    gates.forEach((g) => g({ prompt: '好' }));
    await settle(80);
    expect(gates).toHaveLength(101);
    gates[100]!({ prompt: '好' });
    expect((await run).every((o) => o.status === 'succeeded')).toBe(true);
  });

  it('asks before running a node whose last request is unknown, and a refusal runs nothing', async () => {
    const { nodes, edges } = chain({ status: 'unknown', prompt: '旧' });
    const confirm = vi.fn(async (_text: string, _options: object) => false);
    const t = setup(nodes, edges, {}, { confirm });
    expect(await t.runs.runHelpWriteBatch(['h'], true)).toEqual([]);
    expect(confirm.mock.calls[0]![1]).toMatchObject({ title: '确认重试帮写' });
    expect(node(t.runner, 'h').data.status).toBe('unknown');
  });
});

describe('image batch', () => {
  it('lists at most 8 skipped reasons in its confirmation', async () => {
    const ready = Array.from({ length: 10 }, (_, i) => gen(`r${i}`));
    const skipped = Array.from({ length: 9 }, (_, i) => gen(`s${i}`, { status: 'running' }));
    const confirm = vi.fn(async (_text: string, _options: object) => false);
    const t = setup([...ready, ...skipped], [], {}, { confirm });
    await t.runs.runImageBatch([...ready, ...skipped].map((x) => x.id));
    const text = confirm.mock.calls[0]![0];
    expect(text.split('\n')[0]).toBe('准备运行 10 个生图节点，共生成 10 张图片，按最新模型目录预计消耗 100 图币。');
    expect(text).toContain('另有 9 个节点被跳过：');
    expect(text.split('\n').filter((l) => l.endsWith('节点已移除、正在运行或结果待确认'))).toHaveLength(8);
    expect(text).toContain('其余原因请查看节点状态。\n确认后才会提交生图任务。');
    expect(t.submitTask).not.toHaveBeenCalled();
  });
});

describe('run batches', () => {
  const hw = (id: string, data: JsonObject) => n(id, 'helpwrite', data);
  it.each([
    [undefined, 'removed'],
    [n('x', 'text'), 'removed'],
    [hw('a', { status: 'pending_confirmation' }), 'unknown'],
    [hw('a', { status: 'running' }), 'running'],
    [hw('a', { status: 'stale', errorText: '过期' }), 'failed'],
    [hw('a', { status: 'idle' }), 'queued'],
  ] as const)('own state of %o is %s', (x, state) => expect(nodeOwnState(x as CanvasNode | undefined)).toBe(state));

  it.each([
    [['running', 'succeeded'], [], 'running'],
    [['succeeded', undefined], [], 'queued'],
    [['succeeded', 'pending_confirmation'], [], 'unknown'],
    [['succeeded'], ['g'], 'unknown'],
    [['failed', 'succeeded'], [], 'failed'],
    [['succeeded', 'succeeded'], [], 'succeeded'],
  ] as const)('tasks %o (unconfirmed %o) give %s', (statuses, unconfirmed, state) => {
    const ids = statuses.map((_, i) => `t${i}`);
    const states = new Map(statuses.flatMap((s, i) => (s ? [[`t${i}`, { status: s }] as const] : [])));
    const batch: RunBatch = { id: 'b', type: 'generate', nodeIds: ['g'], startedAt: 0, taskIdsByNode: { g: ids }, unconfirmedNodeIds: [...unconfirmed] };
    expect(batchNodeState(batch, gen(), states)).toBe(state);
  });

  it('counts a node with an unconfirmed submission as unknown but offers the unknown retry only for help-write', () => {
    const batch: RunBatch = { id: 'b', type: 'generate', nodeIds: ['g', 'gone'], startedAt: 0, unconfirmedNodeIds: ['g'] };
    expect(countBatchStates(batch, [gen()], new Map())).toMatchObject({ unknown: 1, removed: 1, total: 2 });
    expect(batchNodesInState(batch, [gen()], 'unknown')).toEqual([]);
  });

  it('extends an active batch and replaces a finished one', () => {
    const make = () => ({ id: 'new', startedAt: 1 });
    const active: RunBatch = { id: 'b', type: 'helpwrite', nodeIds: ['a'], startedAt: 0, taskIdsByNode: {} };
    const running = [hw('a', { status: 'running' }), hw('c', {})];
    expect(addRunBatch([active], 'helpwrite', ['c'], running, make)[0]).toMatchObject({ id: 'b', nodeIds: ['a', 'c'] });
    const finished = [hw('a', { status: 'succeeded' }), hw('c', {})];
    expect(addRunBatch([active], 'helpwrite', ['c'], finished, make)[0]).toMatchObject({ id: 'new', nodeIds: ['c'] });
    expect(addRunBatch([active], 'helpwrite', ['a'], finished, make)[0]).toMatchObject({ id: 'b' });
  });
});

describe('reset', () => {
  let k = 0;
  const id = () => `new-${++k}`;
  it('keeps the succeeded results of an image node and selects the one it had', () => {
    const results = [
      { id: 'r1', taskId: 't1', batch: 1, state: 'succeeded', url: 'u1', localPath: '/1.png', createdAt: '' },
      { id: 'r2', taskId: 't2', batch: 1, state: 'failed', url: '', localPath: '', createdAt: '' },
      { id: 'r3', taskId: 't3', batch: 1, state: 'succeeded', url: 'u3', localPath: '/3.png', createdAt: '' },
    ];
    const [out] = resetCanvasNodes([gen('g', { results, selectedResultId: 'r1', status: 'failed', taskId: 't2', deliveryKeys: ['k'], errorText: 'x' })], id);
    expect(out!.data).toMatchObject({ status: 'idle', selectedResultId: 'r1', localPath: '/1.png', rerunBoundary: true, deliveryKeys: [], errorText: '', submittingResults: 0 });
    expect((out!.data.results as JsonObject[]).map((r) => r.id)).toEqual(['r1', 'r3']);
    expect(out!.data.taskId).toBeUndefined();
    expect(out!.data.attemptId).toMatch(/^new-/);
    const [last] = resetCanvasNodes([gen('g', { results, selectedResultId: 'r2' })], id);
    expect(last!.data.selectedResultId).toBe('r3');
  });

  it.each([
    ['video', { status: 'succeeded', taskId: 't', phase: 'succeeded' }, { status: 'succeeded', phase: 'idle', rerunBoundary: true, errorText: '' }],
    ['video', { status: 'failed', errorText: 'x', phase: 'failed' }, { status: 'idle', phase: 'idle' }],
    ['helpwrite', { status: 'stale', startedAt: 'a', finishedAt: 'b', staleResult: {} }, { status: 'idle', errorText: '' }],
    ['model3d', { status: 'running', jobId: 'j', requestId: 'old' }, { status: 'idle', phase: 'idle' }],
    ['skill', { runId: 'r' }, { runId: '' }],
    ['folder', { status: 'saving', materials: [{}], items: [{ status: 'saved' }, { status: 'saving' }] }, { status: 'ready', runId: '', items: [{ status: 'saved' }] }],
    ['folder', { status: 'saving', materials: [], outputMaterials: [], items: [] }, { status: 'idle' }],
    ['delivery', { status: 'failed', items: [{ status: 'saved' }] }, { status: 'idle', items: [{ status: 'saved' }] }],
    ['materials', { status: 'failed', items: [{}] }, { status: 'ready' }],
  ] as const)('resets a %s node %o', (type, data, expected) => {
    const [out] = resetCanvasNodes([n('x', type, { ...data })], id);
    expect(out!.data).toMatchObject(expected);
    expect(out!.data.taskId ?? out!.data.jobId ?? out!.data.startedAt).toBeUndefined();
  });

  it('drops a media error of an image node and leaves other kinds alone', () => {
    const text = n('t', 'text', { text: 'x' });
    const [image, same] = resetCanvasNodes([n('i', 'image', { mediaError: '丢失', localPath: '/a.png' }), text], id);
    expect(image!.data).toEqual({ localPath: '/a.png' });
    expect(same).toBe(text);
  });

  it('resetCanvas stops the skill runs, detaches tasks, empties the batches and reports', async () => {
    const forgotten: string[] = [];
    const t = setup([gen('g', { taskId: 't1', status: 'running' })], [], {}, { forgetSkillRuns: (r) => void forgotten.push(`${r.document.id} ${String(r.nodes[0]!.data.taskId)}`) });
    t.runner.taskLinks.set('t1', 'g');
    await t.runs.runImageBatch(['g']);
    await t.runs.resetCanvas();
    // Before the nodes are reset, so nothing a run does for the old attempt lands afterwards.
    expect(forgotten).toEqual([`${t.runner.document.id} t1`]);
    expect(t.runner.taskLinks.size).toBe(0);
    expect(t.runs.getView().batches).toEqual([]);
    expect(t.notices.at(-1)).toBe('success:节点报错和运行状态已重置，可以重新运行。已提交的云端任务仍会在历史记录中收取结果。');
    t.runner.state.failPersist = true;
    await t.runs.resetCanvas();
    expect(t.notices.at(-1)).toBe('error:节点已重置，本地保存失败，正在重试：磁盘只读');
    expect(t.runner.state.scheduled).toContain(1000);
  });
});

describe('rules shared with the workflow', () => {
  it.each([
    [null, 10, 3, true],
    [30, 10, 3, true],
    [29, 10, 3, false],
    [0, 0, 3, true],
  ] as const)('balance %s covers %s x %s: %s', (balance, price, count, ok) => expect(balanceCovers(balance, price, count)).toBe(ok));

  it('reads an image node holding a local video as an input only of a video node', () => {
    const clip = n('c', 'image', { mediaKind: 'video', localPath: '/clip.mp4' });
    expect(readableInputFile(clip, 'video')).toBe('/clip.mp4');
    expect(readableInputFile(clip, 'generate')).toBe('');
    expect(readableInputFile(n('p', 'image', { localPath: '/p.png' }), 'generate')).toBe('/p.png');
  });
});

describe('video node submission', () => {
  const videoModel: CatalogModel = {
    id: 'vm', mediaType: 'video', status: 'enabled',
    capabilities: {
      supportedMethods: ['text', 'omni'], supportsTextToVideo: true, supportsImageReferences: true, supportsVideoReferences: true, maxVideoReferences: 1,
      aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5],
    },
    prices: [{ quality: 'vref0|720p:5', credits: 50 }, { quality: 'vref1|720p:5', credits: 60 }],
  };
  const videoCatalog: CloudCatalog = { models: [videoModel] };
  const video = (data: JsonObject = {}) => n('v', 'video', { model: 'vm', prompt: '跑步的人', aspect: '16:9', resolution: '720p', durationSeconds: 5, attemptId: 'a-v', ...data });
  const clip = n('c', 'image', { mediaKind: 'video', localPath: '/clip.mp4', durationSeconds: 3, sizeBytes: 1000 });

  function videoSetup(client: Partial<RunCommands>, withClip = false) {
    const pending: { fn: () => void; ms: number }[] = [];
    const t = setup(withClip ? [clip, video()] : [video()], withClip ? [e('c', 'v', 'reference')] : [], { refreshCatalog: async () => videoCatalog, ...client }, {
      catalog: () => videoCatalog,
      timers: { setTimeout: (fn, ms) => pending.push({ fn, ms }), clearTimeout: () => undefined },
    });
    return { ...t, fire: (ms: number) => pending.filter((p) => p.ms === ms).forEach((p) => p.fn()) };
  }

  it('submits a text video once, links it and shows it queued', async () => {
    const submitVideoTask = vi.fn(async (_req: JsonObject, _key: string) => ({ taskId: 'vt1', createdAt: '2026-01-01T00:00:00Z' }));
    const createVideoQuote = vi.fn();
    const t = videoSetup({ submitVideoTask, createVideoQuote });
    expect(await t.runs.submit(t.runner, 'v')).toMatchObject({ status: 'succeeded', taskIds: ['vt1'] });
    expect(node(t.runner, 'v').data).toMatchObject({ taskId: 'vt1', status: 'queued', phase: 'queued', errorText: '' });
    expect(createVideoQuote).not.toHaveBeenCalled();
    expect(submitVideoTask.mock.calls[0]![0]).toMatchObject({ model: 'vm', method: 'text', referenceVideoAssetIds: [], referenceImages: [] });
    expect(t.links).toMatchObject([{ taskId: 'vt1', nodeId: 'v', attemptId: 'a-v' }]);
    expect(t.unconfirmed).toEqual([]);
  });

  it('uploads an image node holding a local video as a reference video', async () => {
    const uploadVideoReference = vi.fn(async () => ({ assetId: 'clip-asset' }));
    const submitVideoTask = vi.fn(async (_req: JsonObject, _key: string) => ({ taskId: 'vt2' }));
    const t = videoSetup({ uploadVideoReference, submitVideoTask }, true);
    expect((await t.runs.submit(t.runner, 'v')).status).toBe('succeeded');
    expect(uploadVideoReference).toHaveBeenCalledWith('vm', '/clip.mp4', 'video');
    expect(submitVideoTask.mock.calls[0]![0]).toMatchObject({ referenceVideoAssetIds: ['clip-asset'] });
  });

  it('drops the claim after a definite refusal, so the next attempt uploads again under a new key', async () => {
    const uploadVideoReference = vi.fn(async () => ({ assetId: 'clip-asset' }));
    const submitVideoTask = vi.fn(async (_req: JsonObject, _key: string): Promise<unknown> => Promise.reject('提交视频任务返回 HTTP 422：VIDEO_METHOD_MISMATCH'));
    const t = videoSetup({ uploadVideoReference, submitVideoTask }, true);
    expect(await t.runs.submit(t.runner, 'v')).toMatchObject({ status: 'failed', message: '所选视频方式与素材不匹配，请检查模型和素材。' });
    expect(node(t.runner, 'v').data).toMatchObject({ status: 'idle', phase: 'failed' });
    expect(t.unconfirmed).toEqual([]);
    submitVideoTask.mockImplementation(async () => ({ taskId: 'vt3' }));
    expect((await t.runs.submit(t.runner, 'v')).status).toBe('succeeded');
    expect(uploadVideoReference).toHaveBeenCalledTimes(2);
    expect(submitVideoTask.mock.calls[1]![1]).not.toBe(submitVideoTask.mock.calls[0]![1]);
  });

  it('keeps the key of a submission that timed out and never sends the node again on its own', async () => {
    const submitVideoTask = vi.fn(() => new Promise(() => undefined));
    const t = videoSetup({ submitVideoTask });
    const run = t.runs.submit(t.runner, 'v');
    await settle(40);
    t.fire(60000);
    expect(await run).toMatchObject({ status: 'pending_confirmation', message: '视频提交超时，结果待确认。' });
    expect(node(t.runner, 'v').data).toMatchObject({ status: 'pending_confirmation', phase: 'pending_confirmation' });
    expect(t.unconfirmed).toHaveLength(1);
    expect((await t.runs.submit(t.runner, 'v')).status).toBe('pending_confirmation');
    expect(submitVideoTask).toHaveBeenCalledTimes(1);
  });

  it('runs at most 4 video submissions at once', async () => {
    const gates: ((v: unknown) => void)[] = [];
    const nodes = Array.from({ length: 5 }, (_, i) => ({ ...video(), id: `v${i}`, data: { ...video().data, attemptId: `a${i}` } }));
    const t = setup(nodes, [], { refreshCatalog: async () => videoCatalog, submitVideoTask: () => new Promise((r) => gates.push(r)) }, { catalog: () => videoCatalog });
    const all = nodes.map((x) => t.runs.submit(t.runner, x.id));
    await settle(80);
    expect(gates).toHaveLength(4);
    gates[0]!({ taskId: 'first' });
    await settle(80);
    expect(gates).toHaveLength(5);
    gates.slice(1).forEach((g, i) => g({ taskId: `t${i}` }));
    expect((await Promise.all(all)).every((o) => o.status === 'succeeded')).toBe(true);
  });
});

describe('submissions in doubt and refusals', () => {
  type Case = [string, string, string, string, number];
  const cases: Case[] = [
    ['a readable 422 refusal', '提交生图任务返回 HTTP 422 Unprocessable Entity：{"error":{"code":"VALIDATION_ERROR"}}', 'failed', 'idle', 0],
    ['a readable 404 refusal', '提交生图任务返回 HTTP 404 Not Found：{"error":{"code":"MODEL_NOT_FOUND"}}', 'failed', 'idle', 0],
    ['a 429 (the key may be taken later)', '提交生图任务返回 HTTP 429 Too Many Requests：{"error":{"code":"RATE_LIMITED"}}', 'pending_confirmation', 'pending_confirmation', 1],
    ['a 408', '提交生图任务返回 HTTP 408 Request Timeout：{"error":{}}', 'pending_confirmation', 'pending_confirmation', 1],
    ['a 4xx whose body cannot be read', '提交生图任务返回 HTTP 403 Forbidden：<html>blocked</html>', 'pending_confirmation', 'pending_confirmation', 1],
    ['a 500', '提交生图任务返回 HTTP 500 Internal Server Error：{"error":{"code":"INTERNAL"}}', 'pending_confirmation', 'pending_confirmation', 1],
    ['an unreadable answer', '解析任务提交响应失败：expected value at line 1', 'pending_confirmation', 'pending_confirmation', 1],
  ];
  it.each(cases)('%s', async (_label, message, outcome, status, kept) => {
    const t = setup([gen()], [], { submitTask: vi.fn(async () => Promise.reject(new Error(message))) });
    expect((await t.runs.submit(t.runner, 'g')).status).toBe(outcome);
    const data = node(t.runner, 'g').data;
    expect(data.status).toBe(status);
    expect(t.unconfirmed).toHaveLength(kept);
    expect(data.deliveryKeys).toHaveLength(kept);
    if (kept === 0) expect(String(data.errorText)).toMatch(/^第 1 张：/);
  });

  it('a refused submission runs again under a new key', async () => {
    let calls = 0;
    const submitTask = vi.fn(async (req: JsonObject) => {
      calls += 1;
      if (calls === 1) throw new Error('提交生图任务返回 HTTP 422 Unprocessable Entity：{"error":{"code":"VALIDATION_ERROR"}}');
      return { taskId: `t-${String(req.idempotencyKey).slice(-4)}` };
    });
    const t = setup([gen()], [], { submitTask });
    await t.runs.submit(t.runner, 'g');
    expect((await t.runs.submit(t.runner, 'g')).status).toBe('succeeded');
    const keys = submitTask.mock.calls.map(([req]) => req.idempotencyKey);
    expect(new Set(keys).size).toBe(2);
  });

  const waiting = (data: JsonObject) => gen('g', { status: 'queued', deliveryKeys: ['k1'], submittingResults: 1, ...data });
  it('a lookup that found nothing shows the node in doubt; a dropped key leaves it, still in doubt', () => {
    const t = setup([waiting({})]);
    t.unconfirmed.push({ key: 'k1', projectId: PID, nodeId: 'g', attemptId: 'a-g' });
    t.runs.settleUnconfirmed([{ key: 'k1', projectId: PID, nodeId: 'g', attemptId: 'a-g', lastCheckedAt: 'x' }], []);
    expect(node(t.runner, 'g').data).toMatchObject({ status: 'pending_confirmation', errorText: '上次提交结果待确认，请查询原任务。', deliveryKeys: ['k1'], submittingResults: 0 });
    t.runs.settleUnconfirmed([], [{ key: 'k1', projectId: PID, nodeId: 'g', attemptId: 'a-g' }]);
    expect(node(t.runner, 'g').data).toMatchObject({ status: 'pending_confirmation', deliveryKeys: [] });
    const other = setup([waiting({})]);
    other.runs.settleUnconfirmed([{ key: 'k1', projectId: 'another', nodeId: 'g' }], []);
    expect(node(other.runner, 'g').data.status).toBe('queued');
  });

  type LoadCase = [string, JsonObject, JsonObject[], JsonObject];
  const loads: LoadCase[] = [
    ['a node saved while its keys were out', {}, [{ key: 'k1', projectId: PID, nodeId: 'g', attemptId: 'a-g' }], { status: 'pending_confirmation', deliveryKeys: ['k1'], submittingResults: 0 }],
    ['a node whose key was given up', {}, [], { status: 'pending_confirmation', deliveryKeys: [] }],
    ['a node saved before it held its recorded keys', { deliveryKeys: [] }, [{ key: 'k1', projectId: PID, nodeId: 'g', attemptId: 'a-g' }], { status: 'pending_confirmation' }],
    ['a node queued before anything was recorded', { deliveryKeys: [], submittingResults: 0 }, [], { status: 'idle', errorText: '' }],
    ['a node that holds its task', { taskId: 't1', deliveryTaskIds: ['t1'], results: [{ id: 't1', taskId: 't1', batch: 1, state: 'pending' }], resultBatch: 1 }, [], { status: 'queued', taskId: 't1', submittingResults: 0 }],
  ];
  it.each(loads)('at load: %s', (_label, data, entries, expected) => {
    const t = setup([waiting(data)]);
    t.unconfirmed.push(...entries);
    t.runs.resumeRunner(t.runner, new Map(), () => false);
    expect(node(t.runner, 'g').data).toMatchObject(expected);
  });
});
