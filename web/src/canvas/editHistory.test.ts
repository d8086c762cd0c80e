// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { flush } from '../testing/fakeHost';
import { CanvasEditHistory } from './editHistory';
import { applyTaskResult, removeResult, type LedgerResult } from './ledger';
import type { CanvasEdge, CanvasNode } from './nodes';

function canvas(nodes: CanvasNode[], edges: CanvasEdge[] = [], archive?: Map<string, CanvasNode>) {
  const state = { nodes, edges };
  const history = new CanvasEditHistory({
    getNodes: () => state.nodes,
    getEdges: () => state.edges,
    setNodes: (next) => (state.nodes = next),
    setEdges: (next) => (state.edges = next),
    archive,
  });
  const byId = (id: string) => state.nodes.find((n) => n.id === id);
  return { state, history, byId };
}

const node = (id: string, type = 'generate', data: Record<string, unknown> = {}, x = 0): CanvasNode => ({
  id,
  type,
  position: { x, y: 0 },
  width: 320,
  height: 320,
  data: { kind: type, prompt: '', ...data },
});
const edge = (id: string, source: string, target: string, kind = 'reference', extra: Record<string, unknown> = {}): CanvasEdge => ({
  id,
  source,
  target,
  sourceHandle: 'out',
  targetHandle: 'in',
  data: { kind, ...extra },
});
const moveTo = (id: string, x: number) => (nodes: CanvasNode[]) => nodes.map((n) => (n.id === id ? { ...n, position: { x, y: 0 } } : n));
const setData = (id: string, patch: Record<string, unknown>) => (nodes: CanvasNode[]) =>
  nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...patch } } : n));

describe('recording', () => {
  it('moving a node and editing its prompt: undo moves it back and keeps the prompt; redo moves it again', async () => {
    const { history, byId } = canvas([node('a')]);
    history.onNodesChange(moveTo('a', 100));
    await flush();
    history.onNodesChange(setData('a', { prompt: '新提示词' }));
    await flush();
    expect(history.past).toHaveLength(1); // the prompt made no entry
    history.replay('undo');
    expect([byId('a')!.position.x, byId('a')!.data.prompt]).toEqual([0, '新提示词']);
    history.replay('redo');
    expect([byId('a')!.position.x, byId('a')!.data.prompt]).toEqual([100, '新提示词']);
  });

  it('after 101 moves the first can no longer be undone; a new change after an undo empties the redo list', async () => {
    const { history, byId } = canvas([node('a')]);
    for (let i = 1; i <= 101; i++) {
      history.onNodesChange(moveTo('a', i));
      await flush();
    }
    expect(history.past).toHaveLength(100);
    for (let i = 0; i < 100; i++) history.replay('undo');
    expect(byId('a')!.position.x).toBe(1);
    expect(history.canUndo).toBe(false);
    history.onNodesChange(moveTo('a', 5));
    await flush();
    expect(history.canRedo).toBe(false);
  });

  it('changes within one microtask are one step; locking three nodes and undoing unlocks all three', async () => {
    const { history, state } = canvas([node('a'), node('b'), node('c')]);
    for (const id of ['a', 'b', 'c']) history.onNodesChange(setData(id, { locked: true }));
    await flush();
    expect(history.past).toHaveLength(1);
    history.replay('undo');
    expect(state.nodes.map((n) => n.data.locked)).toEqual([undefined, undefined, undefined]);
  });

  it('deleting a node whose result arrives afterwards, then undoing, brings it back with the result and its edges', async () => {
    const running: LedgerResult = { id: 't1', taskId: 't1', batch: 1, state: 'running', url: '', localPath: '', createdAt: '' };
    const g = node('g', 'generate', { taskId: 't1', resultBatch: 1, results: [running], deliveryTaskIds: ['t1'] });
    // The project runner's archive: it delivers results into the last version of a deleted node.
    const archive = new Map<string, CanvasNode>([['g', g]]);
    const { history, state, byId } = canvas([node('img', 'image'), g], [edge('e1', 'img', 'g')], archive);
    history.onNodesChange((nodes) => nodes.filter((n) => n.id !== 'g'));
    history.onEdgesChange((edges) => edges.filter((e) => e.id !== 'e1'));
    await flush();
    const [delivered] = applyTaskResult([archive.get('g')!], [], { generateNodeId: 'g', taskId: 't1', status: 'succeeded', result: { url: '', localPath: '/r/t1.png' } }, 'now');
    archive.set('g', delivered!);
    history.pruneArchive();
    expect(archive.has('g')).toBe(true); // still named by the history
    history.replay('undo');
    expect([byId('g')!.data.localPath, byId('g')!.data.status]).toEqual(['/r/t1.png', 'succeeded']);
    expect(state.edges.map((e) => e.id)).toEqual(['e1']);
  });

  it('removing a result and undoing brings it back and restores the selection; results that arrived meanwhile stay', async () => {
    const r = (id: string, state: LedgerResult['state'] = 'succeeded'): LedgerResult => ({ id, taskId: id, batch: 1, state, url: '', localPath: `/r/${id}.png`, createdAt: '' });
    const data = { resultBatch: 1, results: [r('a'), r('b'), r('c', 'running')], selectedResultId: 'a', localPath: '/r/a.png', url: '', deliveryTaskIds: ['a', 'b', 'c'] };
    const { history, byId } = canvas([node('g', 'generate', data)]);
    history.onNodesChange((nodes) => nodes.map((n) => ({ ...n, data: removeResult(n.data, 'a') })));
    await flush();
    expect(byId('g')!.data.selectedResultId).toBe('b');
    history.onNodesChange((nodes) =>
      applyTaskResult(nodes, [], { generateNodeId: 'g', taskId: 'c', status: 'succeeded', result: { url: '', localPath: '/r/c.png' } }, 'now'),
    );
    await flush();
    expect(history.past).toHaveLength(1);
    history.replay('undo');
    const after = byId('g')!.data;
    expect((after.results as LedgerResult[]).map((x) => [x.id, x.state])).toEqual([['b', 'succeeded'], ['c', 'succeeded'], ['a', 'succeeded']]);
    expect([after.selectedResultId, after.localPath, after.removedResultIds]).toEqual(['a', '/r/a.png', []]);
  });

  it('reordering references is a step of its own, apart from another change in the same moment', async () => {
    const { history, state, byId } = canvas(
      [node('x', 'image'), node('y', 'image'), node('g')],
      [edge('e1', 'x', 'g'), edge('fixed', 'x', 'g', 'reference', { readOnly: true }), edge('e2', 'y', 'g')],
    );
    history.onNodesChange(moveTo('g', 50));
    history.onEdgesChange((edges) => [edges[2]!, edges[1]!, edges[0]!]);
    await flush();
    expect(history.past).toHaveLength(2);
    expect(history.past.map((e) => [e.nodes.length, e.referenceOrders])).toEqual([
      [1, undefined],
      [0, [{ target: 'g', before: ['e1', 'e2'], after: ['e2', 'e1'] }]],
    ]);
    history.replay('undo'); // the reordering alone; the read-only edge keeps its place
    expect([byId('g')!.position.x, state.edges.map((e) => e.id)]).toEqual([50, ['e1', 'fixed', 'e2']]);
    history.replay('undo'); // the move
    expect(byId('g')!.position.x).toBe(0);
  });

  it('a deleted group comes back before the other nodes, with its own data', async () => {
    const group = { ...node('grp', 'group', { name: '组', memberIds: ['a'] }), width: 400, height: 300 };
    const { history, state } = canvas([group, node('a')]);
    history.onNodesChange((nodes) => nodes.filter((n) => n.id !== 'grp'));
    await flush();
    history.onNodesChange((nodes) => [...nodes, node('b')]);
    await flush();
    history.replay('undo');
    history.replay('undo');
    expect(state.nodes.map((n) => n.id)).toEqual(['grp', 'a']);
    expect(state.nodes[0]!.data).toEqual({ kind: 'group', prompt: '', name: '组', memberIds: ['a'] });
  });
});

describe('drag gestures', () => {
  it('a drag with an Alt copy is one step; undo during the drag does nothing', async () => {
    const { history, state } = canvas([node('a')]);
    history.startDrag();
    history.onNodesChange(moveTo('a', 10));
    history.onNodesChange((nodes) => [...nodes, { ...node('copy'), position: { x: 30, y: 0 } }]);
    history.onNodesChange(moveTo('a', 40));
    history.replay('undo');
    expect(history.isDragging).toBe(true);
    history.stopDrag();
    expect(history.past).toHaveLength(1);
    history.replay('undo');
    expect(state.nodes.map((n) => [n.id, n.position.x])).toEqual([['a', 0]]);
  });

  it('Esc during an Alt drag leaves no copy and no history entry', async () => {
    const { history, state } = canvas([node('a')]);
    history.startDrag();
    history.onNodesChange(moveTo('a', 10));
    history.onNodesChange((nodes) => [...nodes, node('copy')]);
    history.cancelDrag();
    await flush();
    expect(state.nodes.map((n) => [n.id, n.position.x])).toEqual([['a', 0]]);
    expect(history.past).toHaveLength(0);
  });

  it('undoToken undoes only the entry with that token', async () => {
    const { history, byId } = canvas([node('a')]);
    history.onNodesChange(moveTo('a', 10));
    const token = history.readToken()!;
    history.onNodesChange(moveTo('a', 20));
    await flush();
    expect(history.undoToken(token)).toBe(false);
    expect(history.undoToken(history.latestToken!)).toBe(true);
    expect(byId('a')!.position.x).toBe(10);
  });
});
