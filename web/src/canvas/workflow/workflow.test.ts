// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { balanceCovers, submitFailureText } from './index';
import { freshRunRecord, mergeContinuation, planWorkflowRun, stepInputFingerprint, stepPhaseLabel } from './planning';
import { readWorkflowRunRecord, WorkflowRunStore, type StepState, type WorkflowRunRecord } from './record';
import { WorkflowRunner, type WorkflowServices } from './runner';
import { scheduleWorkflowSteps } from './scheduler';
import { startWorkflowRun, type StartRunServices } from './startRun';
import { executeWorkflowStep, inputsReadable, StepRefused, type StepExecution, type WorkflowGraph } from './stepExecutor';

const node = (id: string, type: string, data: Record<string, unknown> = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data: { status: 'idle', ...data } });
const edge = (source: string, target: string, kind = 'prompt', extra: Record<string, unknown> = {}): CanvasEdge => ({
  id: `${source}->${target}`, source, target, sourceHandle: 'out', targetHandle: 'in', data: { kind, ...extra },
});

const record = (): WorkflowRunRecord => ({
  version: 1,
  runId: 'r1',
  dependencies: [['a', []], ['b', ['a']]],
  inputs: { a: 'fa', b: 'fb' },
  run: {
    groupId: '__all__', name: '全部工作流', startedAt: 10, stopped: false, costNote: 'n',
    steps: [{ id: 'a', state: 'succeeded', phase: 'x', startedAt: 10, finishedAt: 20 }, { id: 'b', state: 'waiting', phase: '等待上游' }],
  },
});

describe('the stored run record', () => {
  it('reads a valid record as a copy with exactly its keys', () => {
    const stored = record();
    const read = readWorkflowRunRecord(stored)!;
    expect(read).toEqual(stored);
    expect(read).not.toBe(stored);
    expect(read.run.steps[0]).not.toBe(stored.run.steps[0]);
  });

  type Mutate = (r: any) => void;
  it.each<[string, Mutate]>([
    ['a stray top-level key', (r) => (r.extra = 1)],
    ['a stray run key', (r) => (r.run.extra = 1)],
    ['a stray step key', (r) => (r.run.steps[0].extra = 1)],
    ['version 2', (r) => (r.version = 2)],
    ['a blank run id', (r) => (r.runId = '  ')],
    ['a blank group id', (r) => (r.run.groupId = '')],
    ['stopped not a boolean', (r) => (r.run.stopped = 'no')],
    ['no steps', (r) => (r.run.steps = [])],
    ['a state outside the seven', (r) => (r.run.steps[1].state = 'paused')],
    ['a phase that is no text', (r) => (r.run.steps[1].phase = 3)],
    ['a step finished before it started', (r) => (r.run.steps[0].finishedAt = 5)],
    ['a run finished before it started', (r) => (r.run.finishedAt = 5)],
    ['a negative start', (r) => (r.run.startedAt = -1)],
    ['two steps with one id', (r) => (r.run.steps[1].id = 'a')],
    ['a missing input entry', (r) => delete r.inputs.b],
    ['an input for no step', (r) => ((r.inputs.c = 'x'), delete r.inputs.b)],
    ['a dependency pair too few', (r) => r.dependencies.pop()],
    ['a dependency pair repeated', (r) => (r.dependencies[1] = ['a', []])],
    ['an upstream id twice', (r) => (r.dependencies[1] = ['b', ['a', 'a']])],
    ['a cost note that is no text', (r) => (r.run.costNote = 1)],
  ])('%s means no run', (_name, mutate) => {
    const stored = structuredClone(record());
    mutate(stored);
    expect(readWorkflowRunRecord(stored)).toBeNull();
  });

  it('the store hands out frozen snapshots and ignores no-op changes', () => {
    const store = new WorkflowRunStore(record());
    const listener = vi.fn();
    store.subscribe(listener);
    const first = store.getSnapshot()!;
    expect(Object.isFrozen(first.run.steps[0])).toBe(true);
    store.replace(first);
    store.updateRun((run) => run);
    expect(listener).not.toHaveBeenCalled();
    store.updateRun((run) => ({ ...run, stopped: true }));
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot()!.run.stopped).toBe(true);
    store.dispose();
    store.replace(null);
    expect(store.getSnapshot()).not.toBeNull();
  });

  it("a step's update shows in the next snapshot, frozen, and leaves earlier snapshots and the run's other parts as they were", () => {
    const store = new WorkflowRunStore(record());
    const listener = vi.fn();
    store.subscribe(listener);
    const first = store.getSnapshot()!;
    store.updateStep('b', (step) => step);
    store.updateStep('nobody', (step) => ({ ...step, phase: 'x' }));
    expect(listener).not.toHaveBeenCalled();
    store.updateStep('b', (step) => ({ ...step, state: 'running', phase: 'p' }));
    store.updateStep('a', (step) => ({ ...step, phase: 'q' }));
    expect(listener).toHaveBeenCalledTimes(2);
    const next = store.getSnapshot()!;
    expect(store.getSnapshot()).toBe(next);
    expect(next.run.steps.map((s) => [s.id, s.state, s.phase])).toEqual([['a', first.run.steps[0]!.state, 'q'], ['b', 'running', 'p']]);
    expect(Object.isFrozen(next.run.steps) && Object.isFrozen(next.run.steps[1]) && Object.isFrozen(next.run)).toBe(true);
    expect(first.run.steps.map((s) => s.phase)).toEqual(record().run.steps.map((s) => s.phase));
    expect([next.dependencies, next.inputs, next.runId]).toEqual([first.dependencies, first.inputs, first.runId]);
    store.updateRun((run) => ({ ...run, stopped: true }));
    store.updateStep('a', (step) => ({ ...step, phase: 'r' }));
    expect(store.getSnapshot()!.run).toMatchObject({ stopped: true, steps: [{ id: 'a', phase: 'r' }, { id: 'b', phase: 'p' }] });
  });
});

describe('planning and input fingerprints', () => {
  const text = node('t', 'text', { text: 'brief' });
  it.each<[string, CanvasNode[], CanvasEdge[], Record<string, string[]>]>([
    ['a chain through a text node', [text, node('h', 'helpwrite'), node('g1', 'generate'), node('g2', 'generate')], [edge('t', 'h'), edge('h', 'g1'), edge('g1', 'g2', 'reference')], { h: [], g1: ['h'], g2: ['g1'] }],
    ['a fan-in', [node('h1', 'helpwrite'), node('h2', 'helpwrite'), node('v', 'video')], [edge('h1', 'v'), edge('h2', 'v')], { h1: [], h2: [], v: ['h1', 'h2'] }],
    ['a fan-out', [node('h', 'helpwrite'), node('g1', 'generate'), node('g2', 'generate')], [edge('h', 'g1'), edge('h', 'g2')], { h: [], g1: ['h'], g2: ['h'] }],
    ['a cycle', [node('g1', 'generate'), node('g2', 'generate')], [edge('g1', 'g2', 'reference'), edge('g2', 'g1', 'reference')], { g1: ['g2'], g2: ['g1'] }],
    ['an edge from a removed node', [node('g', 'generate')], [edge('gone', 'g', 'reference')], { g: [] }],
    ['a step behind a standard', [node('h', 'helpwrite'), node('s', 'standard'), node('g', 'generate')], [edge('h', 's'), edge('s', 'g')], { h: [], s: [], g: ['h'] }],
  ])('%s', (_name, nodes, edges, expected) => {
    const plan = planWorkflowRun(nodes, edges);
    const deps = Object.fromEntries([...plan.dependencies].map(([id, up]) => [id, [...up].sort()]));
    const { s: _s, ...want } = expected;
    expect(deps).toEqual(want);
    expect(plan.runnable).toEqual(Object.keys(want));
  });

  it('a group plan walks only its members', () => {
    const nodes = [node('h', 'helpwrite'), node('g', 'generate')];
    const plan = planWorkflowRun(nodes, [edge('h', 'g')], ['g']);
    expect([...plan.dependencies]).toEqual([['g', []]]);
  });

  it('skips unconfirmed and busy steps but keeps them in the plan', () => {
    const nodes = [node('a', 'generate', { status: 'pending_confirmation' }), node('b', 'video', { phase: 'uploading' }), node('c', 'generate')];
    const plan = planWorkflowRun(nodes, []);
    expect(plan.skipped).toEqual([{ id: 'a', reason: '上次结果待确认' }, { id: 'b', reason: '节点已有任务' }]);
    expect(plan.runnable).toEqual(['c']);
    expect(plan.dependencies.size).toBe(3);
  });

  it('a fingerprint follows the inputs up to the next step, and only them', () => {
    const nodes = [node('t', 'text'), node('h', 'helpwrite'), node('g', 'generate'), node('i', 'image')];
    const edges = [edge('t', 'h'), edge('h', 'g'), edge('i', 'g', 'reference')];
    const g = stepInputFingerprint('g', nodes, edges);
    // Changing what feeds the help-write step is not the generate step's input.
    expect(stepInputFingerprint('g', nodes, [edge('i', 'g', 'reference'), edge('h', 'g')])).toBe(g);
    expect(stepInputFingerprint('g', [...nodes, node('t2', 'text')], [...edges, edge('t2', 'h')])).toBe(g);
    expect(stepInputFingerprint('g', nodes, [edge('t', 'h'), edge('h', 'g')])).not.toBe(g);
    expect(stepInputFingerprint('g', nodes, [...edges.slice(0, 2), edge('i', 'g', 'reference', { frameRole: 'first' })])).not.toBe(g);
    expect(JSON.parse(g).nodes).toEqual([['g', 'generate'], ['h', 'helpwrite'], ['i', 'image']]);
  });
});

describe('continuing a run', () => {
  const nodes = [
    node('ok', 'generate', { status: 'succeeded' }),
    node('run', 'generate', { status: 'running' }),
    node('unk', 'generate', { status: 'unknown' }),
    node('bad', 'generate', { status: 'failed' }),
    node('blk', 'generate', { status: 'idle' }),
    node('new', 'helpwrite'),
  ];
  const current = (): WorkflowRunRecord => ({
    version: 1, runId: 'old', dependencies: [['ok', []], ['run', []], ['unk', []], ['bad', []], ['blk', ['bad']], ['gone', []]],
    inputs: { ok: 'a', run: 'a', unk: 'a', bad: 'a', blk: 'a', gone: 'a' },
    run: {
      groupId: '__all__', name: '全部工作流', startedAt: 1, finishedAt: 9, stopped: true, costNote: 'note',
      steps: [
        { id: 'ok', state: 'succeeded', phase: 'x' }, { id: 'run', state: 'running', phase: 'x' }, { id: 'unk', state: 'unknown', phase: 'x' },
        { id: 'bad', state: 'failed', phase: 'x', finishedAt: 3 }, { id: 'blk', state: 'blocked', phase: 'x' }, { id: 'gone', state: 'failed', phase: 'x' },
      ],
    },
  });

  it('keeps succeeded, running and unconfirmed steps and resets failed and blocked ones', () => {
    const fresh = freshRunRecord({ plan: planWorkflowRun(nodes, [edge('bad', 'blk', 'reference')]), nodes, edges: [edge('bad', 'blk', 'reference')], groupId: '__all__', name: '全部工作流', now: 50, runId: 'new' });
    const merged = mergeContinuation(current(), fresh, nodes)!;
    const states = Object.fromEntries(merged.record.run.steps.map((s) => [s.id, [s.state, s.phase]]));
    expect(states).toEqual({
      ok: ['succeeded', 'x'], run: ['running', 'x'], unk: ['unknown', 'x'], bad: ['waiting', '等待上游'], blk: ['waiting', '等待上游'], gone: ['failed', 'x'], new: ['waiting', '等待上游'],
    });
    expect(merged.toSubmit).toEqual(['bad', 'blk', 'new']);
    expect(merged.record.runId).toBe('old');
    expect(merged.record.run.finishedAt).toBeUndefined();
    expect(merged.record.run.stopped).toBe(false);
    expect(merged.record.run.startedAt).toBe(1);
    expect(readWorkflowRunRecord(merged.record)).toEqual(merged.record);
  });

  it('a failed step whose node meanwhile shows a result or a doubt is reset from the node', () => {
    const changed = nodes.map((n) => (n.id === 'bad' ? { ...n, data: { status: 'pending_confirmation' } } : n.id === 'blk' ? { ...n, data: { status: 'succeeded' } } : n));
    const fresh = freshRunRecord({ plan: planWorkflowRun(changed, []), nodes: changed, edges: [], groupId: '__all__', name: '', now: 5, runId: 'n' });
    const steps = mergeContinuation(current(), fresh, changed)!.record.run.steps;
    expect(steps.find((s) => s.id === 'bad')).toEqual({ id: 'bad', state: 'unknown', phase: '原任务待确认，未重复提交' });
    expect(steps.find((s) => s.id === 'blk')).toEqual({ id: 'blk', state: 'succeeded', phase: '保留已完成结果' });
  });

  it('reports nothing to continue when every step is kept', () => {
    const kept = nodes.slice(0, 3);
    const fresh = freshRunRecord({ plan: planWorkflowRun(kept, []), nodes: kept, edges: [], groupId: '__all__', name: '', now: 5, runId: 'n' });
    expect(mergeContinuation(current(), fresh, kept)).toBeNull();
  });
});

describe('the scheduler', () => {
  function harness(deps: [string, string[]][], launch: Record<string, StepState> = {}) {
    const states = new Map<string, StepState>(deps.map(([id]) => [id, launch[id] ?? 'waiting']));
    const phases = new Map<string, string>();
    const gates = new Map<string, (o: { state: StepState; phase: string }) => void>();
    const started: string[] = [];
    let stop = false;
    const done = scheduleWorkflowSteps({
      dependencies: new Map(deps),
      current: () => true,
      stopRequested: () => stop,
      launchStates: new Map(states),
      refresh: () => ({ dependencies: new Map(deps), states: new Map(states) }),
      changed: () => new Promise(() => undefined),
      execute: (id) => {
        started.push(id);
        return new Promise((resolve) => gates.set(id, resolve));
      },
      update: (id, change) => {
        if (change.state) states.set(id, change.state);
        if (change.phase) phases.set(id, change.phase);
      },
      now: () => 0,
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    return { states, phases, gates, started, done, flush, stopNow: () => (stop = true) };
  }

  it('runs independent branches at once and downstream only after success', async () => {
    const h = harness([['h', []], ['g1', ['h']], ['g2', ['h']]]);
    await h.flush();
    expect(h.started).toEqual(['h']);
    h.gates.get('h')!({ state: 'succeeded', phase: '✓ 完成，可读取' });
    await h.flush();
    expect(h.started).toEqual(['h', 'g1', 'g2']);
    h.gates.get('g1')!({ state: 'succeeded', phase: 'ok' });
    h.gates.get('g2')!({ state: 'failed', phase: '执行失败' });
    await h.done;
    expect(Object.fromEntries(h.states)).toEqual({ h: 'succeeded', g1: 'succeeded', g2: 'failed' });
  });

  it('blocks the downstream of a failure, even when listed before it, and a cycle', async () => {
    const h = harness([['c', ['b']], ['b', ['a']], ['a', []], ['x', ['y']], ['y', ['x']]]);
    await h.flush();
    h.gates.get('a')!({ state: 'unknown', phase: '结果待确认' });
    await h.done;
    expect(Object.fromEntries(h.states)).toEqual({ a: 'unknown', b: 'blocked', c: 'blocked', x: 'blocked', y: 'blocked' });
    expect(h.phases.get('c')).toBe('上游未完成');
    expect(h.phases.get('x')).toBe('循环依赖，无法运行');
  });

  it('a stop lets running steps end and stops the waiting ones; steps running at launch are resumed', async () => {
    const h = harness([['r', []], ['a', []], ['b', ['a']]], { r: 'running' });
    await h.flush();
    expect(h.started).toEqual(['r', 'a']);
    h.stopNow();
    h.gates.get('a')!({ state: 'succeeded', phase: 'ok' });
    h.gates.get('r')!({ state: 'succeeded', phase: 'ok' });
    await h.done;
    expect(Object.fromEntries(h.states)).toEqual({ r: 'succeeded', a: 'succeeded', b: 'stopped' });
    expect(h.phases.get('b')).toBe('已停止后续运行');
  });

  it('looks at the steps in their listed order, a block reaching later steps in the same pass and earlier ones in the next', async () => {
    const order: string[] = [];
    await scheduleWorkflowSteps({
      dependencies: new Map([['c', ['b']], ['b', ['a']], ['a', []], ['d', ['a']], ['e', ['c']]]), current: () => true, stopRequested: () => false,
      launchStates: new Map([['a', 'failed']]), refresh: () => null, changed: () => new Promise(() => undefined), execute: () => Promise.reject(new Error('x')),
      update: (id, c) => c.state && order.push(`${id}:${c.state}`), now: () => 0,
    });
    expect(order).toEqual(['b:blocked', 'd:blocked', 'c:blocked', 'e:blocked']);
  });

  it('an exception of a step is an unconfirmed outcome', async () => {
    const states = new Map<string, StepState>();
    await scheduleWorkflowSteps({
      dependencies: new Map([['a', []]]), current: () => true, stopRequested: () => false, launchStates: new Map(),
      refresh: () => null, changed: () => new Promise(() => undefined), execute: () => Promise.reject(new Error('x')),
      update: (id, c) => c.state && states.set(id, c.state), now: () => 0,
    });
    expect(states.get('a')).toBe('unknown');
  });
});

// ---- the step executor -----------------------------------------------------------------

interface World {
  graph: WorkflowGraph & { nodes: CanvasNode[]; edges: CanvasEdge[]; taskStates: Map<string, unknown>; downloadRetries: Map<string, unknown> };
  patch(id: string, data: Record<string, unknown>): void;
}
function world(nodes: CanvasNode[], edges: CanvasEdge[] = []): World {
  const graph = { nodes, edges, taskStates: new Map<string, unknown>(), downloadRetries: new Map<string, unknown>() };
  return { graph, patch: (id, data) => (graph.nodes = graph.nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...data } } : n))) };
}

function execution(w: World, over: Partial<StepExecution> & { onWait?: (pass: number) => void }): { x: StepExecution; phases: string[]; submits: string[] } {
  const phases: string[] = [];
  const submits: string[] = [];
  let pass = 0;
  const x: StepExecution = {
    stepId: 's',
    read: () => w.graph,
    expectedInput: stepInputFingerprint('s', w.graph.nodes, w.graph.edges),
    resumed: false,
    cancelled: () => false,
    phase: (t) => phases.push(t),
    wait: async () => {
      pass += 1;
      if (pass > 20) throw new Error('no outcome');
      over.onWait?.(pass);
    },
    submit: async (id) => void submits.push(id),
    trackerTaskIds: () => [],
    ...over,
  };
  return { x, phases, submits };
}

describe('the step executor', () => {
  const hwDone = (w: World) => w.patch('s', { status: 'succeeded', prompt: 'p', attemptId: 'a2' });
  const genQueued = (w: World) => async () => w.patch('s', { status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], attemptId: 'a2', results: [] });
  const genDone = (w: World) =>
    w.patch('s', { status: 'succeeded', localPath: '/o/1.png', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] });

  type Case = [string, () => { w: World; over: Partial<StepExecution> & { onWait?: (pass: number) => void } }, StepState, string, number];
  const cases: Case[] = [
    ['a help-write step that writes', () => {
      const w = world([node('s', 'helpwrite', { attemptId: 'a1' })]);
      return { w, over: { submit: async () => w.patch('s', { status: 'running', attemptId: 'a2' }), onWait: () => hwDone(w) } };
    }, 'succeeded', '✓ 完成，可读取', 1],
    ['a generate step whose task lands', () => {
      const w = world([node('s', 'generate', { attemptId: 'a1' })]);
      return { w, over: { submit: genQueued(w), onWait: () => genDone(w) } };
    }, 'succeeded', '✓ 完成，可读取', 1],
    ['a removed node', () => ({ w: world([]), over: {} }), 'failed', '节点已移除', 0],
    ['cancelled before anything', () => ({ w: world([node('s', 'generate')]), over: { cancelled: () => true } }), 'unknown', '运行已切换，保留原任务', 0],
    ['a changed input edge', () => ({ w: world([node('s', 'generate'), node('i', 'image', { localPath: '/a.png' })], [edge('i', 's', 'reference')]), over: { expectedInput: 'x' } }), 'failed', '本步骤输入连线已变化，请重新运行', 0],
    ['an input picture not there yet', () => {
      const w = world([node('s', 'generate'), node('g0', 'generate')], [edge('g0', 's', 'reference')]);
      return { w, over: {} };
    }, 'failed', '连接的输入尚不可读取', 0],
    ['a rejected submission without a new task', () => ({ w: world([node('s', 'generate')]), over: { submit: () => Promise.reject(new Error('lost')) } }), 'unknown', '提交结果待确认，未自动重发', 0],
    ['a submission refused before sending', () => ({ w: world([node('s', 'generate')]), over: { submit: () => Promise.reject(new StepRefused('云端图币不足，请联系管理员加图币后重试。')) } }), 'failed', '云端图币不足，请联系管理员加图币后重试。', 0],
    ['a resumed generate step without evidence', () => ({ w: world([node('s', 'generate', { status: 'queued' })]), over: { resumed: true } }), 'unknown', '原提交尚未核对，未重复提交', 0],
    ['an unconfirmed node without evidence', () => ({ w: world([node('s', 'helpwrite', { status: 'unknown' })]), over: {} }), 'unknown', '上次结果待确认，未重复提交', 0],
    ['a node reset meanwhile', () => {
      const w = world([node('s', 'generate', { attemptId: 'a1' })]);
      return { w, over: { submit: genQueued(w), onWait: () => w.patch('s', { attemptId: 'a3' }) } };
    }, 'unknown', '节点任务已变化，保留原任务', 1],
    ['a node that fails with its error', () => {
      const w = world([node('s', 'generate')]);
      return { w, over: { submit: genQueued(w), onWait: () => w.patch('s', { status: 'failed', errorText: '生成失败' }) } };
    }, 'failed', '生成失败', 1],
    ['a stale help-write result', () => {
      const w = world([node('s', 'helpwrite', { attemptId: 'a1' })]);
      return { w, over: { submit: async () => w.patch('s', { status: 'running', attemptId: 'a2' }), onWait: () => w.patch('s', { status: 'stale' }) } };
    }, 'failed', '输入已变化，请重新运行', 1],
    ['a watched task that failed', () => {
      const w = world([node('s', 'generate')]);
      return { w, over: { submit: genQueued(w), onWait: () => w.graph.taskStates.set('t1', { status: 'failed' }) } };
    }, 'failed', '部分生成失败', 1],
    ['a submission the node forgot', () => {
      const w = world([node('s', 'generate')]);
      return { w, over: { submit: async () => undefined } };
    }, 'failed', '未提交任务', 0],
    ['a node that only shows its old result', () => {
      const w = world([node('s', 'video', { status: 'succeeded', taskId: 't0', localPath: '/o/v.mp4' })]);
      return { w, over: { submit: async () => undefined } };
    }, 'failed', '没有新任务，保留原结果', 0],
    ['a resumed step that shows success without a readable result', () => ({ w: world([node('s', 'helpwrite', { status: 'succeeded', prompt: '' })]), over: { resumed: true } }), 'unknown', '原任务结果待核对，未重复提交', 0],
    ['a resumed 3D step whose job was replaced', () => {
      const w = world([node('s', 'model3d', { status: 'running', requestId: 'q1' })]);
      return { w, over: { resumed: true, onWait: () => w.patch('s', { requestId: 'q2' }) } };
    }, 'unknown', '节点任务已变化，保留原任务', 1],
    ['a watch-only step that ends well', () => {
      const w = world([node('s', 'video', { status: 'running', taskId: 't1' })]);
      return { w, over: { onWait: () => w.patch('s', { status: 'succeeded', localPath: '/o/v.mp4' }) } };
    }, 'succeeded', '✓ 完成，可读取', 1],
  ];
  it.each(cases)('%s', async (_name, make, state, phase, waits) => {
    const { w, over } = make();
    let passes = 0;
    const onWait = over.onWait;
    const { x } = execution(w, { ...over, onWait: (p) => ((passes = p), onWait?.(p)) });
    expect(await executeWorkflowStep(x)).toEqual({ state, phase });
    expect(passes).toBe(waits);
  });

  it('reports the phases while it watches, and never submits a watch-only step', async () => {
    const w = world([node('s', 'generate', { status: 'pending_confirmation', taskId: 't1', deliveryTaskIds: ['t1'] })]);
    w.graph.taskStates.set('t1', { status: 'pending_confirmation' });
    const { x, phases, submits } = execution(w, {
      onWait: (pass) => {
        if (pass === 1) w.patch('s', { status: 'succeeded' });
        if (pass === 2) (w.graph.taskStates.set('t1', { status: 'succeeded' }), w.graph.downloadRetries.set('t1', { paused: true }));
        if (pass === 3) genDone(w);
      },
    });
    expect(await executeWorkflowStep(x)).toEqual({ state: 'succeeded', phase: '✓ 完成，可读取' });
    expect(phases).toEqual(['正在核对原任务', '正在核对原任务', '下载已暂停，等待恢复']);
    expect(submits).toEqual([]);
  });

  it('goes on watching when a rejected submission still left its task on the node', async () => {
    const w = world([node('s', 'generate')]);
    const { x } = execution(w, {
      submit: async () => {
        await genQueued(w)();
        throw new Error('reply lost');
      },
      onWait: () => genDone(w),
    });
    expect(await executeWorkflowStep(x)).toEqual({ state: 'succeeded', phase: '✓ 完成，可读取' });
  });

  it.each([
    ['an image node holding a video feeds a video step', 'video', true],
    ['an image node holding a video does not feed a picture step', 'generate', false],
  ])('%s', (_name, target, readable) => {
    const graph = { nodes: [node('s', target), node('i', 'image', { mediaKind: 'video', localPath: '/a/v.mp4' })], edges: [edge('i', 's', 'reference')] };
    expect(inputsReadable('s', graph)).toBe(readable);
  });

  it('a blank help-write prompt behind a standard is not readable', () => {
    const graph = { nodes: [node('s', 'generate'), node('st', 'standard'), node('h', 'helpwrite', { prompt: ' ' })], edges: [edge('st', 's', 'standard_context'), edge('h', 'st', 'prompt')] };
    expect(inputsReadable('s', graph)).toBe(false);
  });

  it.each([
    [node('a', 'generate', { phase: 'uploading' }), '上传参考'],
    [node('a', 'helpwrite', { status: 'running' }), '写词中'],
    [node('a', 'model3d', { status: 'running' }), '构建白模'],
    [node('a', 'generate', { status: 'pending_confirmation' }), '结果待确认'],
    [node('a', 'generate', { status: 'idle' }), 'fb'],
    [undefined, 'fb'],
  ])('phase label %#', (n, label) => expect(stepPhaseLabel(n, 'fb')).toBe(label));
});

// ---- the runner ----------------------------------------------------------------------

function project(nodes: CanvasNode[], edges: CanvasEdge[]) {
  const w = world(nodes, edges);
  const submitted: string[] = [];
  const pending: (() => void)[] = [];
  let attempt = 0;
  let saveFails = false;
  const held = { auto: true };
  const failing = new Set<string>();
  const saves: string[] = [];
  const notices: string[] = [];
  let store: WorkflowRunStore;
  const services: WorkflowServices = {
    read: () => w.graph,
    submit: async (id) => {
      submitted.push(id);
      attempt += 1;
      const n = w.graph.nodes.find((x) => x.id === id)!;
      const a = `a${attempt}`;
      if (n.type === 'helpwrite') {
        w.patch(id, { status: 'running', attemptId: a });
        pending.push(() => w.patch(id, { status: 'succeeded', prompt: `prompt ${id}` }));
      } else {
        const t = `task-${id}-${attempt}`;
        w.patch(id, { status: 'queued', taskId: t, deliveryTaskIds: [t], attemptId: a, results: [] });
        const fail = failing.delete(id);
        pending.push(() =>
          fail
            ? w.patch(id, { status: 'failed', errorText: '生成失败' })
            : w.patch(id, { status: 'succeeded', localPath: `/o/${t}.png`, results: [{ id: t, taskId: t, state: 'succeeded', localPath: `/o/${t}.png` }] }),
        );
      }
    },
    taskIds: () => [],
    persist: async () => {
      await Promise.resolve();
      if (saveFails) throw new Error('只读');
      saves.push(JSON.stringify(store.getSnapshot()?.run.steps.map((s) => s.state)));
    },
    notify: (t) => notices.push(t),
    wait: async () => {
      await new Promise((r) => setTimeout(r, 0));
      if (held.auto) for (const finish of pending.splice(0)) finish();
    },
    clock: { now: () => 1000, setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id), setInterval: (f, ms) => setInterval(f, ms), clearInterval: (id) => clearInterval(id) },
  };
  store = new WorkflowRunStore(null);
  const runner = new WorkflowRunner(store, services);
  const fresh = () => freshRunRecord({ plan: planWorkflowRun(w.graph.nodes, w.graph.edges), nodes: w.graph.nodes, edges: w.graph.edges, groupId: '__all__', name: '全部工作流', now: 1000, runId: 'run-1' });
  const states = () => Object.fromEntries(store.getSnapshot()!.run.steps.map((s) => [s.id, s.state]));
  const finish = () => {
    for (const f of pending.splice(0)) f();
  };
  return { w, runner, store, submitted, saves, notices, fresh, states, failSaves: (on: boolean) => (saveFails = on), services, held, finish, failing };
}

describe('the workflow runner', () => {
  const chain = () => project([node('t', 'text', { text: 'x' }), node('h', 'helpwrite'), node('g1', 'generate'), node('g2', 'generate')], [edge('t', 'h'), edge('h', 'g1'), edge('g1', 'g2', 'reference')]);

  it('runs a chain to the end, saving before every submission and after every outcome', async () => {
    const p = chain();
    await p.runner.start(p.fresh());
    expect(p.submitted).toEqual(['h', 'g1', 'g2']);
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'succeeded', g2: 'succeeded' });
    expect(p.store.getSnapshot()!.run.finishedAt).toBe(1000);
    expect(p.runner.running).toBe(false);
    // Every submission follows a save that already holds its step "running".
    const runningSaves = p.saves.filter((s) => s.includes('running'));
    expect(runningSaves.length).toBeGreaterThanOrEqual(3);
    expect(p.saves.at(-1)).toBe('["succeeded","succeeded","succeeded"]');
  });

  it('merges save requests that arrive during a save into one more', async () => {
    const p = chain();
    let release!: () => void;
    let calls = 0;
    p.services.persist = () => {
      calls += 1;
      return calls === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
    };
    const first = p.runner.checkpoint();
    const second = p.runner.checkpoint();
    const third = p.runner.checkpoint();
    release();
    await Promise.all([first, second, third]);
    expect(calls).toBe(2);
  });

  it('a failing save holds back every submission with one notice and goes on once saving works', async () => {
    const p = chain();
    p.failSaves(true);
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.notices).toEqual(['项目保存失败，工作流等待保存恢复后继续']));
    await new Promise((r) => setTimeout(r, 20));
    expect(p.submitted).toEqual([]);
    p.failSaves(false);
    await done;
    expect(p.submitted).toEqual(['h', 'g1', 'g2']);
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'succeeded', g2: 'succeeded' });
  });

  it('a stop during a failing save ends the step unknown without submitting', async () => {
    const p = chain();
    p.failSaves(true);
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.notices.length).toBe(1));
    p.store.updateRun((run) => ({ ...run, stopped: true }));
    p.failSaves(false);
    await done;
    expect(p.submitted).toEqual([]);
  });

  it('a reset mid-run stops further submissions and forgets the record', async () => {
    const p = chain();
    p.held.auto = false;
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.submitted).toEqual(['h']));
    await p.runner.reset();
    p.finish();
    await done;
    await new Promise((r) => setTimeout(r, 20));
    expect(p.submitted).toEqual(['h']);
    expect(p.store.getSnapshot()).toBeNull();
  });

  it('resumes a stored run: running steps are watched, never resubmitted, and doubt stays unknown', async () => {
    const p = project(
      [node('h', 'helpwrite', { status: 'unknown', attemptId: 'a0' }), node('g', 'generate', { status: 'queued', attemptId: 'x' }), node('v', 'generate', { status: 'running', taskId: 'tv', deliveryTaskIds: ['tv'], results: [] }), node('g2', 'generate')],
      [edge('v', 'g2', 'reference')],
    );
    const stored = p.fresh();
    stored.run.steps = stored.run.steps.map((s) => (s.id === 'g2' ? s : { ...s, state: 'running', phase: '生成中', startedAt: 1000 }));
    p.store.replace(stored);
    const done = p.runner.resume();
    await vi.waitFor(() => expect(p.states().g).toBe('unknown'));
    p.w.patch('v', { status: 'succeeded', localPath: '/o/v.png', results: [{ id: 'tv', taskId: 'tv', state: 'succeeded', localPath: '/o/v.png' }] });
    await done;
    expect(p.states()).toEqual({ h: 'unknown', g: 'unknown', v: 'succeeded', g2: 'succeeded' });
    const phases = Object.fromEntries(p.store.getSnapshot()!.run.steps.map((s) => [s.id, s.phase]));
    expect(phases.h).toBe('上次结果待确认，未重复提交');
    expect(phases.g).toBe('原提交尚未核对，未重复提交');
    expect(p.submitted).toEqual(['g2']);
  });

  it('continuing after a failed branch resubmits only it and its blocked downstream', async () => {
    const p = chain();
    p.failing.add('g1');
    await p.runner.start(p.fresh());
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'failed', g2: 'blocked' });
    await p.runner.continue(p.fresh());
    await vi.waitFor(() => expect(p.states()).toEqual({ h: 'succeeded', g1: 'succeeded', g2: 'succeeded' }));
    expect(p.submitted).toEqual(['h', 'g1', 'g1', 'g2']);
  });

  it('a doubtful submission stays unknown: a continuation does not send it again', async () => {
    const p = chain();
    p.services.submit = async (id) => {
      p.submitted.push(id);
      if (id !== 'h') throw new Error('reply lost');
      p.w.patch('h', { status: 'succeeded', prompt: 'p', attemptId: 'n' });
    };
    await p.runner.start(p.fresh());
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'unknown', g2: 'blocked' });
    await p.runner.continue(p.fresh());
    await vi.waitFor(() => expect(p.runner.running).toBe(false));
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'unknown', g2: 'blocked' });
    expect(p.submitted).toEqual(['h', 'g1']);
  });

  it('stopping lets the running step finish and stops the rest; then nothing is left to continue', async () => {
    const p = chain();
    p.held.auto = false;
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.submitted).toEqual(['h']));
    await p.runner.stop();
    p.finish();
    await done;
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'stopped', g2: 'stopped' });
    expect(p.store.getSnapshot()!.run.finishedAt).toBeDefined();
    await p.runner.continue(p.fresh());
    expect(p.notices).toEqual(['没有可继续的失败或空闲节点']);
    expect(p.submitted).toEqual(['h']);
  });

  it('a checkpoint after disposal is refused', async () => {
    const p = chain();
    p.runner.dispose();
    await expect(p.runner.checkpoint()).rejects.toThrow('项目运行器已关闭');
  });
});

describe('budget and submission wording', () => {
  it.each([
    [undefined, 100, true],
    [null, 100, true],
    [99, 100, false],
    [100, 100, true],
  ])('balance %s against %s', (balance, credits, ok) => expect(balanceCovers(balance, credits, 1)).toBe(ok));

  it.each([
    ['MAINTENANCE:: 今晚维护\n下一行', '今晚维护'],
    ['maintenance', '系统维护中，请稍后再试。'],
    ['insufficient balance', '云端图币不足，请联系管理员加图币后重试。'],
    ['Validation_Error', '生图参数不支持，请检查模型、画幅和清晰度后重试。'],
    ['status 422', '生图参数不支持，请检查模型、画幅和清晰度后重试。'],
    ['code 4221', '提交失败，请稍后重试。'],
    ['invalid REQUEST', '生图参数不支持，请检查模型、画幅和清晰度后重试。'],
    ['boom', '提交失败，请稍后重试。'],
  ])('%s', (error, text) => expect(submitFailureText(error)).toBe(text));
});

describe('starting a run from the canvas page', () => {
  const catalogModel = { id: 'img-a', imageSizes: ['2K'], prices: [{ quality: '2k', credits: 50 }] } as never;
  function page(nodes: CanvasNode[], edges: CanvasEdge[] = [], over: Partial<StartRunServices> = {}) {
    const store = new WorkflowRunStore(null);
    const calls: string[] = [];
    const notices: string[] = [];
    const asked: string[] = [];
    const runner = {
      store,
      running: false,
      start: async (r: WorkflowRunRecord) => void (calls.push(`start ${r.run.steps.map((s) => s.id).join(',')}`), store.replace(r)),
      continue: async (r: WorkflowRunRecord) => void calls.push(`continue ${r.run.steps.map((s) => s.id).join(',')}`),
    };
    const s: StartRunServices = {
      read: () => ({ nodes, edges }),
      runner: runner as never,
      runId: () => 'r',
      now: () => 1,
      notify: (t) => notices.push(t),
      confirm: async (text, o) => (asked.push(`${o.title}|${text}|${o.okLabel}|${o.cancelLabel}`), true),
      imageModels: [catalogModel],
      videoModels: [],
      balance: undefined,
      alive: () => true,
      ...over,
    };
    return { s, calls, notices, asked, store };
  }
  const g = (id: string, data: Record<string, unknown> = {}) => node(id, 'generate', { model: 'img-a', resolution: '2K', count: 2, ...data });

  it('starts a fresh run of the whole canvas, or of a group with its name', async () => {
    const p = page([g('a'), g('b'), node('grp', 'group', { name: '第一组', memberIds: ['b'] })]);
    await startWorkflowRun(p.s);
    expect(p.calls).toEqual(['start a,b']);
    expect(p.store.getSnapshot()!.run.costNote).toBe('独立分支并行执行；继续时保留成功、在途和待确认任务，只提交失败或空闲步骤。3D 等未报价步骤未计入预估。');
    const q = page([g('a'), g('b'), node('grp', 'group', { name: '第一组', memberIds: ['b'] })]);
    await startWorkflowRun(q.s, 'grp');
    expect(q.store.getSnapshot()!.run).toMatchObject({ groupId: 'grp', name: '第一组' });
    await startWorkflowRun(q.s, 'nope');
    expect(q.calls).toEqual(['start b']);
  });

  it.each([
    ['nothing to run', [node('t', 'text')], {}, '没有可运行节点'],
    ['a balance below the estimate', [g('a')], { balance: 99 }, '云端图币不足，请联系管理员加图币后重试。'],
  ])('%s', async (_name, nodes, over, notice) => {
    const p = page(nodes, [], over);
    await startWorkflowRun(p.s);
    expect([p.calls, p.notices]).toEqual([[], [notice]]);
  });

  it('asks before generating succeeded nodes again, and a declined question starts nothing', async () => {
    const p = page([g('a', { status: 'succeeded' }), g('b')], [], { balance: 100000, confirm: async () => false });
    await startWorkflowRun(p.s);
    expect(p.calls).toEqual([]);
    const q = page([g('a', { status: 'succeeded' }), g('b')], [], { balance: 100000 });
    await startWorkflowRun(q.s);
    expect(q.asked).toEqual([
      '重新运行全部工作流|本次将重新生成 1 个已完成节点并再次扣费。已在运行的任务会继续跟踪，不会重复提交。\n预计新提交消耗 200 图币，未报价步骤及动态视频以提交时报价为准。|确认重新运行|取消',
    ]);
    expect(q.calls).toEqual(['start a,b']);
    // With a record a run continues, and never asks.
    await startWorkflowRun(q.s);
    expect(q.calls).toEqual(['start a,b', 'continue a,b']);
    expect(q.asked.length).toBe(1);
  });
});

describe('a run that changes while it goes', () => {
  it('a continuation during a run adds its new steps without restarting the running ones', async () => {
    const p = project([node('h', 'helpwrite')], []);
    p.held.auto = false;
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.submitted).toEqual(['h']));
    p.w.graph.nodes = [...p.w.graph.nodes, node('g', 'generate')];
    await p.runner.continue(p.fresh());
    await vi.waitFor(() => expect(p.submitted).toEqual(['h', 'g']));
    p.held.auto = true;
    p.finish();
    await vi.waitFor(() => expect(p.states()).toEqual({ h: 'succeeded', g: 'succeeded' }));
    await done;
    await vi.waitFor(() => expect(p.runner.running).toBe(false));
    expect(p.submitted).toEqual(['h', 'g']);
  });

  it('a step whose input edge changed before its turn fails and blocks its downstream', async () => {
    const p = project([node('h', 'helpwrite'), node('g1', 'generate'), node('g2', 'generate')], [edge('h', 'g1'), edge('g1', 'g2', 'reference')]);
    p.held.auto = false;
    const done = p.runner.start(p.fresh());
    await vi.waitFor(() => expect(p.submitted).toEqual(['h']));
    p.w.graph.nodes = [...p.w.graph.nodes, node('t', 'text')];
    p.w.graph.edges = [...p.w.graph.edges, edge('t', 'g1')];
    p.held.auto = true;
    p.finish();
    await done;
    expect(p.states()).toEqual({ h: 'succeeded', g1: 'failed', g2: 'blocked' });
    expect(p.store.getSnapshot()!.run.steps.map((s) => s.phase)).toEqual(['✓ 完成，可读取', '本步骤输入连线已变化，请重新运行', '上游未完成']);
  });
});

describe('a stop that arrives as a step is about to be submitted', () => {
  it('the step is not sent and fails with the stop text', async () => {
    const p = project([node('g', 'generate')], []);
    const read = p.services.read;
    let reads = 0;
    p.services.read = () => {
      reads += 1;
      if (reads === 1) p.store.updateRun((run) => ({ ...run, stopped: true }));
      return read();
    };
    await p.runner.start(p.fresh());
    expect(p.submitted).toEqual([]);
    expect(p.store.getSnapshot()!.run.steps[0]).toMatchObject({ state: 'failed', phase: '已停止，未提交' });
  });
});

describe('a step whose submission is in doubt', () => {
  const doubtful = () => world([node('s', 'generate', { attemptId: 'a1', status: 'pending_confirmation', deliveryKeys: ['k1'] })]);
  it('watches while the lookup has not answered, and ends unknown once it found nothing', async () => {
    const w = doubtful();
    const keys = new Map([['k1', false]]);
    (w.graph as WorkflowGraph).unconfirmedKeys = keys;
    const { x, phases } = execution(w, { resumed: true, onWait: (pass) => pass === 2 && keys.set('k1', true) });
    expect(await executeWorkflowStep(x)).toEqual({ state: 'unknown', phase: '结果待确认，未自动重发' });
    expect(phases).toEqual(['正在核对原任务', '正在核对原任务']);
  });

  it('ends unknown once its key is no longer awaited', async () => {
    const w = doubtful();
    (w.graph as WorkflowGraph).unconfirmedKeys = new Map();
    const { x } = execution(w, { resumed: true });
    expect(await executeWorkflowStep(x)).toEqual({ state: 'unknown', phase: '结果待确认，未自动重发' });
  });

  it('a stop ends a step that only awaits a confirmation; one whose task runs goes on', async () => {
    const w = doubtful();
    (w.graph as WorkflowGraph).unconfirmedKeys = new Map([['k1', false]]);
    let stop = false;
    const { x } = execution(w, { resumed: true, stopRequested: () => stop, onWait: () => (stop = true) });
    expect(await executeWorkflowStep(x)).toEqual({ state: 'unknown', phase: '结果待确认，未自动重发' });

    const busy = world([node('s', 'generate', { attemptId: 'a1', status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], results: [] })]);
    busy.graph.taskStates.set('t1', 'running');
    const done = () =>
      busy.patch('s', { status: 'succeeded', localPath: '/o/1.png', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] });
    const running = execution(busy, { resumed: true, stopRequested: () => true, onWait: (pass) => pass === 2 && done() });
    expect(await executeWorkflowStep(running.x)).toEqual({ state: 'succeeded', phase: '✓ 完成，可读取' });
  });
});
