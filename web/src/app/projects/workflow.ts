// The workflow runner of a project runner: one per runner, created with it,
// its run record kept in the runner's canvas (`workflowSession`), and its
// services taken from the runner, the task tracker and the project executor.
//
//   const workflow = attachProjectWorkflow(runner, deps);   // idempotent
//   projectWorkflow(runner)?.resume();

import { canonicalJson, type JsonObject } from '../../lib/values';
import type { Clock } from '../../lib/services';
import { readWorkflowRunRecord, WorkflowRunStore, type WorkflowRunRecord } from '../../canvas/workflow/record';
import { WorkflowRunner } from '../../canvas/workflow/runner';
import { StepRefused, type WorkflowGraph } from '../../canvas/workflow/stepExecutor';
import type { ProjectRunner, WorkflowSeam } from './runner';

export const EXECUTOR_NOT_READY = '项目执行器尚未就绪';

/** How a workflow step's node is handed to the project executor. */
export interface WorkflowStepPort {
  /** Resolves once the submission was handed over and the node shows it; rejects on failure or doubt. */
  submit(runner: ProjectRunner, nodeId: string): Promise<void>;
}

export interface ProjectWorkflowDeps {
  steps: { current: WorkflowStepPort | null };
  /** Task id to the tracker's task (with `status`). */
  taskStates(): ReadonlyMap<string, unknown>;
  /** Task id to its download retry (with `paused`). */
  downloadRetries(): ReadonlyMap<string, unknown>;
  /** Unconfirmed submission keys: true once a lookup answered without finding the key's task. */
  unconfirmedKeys?(): ReadonlyMap<string, boolean>;
  /** The tasks linked to a node of the runner's project (default: the runner's own task links). */
  linkedTaskIds?(runner: ProjectRunner, nodeId: string): readonly string[];
  /** An error notice. */
  notify(text: string): void;
  clock?: Clock;
}

interface WorkflowHolder extends WorkflowSeam {
  workflow: WorkflowRunner;
  reset(): void;
}

/** What the project executor reports for one node step. */
export interface NodeStepResult {
  status: 'succeeded' | 'failed' | 'unknown' | 'pending_confirmation';
  message: string;
}

/**
 * The port over the executor: handed over resolves, and so does a submission
 * whose reply is awaited by lookup (the node holds its keys, the step watches
 * it and never sends again); definitely not sent is a refusal the step may
 * fail with; any other doubt rejects and the step keeps it "unknown".
 */
export function workflowStepPort(submitNodeStep: (runner: ProjectRunner, nodeId: string) => Promise<NodeStepResult>): WorkflowStepPort {
  return {
    submit: async (runner, nodeId) => {
      const result = await submitNodeStep(runner, nodeId);
      if (result.status === 'succeeded' || result.status === 'pending_confirmation') return;
      if (result.status === 'failed') throw new StepRefused(result.message);
      throw new Error(result.message || result.status);
    },
  };
}

export function projectWorkflow(runner: ProjectRunner): WorkflowRunner | null {
  const held = runner.workflow as WorkflowHolder | null;
  return held && held.workflow instanceof WorkflowRunner ? held.workflow : null;
}

export function attachProjectWorkflow(runner: ProjectRunner, deps: ProjectWorkflowDeps): WorkflowRunner {
  const existing = projectWorkflow(runner);
  if (existing) return existing;
  const store = new WorkflowRunStore(readWorkflowRunRecord(runner.workflowSession));
  // The canvas reads the record from the store when it is asked for (a save, a merge), not at every change.
  const source = (): JsonObject | undefined => (store.getSnapshot() ?? undefined) as JsonObject | undefined;
  let seen: unknown = runner.workflowSession;
  const offStore = store.subscribe(() => runner.setWorkflowSession(source));
  // A merged save may bring back another record: the store follows the canvas.
  const offRunner = runner.subscribe(() => {
    if (runner.readsWorkflowSessionFrom(source)) return;
    const session = runner.workflowSession;
    if (session === seen) return;
    seen = session;
    const current = store.getSnapshot();
    if (canonicalJson(session ?? null) !== canonicalJson(current ?? null)) store.replace(readWorkflowRunRecord(session) as WorkflowRunRecord | null);
  });
  // Every observation of every step reads the graph: the same one serves while nothing it holds changed.
  let graph: WorkflowGraph | null = null;
  const workflow = new WorkflowRunner(store, {
    // A step looks its nodes up by id: the list itself is built only for those who read it.
    read: () => {
      const { edges } = runner;
      const taskStates = deps.taskStates();
      const downloadRetries = deps.downloadRetries();
      const unconfirmedKeys = deps.unconfirmedKeys?.();
      if (graph?.edges !== edges || graph.taskStates !== taskStates || graph.downloadRetries !== downloadRetries || graph.unconfirmedKeys !== unconfirmedKeys) {
        graph = {
          get nodes() {
            return runner.nodes;
          },
          node: runner.node, edges, taskStates, downloadRetries,
          ...(deps.unconfirmedKeys ? { unconfirmedKeys } : {}),
        };
      }
      return graph;
    },
    submit: (nodeId) => {
      const port = deps.steps.current;
      return port ? port.submit(runner, nodeId) : Promise.reject(new Error(EXECUTOR_NOT_READY));
    },
    taskIds: (nodeId) => {
      const states = deps.taskStates();
      const linked = deps.linkedTaskIds?.(runner, nodeId) ?? [...runner.taskLinks].filter(([, node]) => node === nodeId).map(([taskId]) => taskId);
      return linked.filter((taskId) => states.has(taskId));
    },
    persist: () => runner.persist(),
    notify: (text) => deps.notify(`${runner.document.name}：${text}`),
    ...(deps.clock ? { clock: deps.clock } : {}),
  });
  const holder: WorkflowHolder = {
    workflow,
    resume: () => void workflow.resume(),
    reset: () => void workflow.reset().catch(() => undefined),
    dispose: () => {
      workflow.dispose();
      store.dispose();
      offStore();
      offRunner();
    },
  };
  runner.workflow = holder;
  return workflow;
}
