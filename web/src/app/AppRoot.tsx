import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from 'react';
import { createCommandClient } from '../api/commandClient';
import { readImageSize } from '../api/media';
import { Button, Spinner } from '../components/Button';
import { createWindowDropRouter } from '../components/dropRouter';
import { HelpDialog } from '../components/HelpDialog';
import { ExitPresence } from '../components/motion';
import { NotificationStack } from '../components/Toast';
import { storagePreferences, systemClock, webCryptoSha256 } from '../lib/services';
import type { HostPlatform } from '../platform/types';
import { closeGuardApplies, useCloseGuard, type CloseGuardServices } from './closeGuard';
import { AppController, allSettingsDirty, archivesToEagle, balanceInError, retentionDirty, settingsDirty } from './controller';
import { createEditorFlushRegistry } from '../lib/flush';
import { createNotificationStore } from '../lib/notifications';
import { PageFrame } from './PageFrame';
import { loadCanvasDocument } from '../canvas/document';
import { attachProjectWorkflow, workflowStepPort, type ProjectWorkflowDeps } from './projects/workflow';
import { WorkspaceStore } from './workspace/store';
import { browserUuid } from '../lib/services';
import type { NoticeKind } from '../lib/notifications';
import { Finalizer } from './tasks/finalize';
import { TaskTracker } from './tasks/tracker';
import { CreateController } from '../pages/create/controller';
import { TaskBanner } from '../pages/create/TaskBanner';
import { UPDATE_COMMANDS } from '../pages/settings/settings';
import { AppUpdate } from '../pages/settings/updateMachine';
import { Model3dRecordHost } from '../model3d/Model3dRecordHost';
import { addRecordToCanvas, snapshotRecordToCanvas, type RecordCanvasNotice, type RecordCanvasPort } from '../model3d/recordCanvas';
import { applyModel3dJobChange } from '../model3d/model3dNodes';
import { attachModel3dController } from '../model3d/controllerHold';
import type { RecordSelection } from '../model3d-library-dialog/libraryLogic';
import type { CommandClient } from '../api/commandClient';
import { measureImageNodes } from '../canvas/nodes';
import { openProjectPort, type OpenProjectPort } from './projects/openProject';
import { ProjectsController } from './projects/projects';
import { ProjectCanvasFrame, ProjectCanvasMount, CheckpointConflict, type CanvasView } from '../pages/projects/ProjectCanvasFrame';
import type { ProjectRunner } from './projects/runner';
import { openProjectCanvas } from '../pages/history/canvasAdd';
import { createHistoryHandlers } from './historyHandlers';
import { createCanvasRuns } from './projects/canvasRuns';
import type { CanvasRuns } from '../canvas/runs/executor';
import type { AppServices } from './services';

export type { AppServices } from './services';
import { SkillWorkspaceStore } from '../skills/store';
import { invalidateSkillRuns } from '../skills/runner/runnerFor';
import { startSkillReports } from './projects/skillRunners';
import { useSkillWorkspaceLifetime } from '../skills/useSkillWorkspace';
import { useAssistantDock } from '../assistant/useAssistantDock';
import { assistantDockServices } from './assistantDock';

// Each page (and the canvas with React Flow) is its own chunk. The create page, shown first, is asked
// for as soon as this module runs; the others once the start has settled, so that a first visit to a
// page draws it at once instead of a loading frame.
const createPage = pageChunk(() => import('../pages/create/CreatePage').then((m) => m.CreatePage));
void createPage.preload();
const standardsPage = pageChunk(() => import('../pages/standards/StandardsRoute').then((m) => m.StandardsRoute));
const skillsPage = pageChunk(() => import('../pages/skills/SkillsRoute').then((m) => m.SkillsRoute));
const settingsPage = pageChunk(() => import('../pages/settings/SettingsPage').then((m) => m.SettingsPage));
const historyPage = pageChunk(() => import('../pages/history/HistoryPage').then((m) => m.HistoryPage));
const projectsPage = pageChunk(() => import('../pages/projects/ProjectsPage').then((m) => m.ProjectsPage));
const laterPages = [projectsPage, historyPage, standardsPage, skillsPage, settingsPage];
const CreatePage = createPage.Page;
const StandardsRoute = standardsPage.Page;
const SkillsRoute = skillsPage.Page;
const SettingsPage = settingsPage.Page;
const HistoryPage = historyPage.Page;
const ProjectsPage = projectsPage.Page;

/**
 * A page in its own chunk. Once the chunk has arrived the page renders in the same pass: a promise,
 * even a settled one, suspends that render (a frame of fallback, then a reveal React holds back up to 300 ms).
 */
function pageChunk<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let arriving: Promise<ComponentType<P>> | null = null;
  // a chunk that failed to arrive is asked for again at the next visit
  const preload = () =>
    (arriving ??= load().then(
      (page) => (loaded = page),
      (error: unknown) => {
        arriving = null;
        throw error;
      },
    ));
  const Page = lazy(() => {
    if (!loaded) return preload().then((page) => ({ default: page }));
    const page = loaded;
    return { then: (done: (module: { default: ComponentType<P> }) => void) => done({ default: page }) } as unknown as Promise<{ default: ComponentType<P> }>;
  });
  return { Page, preload };
}

function PageLoading(): ReactNode {
  return (
    <div className="workspace-loading" role="status" aria-live="polite">
      <Spinner />
    </div>
  );
}


export function createAppServices(
  platform: HostPlatform,
  overrides: Partial<Pick<AppServices, 'clock' | 'prefs' | 'revealed'>> = {},
): AppServices {
  const clock = overrides.clock ?? systemClock;
  const prefs = overrides.prefs ?? storagePreferences(() => window.localStorage);
  const notifications = createNotificationStore(clock);
  const api = createCommandClient({
    invoke: (command, args) => platform.invoke(command, args),
    createChannel: () => platform.createChannel(),
    toAssetUrl: (path) => platform.toAssetUrl(path),
    toMediaUrl: (path) => platform.toMediaUrl(path),
    clock,
    sha256: webCryptoSha256,
    measure: typeof Image === 'function' ? (address) => readImageSize(address) : null,
  });
  const editors = createEditorFlushRegistry();
  let controller: AppController | null = null;
  const workspace = new WorkspaceStore({
    client: api.client,
    notify: (kind, text) => notifications.add({ kind, text }),
    clock,
    prefs,
    readCanvas: (canvas) => loadCanvasDocument(canvas),
    eagleInbox: true,
    onReferencesArrived: () => controller?.setPage('create'),
  });
  controller = new AppController({ client: api.client, notifications, prefs, clock, editors, workspace });
  const drops = createWindowDropRouter(platform);
  const app = controller;
  const notify = (kind: NoticeKind, text: string) => notifications.add({ kind, text });
  let runs: CanvasRuns | null = null;
  const tracker = new TaskTracker({
    onStates: (states) => runs?.applyTaskStates(states),
    onAdopted: (entry, detail) => runs?.adoptFound(entry, detail.id),
    onKeysSettled: (missed, dropped) => runs?.settleUnconfirmed(missed, dropped),
    client: api.client,
    workspace,
    clock,
    v4: () => browserUuid.v4(),
    notify,
    refreshBalance: () => void app.refreshBalance(),
  });
  const create = new CreateController({ client: api.client, app, workspace, tracker, prefs, clock, notify, dialogs: platform.dialogs });
  const finalizer = new Finalizer({
    client: { ...api.client, getAppConfig: () => api.client.getConfig() },
    workspace,
    tracker,
    clock,
    v4: () => browserUuid.v4(),
    notify,
    refreshBalance: () => void app.refreshBalance(),
    applyToCanvas: (taskId, status, errorText, first) =>
      void runs?.applyTaskOutcomeToCanvas(taskId, { status, errorText, ...(first ? { result: { url: String(first.url ?? ''), localPath: String(first.localPath ?? '') } } : {}) }),
    saveProject: (taskId) => runs?.saveTaskProject(taskId) ?? Promise.resolve(),
    delivery: () => ({ autoArchive: archivesToEagle(app.getState()), localOutputDir: create.getState().outputDir }),
  });
  tracker.setFinalizer((id, detail, options) => finalizer.finalizeTask(id, detail, options));
  const client = api.client;
  const update = new AppUpdate({
    check: () => client.checkAppUpdate(),
    download: () => client.downloadAppUpdate(),
    install: () => client.installAppUpdate(),
    settingsDirty: () => allSettingsDirty(app.getState(), workspace.getState()),
    tasksInFlight: () => tracker.inFlightCount(),
    confirm: (text) => platform.dialogs.confirm(text, { title: '安装更新', okLabel: '关闭并安装', cancelLabel: '稍后再说' }),
    flushAllBeforeExit: () => app.flushAllBeforeExit({ flushEditors: true }),
    notify,
    clock: { setTimeout: (fn, ms) => clock.setTimeout(fn, ms), clearTimeout: (id) => clock.clearTimeout(id) },
  });
  const workflowDeps: ProjectWorkflowDeps = {
    steps: { current: null },
    taskStates: () => tracker.states,
    downloadRetries: () => workspace.getState().held?.downloadRetries ?? new Map(),
    unconfirmedKeys: () => tracker.unconfirmedKeyChecks(),
    notify: (text) => notify('error', text),
    clock,
  };
  const projects = new ProjectsController({
    client,
    workspace,
    dialogs: platform.dialogs,
    notify,
    showPage: (page) => app.setPage(page),
    taskStates: () => new Map([...tracker.states].map(([id, detail]) => [id, String(detail.status)])),
    onListChanged: () => void app.loadProjects(),
    stopSkillRuns: (runner) => invalidateSkillRuns(runner),
    onRunnerCreated: (runner) => {
      attachProjectWorkflow(runner, workflowDeps);
      attachModel3dController(runner, { invoke: (command, args) => platform.invoke(command, args ?? {}), uuid: browserUuid, clock });
      queueMicrotask(() => runs?.resumeRunner(runner, tracker.states, (taskId) => !workspace.getState().held?.knownTaskIds.has(taskId) || tracker.finalised.has(taskId)));
    },
    clock,
  });
  app.registerExitSave(() => projects.persistAllProjects());
  runs = createCanvasRuns({ client, tracker, workspace, projects, app, dialogs: platform.dialogs, notify, clock, v4: () => browserUuid.v4() });
  const canvasRuns = runs;
  workflowDeps.steps.current = workflowStepPort((runner, nodeId) => canvasRuns.executorFor(runner).submitNodeStep(nodeId));
  workflowDeps.linkedTaskIds = (runner, nodeId) => canvasRuns.nodeTaskIds(nodeId, runner.document.id);
  // Browser tests edit the open canvas through its runner until the canvas editor offers a way.
  if (platform.kind === 'testhost') (globalThis as { __lumidraProjects?: ProjectsController }).__lumidraProjects = projects;
  const project = openProjectPort(projects);
  const measure = typeof Image === 'function' ? (address: string) => readImageSize(address) : async () => undefined;
  const history = createHistoryHandlers({
    create: {
      busy: () => create.getState().busy === 'prompt' || create.getState().submitting,
      take: (brief, prompt, sendReferences) => create.set({ mode: 'manual', brief, prompt, sendReferences }),
      references: () => create.references(),
      removeReference: (id) => create.removeReference(id),
      clearSessionResults: () => tracker.clearResults(),
    },
    canvas: {
      ...openProjectCanvas(project, (paths, source) => client.importReferencePaths(paths, source)),
      create: (name) => project.create(name),
      open: (id) => project.open(id),
      focus: (id, nodeIds) => projects.requestFocus(id, nodeIds),
    },
    measure: (nodes) => measureImageNodes(nodes, { measure, toAssetUrl: (path) => platform.toAssetUrl(path) }),
    showCreatePage: () => app.setPage('create'),
    notify,
  });
  if (UPDATE_COMMANDS) void platform.listen('app-update-progress', (payload) => update.onProgress(payload)).catch(() => undefined);
  const skills = new SkillWorkspaceStore({
    load: () => client.loadSkillWorkspace(),
    save: (payload, expectedRevision) => client.saveSkillWorkspace(payload, expectedRevision),
  });
  const revealed = overrides.revealed;
  return { platform, clock, prefs, notifications, editors, controller, workspace, drops, tracker, finalizer, create, client, update, project, projects, history, skills, revealed, runs };
}

/** One opened project: its frame and checkpoint conflict while it shows, and its canvas, kept while hidden. */
const CanvasRoute = memo(function CanvasRoute({ services, runner, shown, view }: { services: AppServices; runner: ProjectRunner; shown: boolean; view: CanvasView }) {
  useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  const conflict = useSyncExternalStore(services.projects.subscribe, () => services.projects.getState().conflicts[runner.document.id]);
  return (
    <section className="project-canvas-page" hidden={!shown}>
      {shown ? <ProjectCanvasFrame projects={services.projects} name={runner.document.name} saveState={runner.saveState} /> : null}
      {shown && conflict !== undefined ? <CheckpointConflict projects={services.projects} projectId={runner.document.id} message={conflict} /> : null}
      <Suspense fallback={shown ? <PageLoading /> : null}>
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

function useProjectRunnersLifetime(services: AppServices): void {
  useEffect(() => services.projects.attach(), [services]);
}

/** The history page keeps its state while other pages show; its props change only when it is shown or hidden. */
const KeptHistoryPage = memo(HistoryPage);

function WorkspaceReadFailure({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <section className="workspace-read-failure" role="alert">
      <h2>本地工作区读取失败</h2>
      <p className="workspace-read-error">{error}</p>
      <p>尚未保存新数据，原工作区保持不变。</p>
      <Button kind="secondary" icon="refresh" onClick={onRetry}>
        重新读取
      </Button>
    </section>
  );
}

export function AppRoot({ services }: { services: AppServices }) {
  const recordInvoke = useCallback((command: string, args?: Record<string, unknown>) => services.platform.invoke(command, args ?? {}), [services]);
  const recordAssetUrl = useCallback((path: string) => services.platform.toAssetUrl(path), [services]);
  const recordPickFolder = useCallback(async () => (await services.platform.dialogs.open({ directory: true, multiple: false }))?.[0] ?? null, [services]);
  const { controller, notifications, platform, prefs } = services;
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const openProjectId = useSyncExternalStore(services.projects.subscribe, () => services.projects.getState().currentId);
  const recordCanvas = useMemo<RecordCanvasPort>(
    () => ({
      current: () => services.project.current(),
      addAndSave: (id, nodes, edges) => services.project.addAndSave(id, nodes, edges),
      measure: (nodes) =>
        measureImageNodes(nodes, {
          measure: typeof Image === 'function' ? (address: string) => readImageSize(address) : async () => undefined,
          toAssetUrl: (path) => services.platform.toAssetUrl(path),
        }),
      invoke: recordInvoke,
      showCanvas: () => services.controller.setPage('canvas'),
      now: () => new Date(services.clock.now()).toISOString(),
    }),
    [services, recordInvoke],
  );
  const toCanvas = useCallback(
    (work: Promise<RecordCanvasNotice>): Promise<void> =>
      work.then(
        (notice) => {
          if (notice) services.controller.notify(notice.kind, notice.text);
        },
        (error: unknown) => services.controller.notify('error', error instanceof Error ? error.message : String(error)),
      ),
    [services],
  );
  const onRecordAdd = useCallback((selection: RecordSelection) => void toCanvas(addRecordToCanvas(selection, recordCanvas)), [toCanvas, recordCanvas]);
  const onRecordSnapshot = useCallback(
    (selection: RecordSelection, image: string, camera: unknown, makeGenerator: boolean, mode: 'white' | 'depth' | 'lineart') =>
      toCanvas(snapshotRecordToCanvas(selection, { image, camera, makeGenerator, mode }, recordCanvas)),
    [toCanvas, recordCanvas],
  );
  const onRecordJob = useCallback(
    (job: Parameters<typeof applyModel3dJobChange>[1]) => services.projects.current()?.setNodes((nodes) => applyModel3dJobChange(nodes, job)),
    [services],
  );
  const policyChanged = useSyncExternalStore(services.workspace.subscribe, () => retentionDirty(services.workspace.getState()));
  const notices = useSyncExternalStore(notifications.subscribe, notifications.list);
  const [helpOpen, setHelpOpen] = useState(false);
  const [historyVisited, setHistoryVisited] = useState(false);
  if (state.page === 'history' && !historyVisited && state.busy !== 'boot' && state.workspace.read) setHistoryVisited(true);

  const closeGuard = useMemo<CloseGuardServices | null>(
    () =>
      closeGuardApplies(platform.kind)
        ? {
            window: platform.window,
            dialogs: platform.dialogs,
            clock: services.clock,
            flushEditors: () => services.editors.flush(),
            flushAll: () => controller.flushAllBeforeExit(),
            onSaveError: (message) => controller.notify('error', message),
          }
        : null,
    [platform, services, controller],
  );
  useCloseGuard(closeGuard);
  const assistant = useAssistantDock(useMemo(() => assistantDockServices(services), [services]), state.busy !== 'boot');
  useSkillWorkspaceLifetime(services.skills, services.editors);
  useEffect(() => startSkillReports(services), [services]);
  const booted = state.busy !== 'boot';
  useEffect(() => {
    if (booted) for (const page of laterPages) void page.preload().catch(() => {});
  }, [booted]);

  const revealed = services.revealed;
  useEffect(() => {
    let mounted = true;
    if (revealed) {
      void revealed.then(() => {
        if (!mounted) return;
        void controller.start();
        void services.skills.load();
      });
    } else {
      void controller.start();
      void services.skills.load();
    }
    // Behind the error screen (or any unmount) the root's timers stop.
    return () => {
      mounted = false;
      controller.detach();
    };
  }, [controller, revealed, services]);

  // Tasks resume once the workspace was read and a gateway is configured, and again when its address changes.
  const workspaceRead = state.workspace.read;
  const gateway = state.gatewayAddress;
  useEffect(() => {
    if (!workspaceRead || !gateway) return;
    void services.tracker.resume();
  }, [services, workspaceRead, gateway]);
  useEffect(() => () => services.tracker.dispose(), [services]);
  useEffect(() => {
    if (!workspaceRead) return;
    void services.projects.loadLists();
  }, [services, workspaceRead]);
  useProjectRunnersLifetime(services);

  useEffect(() => {
    const onFocus = () => {
      controller.onFocus();
      void services.tracker.lookupUnconfirmedKeys();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') onFocus();
      else void services.projects.persistCurrentProject().catch(() => undefined);
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [controller, services]);

  if (state.busy === 'boot') {
    return (
      <>
        <div className="boot" role="status" aria-live="polite">
          <Spinner />
          <strong className="boot-title">绘枢 · Lumidra</strong>
          <span className="boot-text">正在准备本地工作区</span>
        </div>
        <NotificationStack notices={notices} onClose={(id) => notifications.dismiss(id)} />
      </>
    );
  }

  let content;
  if (state.workspace.error) {
    content = <WorkspaceReadFailure error={state.workspace.error} onRetry={() => void controller.readWorkspace()} />;
  } else if (!state.workspace.read) {
    // The frame is up; a long workspace is still being read.
    content = (
      <div className="workspace-loading" role="status" aria-live="polite">
        <Spinner />
        <span>正在准备本地工作区</span>
      </div>
    );
  } else if (state.page === 'canvas') {
    content = null;
  } else if (state.page === 'create') {
    content = (
      <CreatePage
        create={services.create}
        app={controller}
        workspace={services.workspace}
        tracker={services.tracker}
        finalizer={services.finalizer}
        dialogs={platform.dialogs}
        toAssetUrl={(path) => platform.toAssetUrl(path)}
        drops={services.drops}
        notify={(kind, text) => controller.notify(kind, text)}
      />
    );
  } else if (state.page === 'projects') {
    content = <ProjectsPage projects={services.projects} drops={services.drops} />;
  } else if (state.page === 'standards') {
    content = <StandardsRoute services={services} commands={services.client} assistant={Boolean(state.capabilities?.standardsAssistant)} />;
  } else if (state.page === 'skills') {
    content = <SkillsRoute services={services} />;
  } else if (state.page === 'history') {
    content = null;
  } else if (state.page === 'settings') {
    content = <SettingsPage services={services} />;
  } else {
    content = null;
  }

  return (
    <Model3dRecordHost
      invoke={recordInvoke}
      toAssetUrl={recordAssetUrl}
      pickFolder={recordPickFolder}
      canAddToCanvas={openProjectId !== null}
      onAdd={onRecordAdd}
      onSnapshot={onRecordSnapshot}
      onJobChanged={onRecordJob}
    >
      <PageFrame
        page={state.page}
        onPage={(page) => controller.setPage(page)}
        settingsDirty={settingsDirty(state) || policyChanged}
        balance={state.balance}
        balanceError={balanceInError(state)}
        windowOps={platform.window}
        prefs={prefs}
        onHelp={() => setHelpOpen(true)}
        assistant={assistant}
        banner={state.page === 'create' ? null : <TaskBanner tracker={services.tracker} onShow={() => controller.setPage('create')} />}
      >
        <Suspense fallback={<PageLoading />}>{content}</Suspense>
        {state.workspace.read && !state.workspace.error ? <CanvasRoutes services={services} shown={state.page === 'canvas'} onAskAssistant={assistant.ask} /> : null}
        {historyVisited && !state.workspace.error ? (
          <div className="kept-page" hidden={state.page !== 'history'}>
            <Suspense fallback={state.page === 'history' ? <PageLoading /> : null}>
              <KeptHistoryPage services={services} active={state.page === 'history'} />
            </Suspense>
          </div>
        ) : null}
      </PageFrame>
      <ExitPresence>{helpOpen ? <HelpDialog onClose={() => setHelpOpen(false)} /> : null}</ExitPresence>
      <NotificationStack notices={notices} onClose={(id) => notifications.dismiss(id)} />
    </Model3dRecordHost>
  );
}
