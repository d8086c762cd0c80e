// Planning a workflow run and one observation pass over its running steps,
// for 300 steps against the same for 30 (the reference).
import { bench, describe } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import { freshRunRecord, planWorkflowRun } from '../canvas/workflow/planning';
import { executeWorkflowStep, type WorkflowGraph } from '../canvas/workflow/stepExecutor';

/** Text → help-write → image generation, each generation also fed by the one before: `steps` steps in all. */
function workflowGraph(steps: number): WorkflowGraph {
  const nodes: CanvasNode[] = [];
  const edges: CanvasEdge[] = [];
  const edge = (source: string, target: string, kind: string) =>
    edges.push({ id: `${source}-${target}`, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind } });
  for (let i = 0; i < steps / 2; i++) {
    const at = { x: i * 400, y: 0 };
    nodes.push({ id: `t${i}`, type: 'text', position: at, data: { text: `第 ${i} 段` } });
    nodes.push({ id: `h${i}`, type: 'helpwrite', position: at, data: { status: 'running', prompt: '', attemptId: `a${i}` } });
    nodes.push({ id: `g${i}`, type: 'generate', position: at, data: { status: 'running', taskId: `task${i}`, deliveryTaskIds: [`task${i}`], results: [], model: 'img-a' } });
    edge(`t${i}`, `h${i}`, 'prompt');
    edge(`h${i}`, `g${i}`, 'prompt');
    if (i > 0) edge(`g${i - 1}`, `g${i}`, 'reference');
  }
  const taskStates = new Map(nodes.filter((n) => n.type === 'generate').map((n) => [String(n.data.taskId), { status: 'running' }]));
  return { nodes, edges, taskStates, downloadRetries: new Map() };
}

const plan = (graph: WorkflowGraph) =>
  freshRunRecord({ plan: planWorkflowRun(graph.nodes, graph.edges), nodes: graph.nodes, edges: graph.edges, groupId: '__all__', name: '全部工作流', now: 0, runId: 'r' });

const PASSED = new Error('one pass');
/** Every step watched once, as the runner does every 300 ms while they run. */
async function observeOnce(graph: WorkflowGraph): Promise<void> {
  await Promise.all(
    graph.nodes
      .filter((n) => n.type !== 'text')
      .map((n) =>
        executeWorkflowStep({
          stepId: n.id, read: () => graph, expectedInput: undefined, resumed: true, cancelled: () => false, phase: () => undefined,
          wait: () => Promise.reject(PASSED), submit: () => Promise.reject(new Error('no submission')), trackerTaskIds: () => [],
        }).catch(() => undefined),
      ),
  );
}

const large = workflowGraph(300);
const small = workflowGraph(30);
describe('planning a workflow run (dependencies and input fingerprints)', () => {
  bench('300 steps', () => void plan(large));
  bench('reference: 30 steps', () => void plan(small));
});
describe('one observation pass over every running step', () => {
  bench('300 steps', () => observeOnce(large));
  bench('reference: 30 steps', () => observeOnce(small));
});
