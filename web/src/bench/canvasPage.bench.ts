// The canvas page's per-render work over 500 nodes, each beside a reference
// in the same run: a shallow copy of every node (the least a render could do).
import { bench, describe } from 'vitest';
import { ACTION_FUNCTION_NAMES, CanvasActionsHolder, type CanvasActionFunctions, type CanvasActionsData } from '../canvas/nodeActions/CanvasActions';
import { NodeActionsCache } from '../canvas/nodeActions/NodeActionsCache';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import { NodeDecorationCache } from '../canvas/page/canvasPageLogic';

const nodes: CanvasNode[] = Array.from({ length: 500 }, (_, i) => ({
  id: `n${i}`,
  type: i % 3 === 0 ? 'image' : i % 3 === 1 ? 'text' : 'generate',
  position: { x: (i % 25) * 300, y: Math.floor(i / 25) * 300 },
  data: { kind: 'x', taskId: `t${i}`, status: 'idle', prompt: `p${i}` },
}));
// every third node is fed by the two before it
const edges: CanvasEdge[] = nodes.flatMap((n, i) => (i % 3 === 2 ? [{ id: `e${i}a`, source: `n${i - 2}`, target: n.id, data: { kind: 'reference' } }, { id: `e${i}b`, source: `n${i - 1}`, target: n.id, data: { kind: 'prompt' } }] : []));
const taskStates = new Map(nodes.map((n) => [String(n.data.taskId), { status: 'running' }]));
const fns = Object.fromEntries(ACTION_FUNCTION_NAMES.map((k) => [k, () => undefined])) as unknown as CanvasActionFunctions;
const data: CanvasActionsData = {
  catalogModels: [], videoCatalogModels: [], catalogState: 'ready', taskStates, taskPollError: '', downloadRetries: new Map(), standards: [],
  standardInputs: new Map(), importingNodeId: null, dropVideoNodeId: null, activeComposerNodeId: null, singleSelectedNodeId: null, settings: null, lowDetail: false,
};
const actions = new CanvasActionsHolder(fns).update(data, fns);
const expanded = new Set<string>();

describe('500 nodes: the per-node action views, one task state changed', () => {
  const cache = new NodeActionsCache();
  cache.sync(actions, nodes, edges, expanded);
  let flip = 0;
  bench('NodeActionsCache.sync', () => {
    const states = new Map(taskStates);
    states.set('t2', { status: flip++ % 2 ? 'running' : 'succeeded' });
    cache.sync({ ...actions, taskStates: states }, nodes, edges, expanded);
    cache.flush();
  });
  bench('reference: a shallow copy of every node', () => {
    nodes.map((n) => ({ ...n }));
  });
});

describe('500 nodes: decorate the node list, one task state changed', () => {
  const decoration = new NodeDecorationCache();
  decoration.decorate(nodes, { taskStates });
  let flip = 0;
  bench('NodeDecorationCache.decorate', () => {
    const states = new Map(taskStates);
    states.set('t2', { status: flip++ % 2 ? 'running' : 'succeeded' });
    decoration.decorate(nodes, { taskStates: states });
  });
  bench('reference: a shallow copy of every node', () => {
    nodes.map((n) => ({ ...n }));
  });
});
