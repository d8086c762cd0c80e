// The canvas page's side of a project's workflow runner: the run record as
// it changes, the node decoration of its steps, the run button and the
// summary panel.
import { useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import type { CatalogModel } from '../../components/catalog';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { WorkflowStepView } from '../page/canvasPageLogic';
import { ALL_GROUP, stepPhaseLabel } from './planning';
import type { WorkflowRunner } from './runner';
import { startWorkflowRun, type StartRunServices } from './startRun';
import { WorkflowSummaryPanel } from './WorkflowSummaryPanel';
import './workflow.css';

export interface CanvasWorkflowInputs {
  workflow: WorkflowRunner | null;
  read(): { nodes: readonly CanvasNode[]; edges: readonly CanvasEdge[] };
  nodes: readonly CanvasNode[];
  notify(text: string): void;
  confirm: StartRunServices['confirm'];
  runId(): string;
  now(): number;
  imageModels: readonly CatalogModel[];
  videoModels: readonly CatalogModel[];
  balance: number | null | undefined;
}

export interface CanvasWorkflowProps {
  runRecordExists: boolean;
  workflowSteps?: ReadonlyMap<string, WorkflowStepView>;
  runningGroupId?: string | null;
  onStartWorkflowRun?: (groupId?: string) => void;
  runPanels?: (locate: (ids: string[]) => void) => ReactNode;
}

const noStore = { subscribe: () => () => undefined, getSnapshot: () => null };

export function useCanvasWorkflow(inputs: CanvasWorkflowInputs): CanvasWorkflowProps {
  const { workflow } = inputs;
  const store = workflow?.store ?? noStore;
  const record = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const latest = useRef(inputs);
  latest.current = inputs;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const byId = useMemo(() => new Map(inputs.nodes.map((n) => [n.id, n])), [inputs.nodes]);
  const steps = useMemo(() => {
    if (!record) return undefined;
    const map = new Map<string, WorkflowStepView>();
    for (const step of record.run.steps) map.set(step.id, { state: step.state, phase: step.phase, phaseLabel: stepPhaseLabel(byId.get(step.id), step.phase) });
    return map;
  }, [record, byId]);

  const start = useMemo(
    () =>
      workflow
        ? (groupId?: string) => {
            const now = latest.current;
            void startWorkflowRun(
              {
                read: now.read,
                runner: workflow,
                runId: now.runId,
                now: now.now,
                notify: now.notify,
                confirm: now.confirm,
                imageModels: now.imageModels,
                videoModels: now.videoModels,
                balance: now.balance,
                alive: () => alive.current && !workflow.disposed,
              },
              groupId ?? ALL_GROUP,
            );
          }
        : undefined,
    [workflow],
  );

  const runPanels = useMemo(() => {
    if (!workflow || !record) return undefined;
    const run = record.run;
    return (locate: (ids: string[]) => void) => (
      <WorkflowSummaryPanel
        run={run}
        nodes={latest.current.nodes}
        now={latest.current.now}
        onStop={() => void workflow.stop().catch(() => latest.current.notify('停止记录保存失败'))}
        onContinue={start ? () => start(ALL_GROUP) : undefined}
        onLocate={(ids) => ids.length > 0 && locate(ids)}
        onClose={() => void workflow.reset().catch(() => latest.current.notify('运行记录保存失败'))}
      />
    );
    // The panel reads the newest nodes on every render of the page.
  }, [workflow, record, start, inputs.nodes]);

  return {
    runRecordExists: record !== null,
    ...(steps ? { workflowSteps: steps } : {}),
    runningGroupId: record && record.run.finishedAt === undefined && record.run.groupId !== ALL_GROUP ? record.run.groupId : null,
    ...(start ? { onStartWorkflowRun: start } : {}),
    ...(runPanels ? { runPanels } : {}),
  };
}
