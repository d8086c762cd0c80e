// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { emptyCanvasDocument, serializeCanvasDocument } from '../../canvas/document';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import { freshRunRecord, planWorkflowRun } from '../../canvas/workflow/planning';
import { readWorkflowRunRecord } from '../../canvas/workflow/record';
import { deepCopy, type JsonObject } from '../../lib/values';
import { ProjectRunner, type ProjectDocument, type ProjectRunnerIO } from './runner';
import { StepRefused } from '../../canvas/workflow/stepExecutor';
import { attachProjectWorkflow, projectWorkflow, workflowStepPort, type ProjectWorkflowDeps } from './workflow';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const node = (id: string, type: string, data: JsonObject = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data: { status: 'idle', ...data } });
const edge = (source: string, target: string, kind: string): CanvasEdge => ({ id: `${source}-${target}`, source, target, sourceHandle: 'out', targetHandle: 'in', data: { kind } });

/** One stored project whose saves can be made to fail, like a read-only project folder. */
function library(nodes: CanvasNode[], edges: CanvasEdge[]) {
  const state = { stored: { id: ID, name: '项目', revision: 1, canvas: serializeCanvasDocument({ ...emptyCanvasDocument(), nodes, edges }) } as ProjectDocument, readOnly: false, saves: [] as JsonObject[] };
  const io: ProjectRunnerIO = {
    save: async (id, expected, name, canvas) => {
      if (state.readOnly) throw new Error('保存项目失败：Permission denied');
      state.saves.push(deepCopy(canvas));
      state.stored = { id, name, revision: expected + 1, canvas: deepCopy(canvas) };
      return deepCopy(state.stored);
    },
    load: async () => deepCopy(state.stored),
    snapshots: new Map(),
    journal: async () => undefined,
    onError: () => undefined,
  };
  return { state, io };
}

function deps(onSubmit: (runner: ProjectRunner, nodeId: string) => Promise<void>) {
  const notices: string[] = [];
  const d: ProjectWorkflowDeps = {
    steps: { current: { submit: onSubmit } },
    taskStates: () => new Map(),
    downloadRetries: () => new Map(),
    notify: (text) => void notices.push(text),
    clock: { now: () => 5000, setTimeout: (f, ms) => setTimeout(f, Math.min(ms, 5)), clearTimeout: (t) => clearTimeout(t), setInterval: (f, ms) => setInterval(f, ms), clearInterval: (t) => clearInterval(t) },
  };
  return { d, notices };
}

const patch = (runner: ProjectRunner, id: string, data: JsonObject) => runner.setNodes((list) => list.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...data } } : n)));
const fresh = (runner: ProjectRunner) =>
  freshRunRecord({ plan: planWorkflowRun(runner.nodes, runner.edges), nodes: runner.nodes, edges: runner.edges, groupId: '__all__', name: '全部工作流', now: 5000, runId: 'run-1' });
const storedSteps = (canvas: JsonObject) => readWorkflowRunRecord(canvas.workflowSession)?.run.steps.map((s) => `${s.id}:${s.state}`);

describe('a project runner with its workflow', () => {
  const graph = (): [CanvasNode[], CanvasEdge[]] => [[node('h', 'helpwrite'), node('g', 'generate')], [edge('h', 'g', 'prompt')]];

  it('saves the running step in the project before submitting it, and each outcome before the next step', async () => {
    const lib = library(...graph());
    const runner = new ProjectRunner(lib.state.stored, lib.io);
    const seenAtSubmit: (string[] | undefined)[] = [];
    const { d } = deps(async (r, id) => {
      seenAtSubmit.push(storedSteps(lib.state.stored.canvas));
      patch(r, id, id === 'h' ? { status: 'succeeded', prompt: '写好的提示词', attemptId: 'a1' } : { status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], attemptId: 'a2', results: [] });
      if (id === 'g') setTimeout(() => patch(r, 'g', { status: 'succeeded', localPath: '/o/1.png', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] }), 10);
    });
    const workflow = attachProjectWorkflow(runner, d);
    expect(attachProjectWorkflow(runner, d)).toBe(workflow);
    await workflow.start(fresh(runner));
    expect(seenAtSubmit).toEqual([['h:running', 'g:waiting'], ['h:succeeded', 'g:running']]);
    expect(storedSteps(lib.state.stored.canvas)).toEqual(['h:succeeded', 'g:succeeded']);
    expect(readWorkflowRunRecord(lib.state.stored.canvas.workflowSession)!.run.finishedAt).toBe(5000);
  });

  it('the canvas shows the newest record of the store, and a record set on the canvas (a merged save) replaces it', async () => {
    const lib = library(...graph());
    const runner = new ProjectRunner(lib.state.stored, lib.io);
    const { d } = deps(async (r, id) => {
      patch(r, id, id === 'h' ? { status: 'succeeded', prompt: 'p', attemptId: 'a1' } : { status: 'succeeded', localPath: '/o/1.png', taskId: 't1', attemptId: 'a2', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] });
    });
    const workflow = attachProjectWorkflow(runner, d);
    await workflow.start(fresh(runner));
    expect(runner.workflowSession).toBe(workflow.store.getSnapshot());
    const other = deepCopy(runner.workflowSession!) as JsonObject;
    other.runId = 'run-9';
    runner.setWorkflowSession(other);
    expect(workflow.store.getSnapshot()!.runId).toBe('run-9');
    expect(runner.workflowSession).toBe(workflow.store.getSnapshot());
    await workflow.reset();
    expect(runner.workflowSession).toBeUndefined();
    expect(lib.state.stored.canvas.workflowSession).toBeUndefined();
  });

  it('a read-only project folder holds back the submission with one notice; it goes on once saving works', async () => {
    const lib = library(...graph());
    const runner = new ProjectRunner(lib.state.stored, lib.io);
    const submitted: string[] = [];
    const { d, notices } = deps(async (r, id) => {
      submitted.push(id);
      patch(r, id, id === 'h' ? { status: 'succeeded', prompt: 'p', attemptId: 'a1' } : { status: 'succeeded', localPath: '/o/1.png', taskId: 't1', attemptId: 'a2', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] });
    });
    const workflow = attachProjectWorkflow(runner, d);
    lib.state.readOnly = true;
    const done = workflow.start(fresh(runner));
    await vi.waitFor(() => expect(notices).toEqual(['项目：项目保存失败，工作流等待保存恢复后继续']));
    expect(submitted).toEqual([]);
    lib.state.readOnly = false;
    await done;
    expect(submitted).toEqual(['h', 'g']);
    expect(storedSteps(lib.state.stored.canvas)).toEqual(['h:succeeded', 'g:succeeded']);
  });

  it('reopened after a crash, the running step is watched and never submitted again', async () => {
    const lib = library(...graph());
    const first = new ProjectRunner(lib.state.stored, lib.io);
    const submitted: string[] = [];
    const { d } = deps(async (r, id) => {
      submitted.push(id);
      patch(r, id, id === 'h' ? { status: 'succeeded', prompt: 'p', attemptId: 'a1' } : { status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], attemptId: 'a2', results: [] });
    });
    const workflow = attachProjectWorkflow(first, d);
    void workflow.start(fresh(first));
    await vi.waitFor(() => expect(submitted).toEqual(['h', 'g']));
    await first.persist();
    expect(storedSteps(lib.state.stored.canvas)).toEqual(['h:succeeded', 'g:running']);
    // The process ends here; the stored project is opened again.
    first.dispose();
    const second = new ProjectRunner(lib.state.stored, lib.io);
    attachProjectWorkflow(second, d);
    const resumed = projectWorkflow(second)!.resume();
    patch(second, 'g', { status: 'succeeded', localPath: '/o/1.png', results: [{ id: 't1', taskId: 't1', state: 'succeeded', localPath: '/o/1.png' }] });
    await resumed;
    expect(submitted.filter((id) => id === 'g')).toEqual(['g']);
    expect(storedSteps(lib.state.stored.canvas)).toEqual(['h:succeeded', 'g:succeeded']);
  });
});

describe('the port over the project executor', () => {
  it.each([
    ['succeeded', 'resolves'],
    ['pending_confirmation', 'resolves'],
    ['failed', 'refused'],
    ['unknown', 'rejects'],
  ] as const)('%s %s', async (status, expected) => {
    const port = workflowStepPort(async () => ({ status, message: 'm' }));
    const got = await port.submit({} as ProjectRunner, 'n').then(
      () => 'resolves',
      (error) => (error instanceof StepRefused ? 'refused' : 'rejects'),
    );
    expect(got).toBe(expected);
  });
});
