// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { emptyCanvasDocument, serializeCanvasDocument } from '../../canvas/document';
import { createCanvasNode, type CanvasNode } from '../../canvas/nodes';
import { deepCopy, type JsonObject } from '../../lib/values';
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
