// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { emptyCanvasDocument, serializeCanvasDocument } from '../../canvas/document';
import { createCanvasNode, type CanvasNode } from '../../canvas/nodes';
import { placeTaskOutcome, type TaskOutcome } from '../../canvas/runs/applyTasks';
import { placeOutcomeOn } from '../../canvas/runs/taskApplication';
import { canonicalJson, deepCopy, type JsonObject } from '../../lib/values';
import { ProjectRunner, type ProjectRunnerIO } from './runner';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';

function node(id: string, data: JsonObject = {}): CanvasNode {
  const made = createCanvasNode('text', { x: 0, y: 0 });
  return { ...made, id, data: { ...made.data, ...data } };
}

function runnerOf(nodes: CanvasNode[], extra: JsonObject = {}) {
  const saves: JsonObject[] = [];
  const io: ProjectRunnerIO = {
    save: async (id, expected, name, canvas) => {
      saves.push(deepCopy(canvas));
      return { id, name, revision: expected + 1, canvas: deepCopy(canvas) };
    },
    load: async () => undefined,
    snapshots: new Map(),
    journal: async () => undefined,
    onError: vi.fn(),
  };
  const runner = new ProjectRunner({ id: ID, name: '项目', revision: 1, canvas: { ...serializeCanvasDocument({ ...emptyCanvasDocument(), nodes }), ...extra } }, io);
  return { runner, saves };
}

const texts = (nodes: readonly CanvasNode[]) => nodes.map((n) => `${n.id}:${String(n.data.text)}`);
const write = (text: string) => (n: CanvasNode) => ({ ...n, data: { ...n.data, text } });

describe('one node changed on a project runner', () => {
  it('reads as the list with that node replaced: in the list, by id, in the archive, as an edit and in the save', async () => {
    const { runner, saves } = runnerOf([node('a', { text: '1' }), node('b', { text: '2' }), node('c', { text: '3' })]);
    const before = runner.nodes;
    const heard = vi.fn();
    runner.subscribe(heard);
    runner.updateNode('b', write('二'));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(runner.hasUnsavedEdits).toBe(true);
    expect(runner.node('b')!.data.text).toBe('二');
    expect(runner.archive.get('b')!.data.text).toBe('二');
    expect(texts(before)).toEqual(['a:1', 'b:2', 'c:3']);
    const after = runner.nodes;
    expect(after).not.toBe(before);
    expect(texts(after)).toEqual(['a:1', 'b:二', 'c:3']);
    expect(after[0]).toBe(before[0]);
    await runner.persist();
    expect(texts(saves[0]!.nodes as unknown as CanvasNode[])).toEqual(['a:1', 'b:二', 'c:3']);
  });

  it('changes made before the list is read come out in one new list, and a list update sees them', () => {
    const { runner } = runnerOf([node('a', { text: '1' }), node('b', { text: '2' })]);
    runner.updateNode('a', write('一'));
    runner.updateNode('b', write('二'));
    runner.updateNode('a', write('壹'));
    expect(runner.node('a')!.data.text).toBe('壹');
    const seen: string[][] = [];
    runner.setNodes((list) => {
      seen.push(texts(list));
      return [...list, node('c', { text: '3' })];
    });
    expect(seen).toEqual([['a:壹', 'b:二']]);
    runner.updateNode('c', write('三'));
    expect(texts(runner.nodes)).toEqual(['a:壹', 'b:二', 'c:三']);
  });

  it('finds nodes by id after the list was replaced or reordered; a missing id changes nothing', () => {
    const { runner } = runnerOf([node('a', { text: '1' }), node('b', { text: '2' })]);
    runner.updateNode('b', write('二'));
    runner.setNodes((list) => [...list].reverse());
    expect(runner.node('b')!.data.text).toBe('二');
    runner.updateNode('a', write('一'));
    expect(texts(runner.nodes)).toEqual(['b:二', 'a:一']);
    runner.setNodes((list) => list.filter((n) => n.id !== 'a'));
    const heard = vi.fn();
    runner.subscribe(heard);
    runner.updateNode('a', write('x'));
    expect(runner.node('a')).toBeUndefined();
    expect(heard).not.toHaveBeenCalled();
    expect(texts(runner.nodes)).toEqual(['b:二']);
  });
});

describe('the run record of a project runner', () => {
  const record = (runId: string): JsonObject => ({
    version: 1, runId, dependencies: [['a', []]], inputs: { a: '' },
    run: { groupId: '__all__', name: '全部工作流', startedAt: 1, stopped: false, steps: [{ id: 'a', state: 'waiting', phase: '等待上游' }] },
  });

  it('is read from its source whenever asked for, until it is set again', async () => {
    const { runner, saves } = runnerOf([node('a')]);
    let current = record('run-1');
    const source = () => current;
    runner.setWorkflowSession(source);
    expect(runner.readsWorkflowSessionFrom(source)).toBe(true);
    current = record('run-2');
    expect(runner.workflowSession).toBe(current);
    await runner.persist();
    expect((saves[0]!.workflowSession as JsonObject).runId).toBe('run-2');
    runner.setWorkflowSession(undefined);
    expect(runner.readsWorkflowSessionFrom(source)).toBe(false);
    expect(runner.workflowSession).toBeUndefined();
    await runner.persist();
    expect(saves[1]!.workflowSession).toBeUndefined();
  });
});

describe('nodes found by the keys they hold', () => {
  const keysOf = (n: CanvasNode): string[] => (typeof n.data.taskId === 'string' ? [n.data.taskId] : []);

  it('follows every change, in list order', () => {
    const { runner } = runnerOf([node('a', { taskId: 't1' }), node('b', { taskId: 't2' }), node('c', { taskId: 't1' })]);
    const ids = (key: string) => runner.nodesKeyed(keysOf, key).map((n) => n.id);
    expect(ids('t1')).toEqual(['a', 'c']);
    runner.updateNode('a', (n) => ({ ...n, data: { ...n.data, taskId: 't2' } }));
    expect(ids('t1')).toEqual(['c']);
    expect(ids('t2')).toEqual(['a', 'b']);
    expect(runner.nodesKeyed(keysOf, 't2')[0]).toBe(runner.node('a'));
    runner.setNodes((list) => [node('d', { taskId: 't1' }), ...list.filter((n) => n.id !== 'b')]);
    expect(ids('t1')).toEqual(['d', 'c']);
    expect(ids('t2')).toEqual(['a']);
    expect(ids('t9')).toEqual([]);
  });

  it('finds what a scan of the list finds, through keys held by one node, by many, twice by one, and given up', () => {
    const refs = (n: CanvasNode): string[] => [...(typeof n.data.taskId === 'string' ? [n.data.taskId] : []), ...((n.data.more as string[] | undefined) ?? [])];
    const { runner } = runnerOf([node('a', { taskId: 't1', more: ['t1'] }), node('b', { taskId: 't2' }), node('c', { more: ['t3', 't1'] })]);
    const scan = (key: string) => runner.nodes.filter((n) => refs(n).includes(key)).map((n) => n.id);
    const expectLikeScan = () => {
      for (const key of ['t1', 't2', 't3', 't4', 't5']) expect(runner.nodesKeyed(refs, key).map((n) => n.id)).toEqual(scan(key));
    };
    expectLikeScan();
    const changes: [string, JsonObject][] = [
      ['b', { taskId: 't1' }],
      ['a', { taskId: 't4', more: [] }],
      ['c', { more: ['t4', 't4'] }],
      ['b', { taskId: 't5', more: ['t1'] }],
      ['b', { more: [] }],
      ['a', { taskId: 't4', more: ['t4'] }],
    ];
    for (const [id, data] of changes) {
      runner.updateNode(id, (n) => ({ ...n, data: { ...n.data, ...data } }));
      expectLikeScan();
    }
  });
});

describe('a task outcome placed on a project runner', () => {
  const gen = (id: string, data: JsonObject): CanvasNode => ({ id, type: 'generate', position: { x: 0, y: 0 }, data: { status: 'queued', ...data } });
  const pending = (taskId: string) => ({ id: taskId, taskId, batch: 1, state: 'pending', url: '', localPath: '', createdAt: '2026-01-01T00:00:00.000Z' });
  const done: TaskOutcome = { status: 'succeeded', errorText: '', result: { url: '', localPath: '/o/t1.png' } };
  const failed: TaskOutcome = { status: 'failed', errorText: '生成失败' };
  const cases: [string, CanvasNode[], string, TaskOutcome, boolean][] = [
    ['on the node that holds it', [node('x'), gen('g1', { taskId: 't1', deliveryTaskIds: ['t1'], results: [pending('t1')] }), node('y')], 'g1', done, true],
    ['on the first node that refers to it, not the linked one', [gen('g1', { taskId: 't0', deliveryTaskIds: ['t0', 't1'], results: [pending('t1')] }), gen('g2', { taskId: 't1', deliveryTaskIds: ['t1'], results: [pending('t1')] })], 'g2', done, true],
    ['on a video node', [{ id: 'v1', type: 'video', position: { x: 0, y: 0 }, data: { status: 'queued', taskId: 't1' } }, node('x')], 'v1', failed, true],
    ['on the linked node when no node refers to it', [node('x'), gen('g3', { status: 'queued', results: [] })], 'g3', done, true],
    ['on no node when the linked one is another kind', [node('x')], 'x', done, false],
  ];

  it.each(cases)('%s: the same canvas as placed among all nodes', async (_name, nodes, linked, outcome, changes) => {
    const listed = runnerOf(nodes).runner;
    const byNode = runnerOf(nodes).runner;
    const placed = placeTaskOutcome(listed.nodes, listed.edges, listed.archive, linked, 't1', outcome, '2026-01-02T00:00:00.000Z');
    if (placed && 'nodes' in placed) {
      listed.taskLinks.set('t1', placed.holder);
      listed.setNodes(() => placed.nodes);
    }
    placeOutcomeOn(byNode, linked, 't1', outcome, '2026-01-02T00:00:00.000Z');
    expect(byNode.serialize()).toEqual(listed.serialize());
    expect([...byNode.taskLinks]).toEqual([...listed.taskLinks]);
    expect(canonicalJson(byNode.serialize()) !== canonicalJson(runnerOf(nodes).runner.serialize())).toBe(changes);
  });

  it('a node no longer on the canvas takes it in the archive', () => {
    const { runner } = runnerOf([gen('g1', { taskId: 't1', deliveryTaskIds: ['t1'], results: [pending('t1')] })]);
    runner.setNodes(() => []);
    placeOutcomeOn(runner, 'g1', 't1', done, '2026-01-02T00:00:00.000Z');
    expect(runner.nodes).toEqual([]);
    expect((runner.archive.get('g1')!.data.results as JsonObject[])[0]!.localPath).toBe('/o/t1.png');
  });
});
