// What the root mounts once the rest of its services have arrived: the canvas pages of the opened
// projects, the project runners' lifetime, the skill report schedule and the assistant dock, whose
// handle goes up to the frame.
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useAssistantDock, type AssistantDockHandle } from '../assistant/useAssistantDock';
import { Spinner } from '../components/Button';
import { CheckpointConflict, ProjectCanvasFrame, ProjectCanvasMount, type CanvasView } from '../pages/projects/ProjectCanvasFrame';
import { assistantDockServices } from './assistantDock';
import type { ProjectRunner } from './projects/runner';
import { startSkillReports } from './projects/skillRunners';
import type { AppServices } from './services';

function CanvasLoading(): ReactNode {
  return (
    <div className="workspace-loading" role="status" aria-live="polite">
      <Spinner />
    </div>
  );
}

/** The bar of a shown project: drawn again for its save state and name, which leave the canvas as it is. */
function RunnerFrame({ services, runner }: { services: AppServices; runner: ProjectRunner }) {
  useSyncExternalStore(runner.subscribe, runner.getStatusSnapshot);
  return <ProjectCanvasFrame projects={services.projects} name={runner.document.name} saveState={runner.saveState} />;
}

/** One opened project: its frame and checkpoint conflict while it shows, and its canvas, kept while hidden. */
const CanvasRoute = memo(function CanvasRoute({ services, runner, shown, view }: { services: AppServices; runner: ProjectRunner; shown: boolean; view: CanvasView }) {
  const conflict = useSyncExternalStore(services.projects.subscribe, () => services.projects.getState().conflicts[runner.document.id]);
  return (
    <section className="project-canvas-page" hidden={!shown}>
      {shown ? <RunnerFrame services={services} runner={runner} /> : null}
      {shown && conflict !== undefined ? <CheckpointConflict projects={services.projects} projectId={runner.document.id} message={conflict} /> : null}
      <Suspense fallback={shown ? <CanvasLoading /> : null}>
        <ProjectCanvasMount runner={runner} view={view} active={shown} />
      </Suspense>
    </section>
  );
});

/**
 * Every project opened on the canvas keeps its page (history, selection, view)
 * until the project closes; only the current one shows, and only on the canvas page.
 */
function CanvasRoutes({ services, shown, onAskAssistant }: { services: AppServices; shown: boolean; onAskAssistant?: (nodeIds?: string[]) => void }) {
  useSyncExternalStore(services.projects.subscribe, services.projects.getState);
  const ask = useRef(onAskAssistant);
  ask.current = onAskAssistant;
  const canvasView = useMemo(
    () =>
      lazy(() =>
        import('./projects/ProjectCanvasView').then((m) => ({ default: m.projectCanvasView(services, { askAssistant: (ids) => ask.current?.(ids) }) })),
      ),
    [services],
  );
  const [opened, setOpened] = useState<readonly ProjectRunner[]>([]);
  // a project closed and opened again gets a new runner and a fresh page
  const [keys] = useState(() => ({ serial: 0, of: new WeakMap<ProjectRunner, number>() }));
  const keyOf = (runner: ProjectRunner) => {
    if (!keys.of.has(runner)) keys.of.set(runner, ++keys.serial);
    return keys.of.get(runner)!;
  };
  const current = services.projects.current();
  const alive = opened.filter((r) => !r.disposed && services.projects.runners.get(r.document.id) === r);
  const mounted = current && !alive.includes(current) ? [...alive, current] : alive;
  if (mounted.length !== opened.length || mounted.some((r, i) => r !== opened[i])) setOpened(mounted);
  useEffect(() => {
    if (shown && !current) services.controller.setPage('projects');
  }, [shown, current, services]);
  return (
    <>
      {mounted.map((runner) => (
        <CanvasRoute key={keyOf(runner)} services={services} runner={runner} shown={shown && runner === current} view={canvasView} />
      ))}
    </>
  );
}

export interface RestRootProps {
  services: AppServices;
  /** The start-up loads have settled. */
  ready: boolean;
  workspaceRead: boolean;
  /** The canvas pages are mounted (the workspace was read without error). */
  canvas: boolean;
  canvasShown: boolean;
  onAssistant(handle: AssistantDockHandle): void;
}

/** Its props stay the same while nothing they name changes: the dock's handle goes up, not a new render down. */
export const RestRoot = memo(function RestRoot({ services, ready, workspaceRead, canvas, canvasShown, onAssistant }: RestRootProps) {
  const assistant = useAssistantDock(useMemo(() => assistantDockServices(services), [services]), ready);
  useLayoutEffect(() => onAssistant(assistant), [onAssistant, assistant]);
  useEffect(() => startSkillReports(services), [services]);
  useEffect(() => services.projects.attach(), [services]);
  useEffect(() => {
    if (workspaceRead) void services.projects.loadLists();
  }, [services, workspaceRead]);
  return canvas ? <CanvasRoutes services={services} shown={canvasShown} onAskAssistant={assistant.ask} /> : null;
});
