import { describe, expect, it, vi } from 'vitest';
import { type CanvasEdge, type CanvasNode, createCanvasNode } from '../canvas/nodes';
import { systemClock } from '../lib/services';
import { attachModel3dController, type Model3dCanvasRunner } from './controllerHold';

const CATALOGUE = { items: [{ id: '11111111-1111-4111-8111-111111111111', name: 'Sol 2', model: 'sol-2', isDefault: true }], pipelineVersions: [2], recipeSchemaVersions: [2], divuvModelId: null };

function projectRunner() {
  const model = { ...createCanvasNode('model3d', { x: 0, y: 0 }), id: 'm' };
  const photo = { ...createCanvasNode('image', { x: -300, y: 0 }), id: 'p' };
  photo.data.localPath = '/home/u/.lumidra/assets/p.png';
  const runner: Model3dCanvasRunner & { nodes: CanvasNode[]; edges: CanvasEdge[] } = {
    nodes: [model, photo],
    edges: [{ id: 'e', source: 'p', target: 'm', data: { kind: 'reference' } }],
    setNodes: (update) => void (runner.nodes = update(runner.nodes)),
    setEdges: (update) => void (runner.edges = update(runner.edges)),
    persist: async () => undefined,
    model3dRunner: { current: null },
  };
  return runner;
}

describe('the 3D controller of a project runner', () => {
  it('submits a workflow step with no canvas shown, keeps polling, and ends with the runner', async () => {
    const runner = projectRunner();
    const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      if (command === 'list_model3d_models') return CATALOGUE;
      if (command === 'submit_model3d_job') return { id: 'job-1', requestId: args.requestId, status: 'queued', phase: 'queued' };
      throw new Error(`unexpected ${command}`);
    });
    const intervals: number[] = [];
    const clock = { ...systemClock, setInterval: (_fn: () => void, ms: number) => (intervals.push(ms), 1 as never), clearInterval: () => void intervals.pop() };
    const controller = attachModel3dController(runner, { invoke, uuid: { v4: () => 'aaaaaaaa-aaaa-4aaa-8aaa-000000000001' }, clock });
    expect(attachModel3dController(runner, { invoke, uuid: { v4: () => 'x' }, clock })).toBe(controller);
    expect(intervals).toEqual([4000]);

    await controller.generateForWorkflow('m');
    const submits = invoke.mock.calls.filter(([c]) => c === 'submit_model3d_job');
    expect(submits.map(([, a]) => a?.requestId)).toEqual(['aaaaaaaa-aaaa-4aaa-8aaa-000000000001']);
    expect(runner.nodes.find((n) => n.id === 'm')!.data).toMatchObject({ status: 'queued', jobId: 'job-1', referencePaths: ['/home/u/.lumidra/assets/p.png'] });

    (runner.model3dRunner.current as { dispose(): void }).dispose();
    expect(intervals).toEqual([]);
    runner.setNodes((nodes) => nodes.map((n) => (n.id === 'm' ? { ...n, data: { ...n.data, status: 'idle' } } : n)));
    await controller.generateForWorkflow('m');
    expect(invoke.mock.calls.filter(([c]) => c === 'submit_model3d_job')).toHaveLength(1);
  });
});
