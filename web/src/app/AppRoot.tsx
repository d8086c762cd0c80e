import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useState, useSyncExternalStore, type ComponentType, type ReactNode } from 'react';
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
import type { RecordSelection } from '../model3d-library-dialog/libraryLogic';
import { measureImageNodes } from '../canvas/nodes';
import type { AssistantDockHandle } from '../assistant/useAssistantDock';
import { canvasRunsQueue, restServices } from './restHolder';
import type { CoreServices } from './services';

export type { AppServices } from './services';
import { SkillWorkspaceStore } from '../skills/store';
import { useSkillWorkspaceLifetime } from '../skills/useSkillWorkspace';

// Each page (and the canvas with React Flow) is its own chunk. The create page, shown first, is asked
// for as soon as this module runs; the others once the first frame is out and the rest of the
// services have arrived, so that a first visit to a page draws it at once instead of a loading frame.
const createPage = pageChunk(() => import('../pages/create/CreatePage').then((m) => m.CreatePage));
void createPage.preload();
const standardsPage = pageChunk(() => import('../pages/standards/StandardsRoute').then((m) => m.StandardsRoute));
const skillsPage = pageChunk(() => import('../pages/skills/SkillsRoute').then((m) => m.SkillsRoute));
const settingsPage = pageChunk(() => import('../pages/settings/SettingsPage').then((m) => m.SettingsPage));
const historyPage = pageChunk(() => import('../pages/history/HistoryPage').then((m) => m.HistoryPage));
const projectsPage = pageChunk(() => import('../pages/projects/ProjectsPage').then((m) => m.ProjectsPage));
const laterPages = [projectsPage, historyPage, standardsPage, skillsPage, settingsPage];
// The projects' canvas pages, the assistant dock and the skill reports, with the rest of the services.
const restRoot = pageChunk(() => import('./RestRoot').then((m) => m.RestRoot));
const RestRoot = restRoot.Page;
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

/**
 * Calls `work` once the frame after this one has been painted, or after a short wait where a hidden
 * window paints none; the returned function cancels it.
 */
function afterPaint(work: () => void): () => void {
  let pending = true;
  const run = () => {
    if (!pending) return;
    pending = false;
    work();
  };
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => setTimeout(run, 0)) : null;
  const fallback = setTimeout(run, AFTER_PAINT_FALLBACK_MS);
  return () => {
    pending = false;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(fallback);
  };
}

const AFTER_PAINT_FALLBACK_MS = 250;

function PageLoading(): ReactNode {
  return (
    <div className="workspace-loading" role="status" aria-live="polite">
      <Spinner />
    </div>
  );
}


export function createAppServices(
  platform: HostPlatform,
  overrides: Partial<Pick<CoreServices, 'clock' | 'prefs' | 'revealed'>> = {},
): CoreServices {
  const clock = overrides.clock ?? systemClock;
  const prefs = overrides.prefs ?? storagePreferences(() => window.localStorage);
  const notifications = createNotificationStore(clock);
  const api = createCommandClient({
    invoke: (command, args) => platform.invoke(command, args),
    prepare: platform.prepare ? (command, args) => platform.prepare!(command, args) : undefined,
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
  const rest = restServices(() => Promise.all([import('./restServices'), restRoot.preload()]).then(([m]) => m.completeAppServices(core)));
  // A found task or an outcome for a project that comes before the canvas runs have arrived waits for
  // them, in its order. Polled states and settled keys only touch loaded runners: before the runs there
  // are none, and a runner loaded later takes both from the tracker.
  const toRuns = canvasRunsQueue(rest);
  const tracker = new TaskTracker({
    onStates: (states) => rest.get()?.runs?.applyTaskStates(states),
    onAdopted: (entry, detail) => toRuns((runs) => runs.adoptFound(entry, detail.id)),
    onKeysSettled: (missed, dropped) => rest.get()?.runs?.settleUnconfirmed(missed, dropped),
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
      void toRuns((runs) =>
        runs.applyTaskOutcomeToCanvas(taskId, { status, errorText, ...(first ? { result: { url: String(first.url ?? ''), localPath: String(first.localPath ?? '') } } : {}) }),
      ),
    saveProject: async (taskId) => void (await toRuns((runs) => runs.saveTaskProject(taskId))),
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
  if (UPDATE_COMMANDS) void platform.listen('app-update-progress', (payload) => update.onProgress(payload)).catch(() => undefined);
  const skills = new SkillWorkspaceStore({
    load: () => client.loadSkillWorkspace(),
    save: (payload, expectedRevision) => client.saveSkillWorkspace(payload, expectedRevision),
  });
  const revealed = overrides.revealed;
  const core: CoreServices = { platform, clock, prefs, notifications, editors, controller, workspace, drops, tracker, finalizer, create, client, update, skills, revealed, rest };
  return core;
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

export function AppRoot({ services }: { services: CoreServices }) {
  const recordInvoke = useCallback((command: string, args?: Record<string, unknown>) => services.platform.invoke(command, args ?? {}), [services]);
  const recordAssetUrl = useCallback((path: string) => services.platform.toAssetUrl(path), [services]);
  const recordPickFolder = useCallback(async () => (await services.platform.dialogs.open({ directory: true, multiple: false }))?.[0] ?? null, [services]);
  const { controller, notifications, platform, prefs } = services;
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const rest = useSyncExternalStore(services.rest.subscribe, services.rest.get);
  const projects = rest?.projects ?? null;
  const subscribeProjects = useCallback((listener: () => void) => projects?.subscribe(listener) ?? (() => undefined), [projects]);
  const openProjectId = useSyncExternalStore(subscribeProjects, () => projects?.getState().currentId ?? null);
  const recordCanvas = useMemo<RecordCanvasPort>(
    () => ({
      current: () => services.rest.get()?.project.current() ?? null,
      addAndSave: async (id, nodes, edges) => (await services.rest.load()).project.addAndSave(id, nodes, edges),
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
    (job: Parameters<typeof applyModel3dJobChange>[1]) => services.rest.get()?.projects.current()?.setNodes((nodes) => applyModel3dJobChange(nodes, job)),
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
  const [assistant, setAssistant] = useState<AssistantDockHandle | undefined>(undefined);
  useSkillWorkspaceLifetime(services.skills, services.editors);
  const booted = state.busy !== 'boot';
  // The rest of the services, and then the other pages, once the frame with its page has been painted;
  // at once when a page that needs them is asked for first.
  const framed = booted && (state.workspace.read || state.workspace.error !== null);
  const needsRest = framed && state.page !== 'create';
  useEffect(() => {
    if (!framed) return;
    const loadRest = () =>
      void services.rest.load().then(
        () => {
          for (const page of laterPages) void page.preload().catch(() => {});
        },
        () => undefined,
      );
    if (needsRest) {
      loadRest();
      return;
    }
    return afterPaint(loadRest);
  }, [services, framed, needsRest]);

  const revealed = services.revealed;
  // At mount, not after the first paint: the window is asked to show in the second frame, which may
  // come before this render's passive effects; the loads follow the show request at once.
  useLayoutEffect(() => {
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
    const onFocus = () => {
      controller.onFocus();
      void services.tracker.lookupUnconfirmedKeys();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') onFocus();
      else void services.rest.get()?.projects.persistCurrentProject().catch(() => undefined);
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
  } else if (!rest && state.page !== 'create') {
    content = <PageLoading />;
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
    content = <ProjectsPage projects={rest!.projects} drops={services.drops} />;
  } else if (state.page === 'standards') {
    content = <StandardsRoute services={rest!} commands={services.client} assistant={Boolean(state.capabilities?.standardsAssistant)} />;
  } else if (state.page === 'skills') {
    content = <SkillsRoute services={rest!} />;
  } else if (state.page === 'history') {
    content = null;
  } else if (state.page === 'settings') {
    content = <SettingsPage services={rest!} />;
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
        {rest ? (
          <Suspense fallback={state.page === 'canvas' ? <PageLoading /> : null}>
            <RestRoot
              services={rest}
              ready={booted}
              workspaceRead={workspaceRead}
              canvas={state.workspace.read && !state.workspace.error}
              canvasShown={state.page === 'canvas'}
              onAssistant={setAssistant}
            />
          </Suspense>
        ) : state.page === 'canvas' ? (
          <PageLoading />
        ) : null}
        {historyVisited && rest && !state.workspace.error ? (
          <div className="kept-page" hidden={state.page !== 'history'}>
            <Suspense fallback={state.page === 'history' ? <PageLoading /> : null}>
              <KeptHistoryPage services={rest} active={state.page === 'history'} />
            </Suspense>
          </div>
        ) : null}
      </PageFrame>
      <ExitPresence>{helpOpen ? <HelpDialog onClose={() => setHelpOpen(false)} /> : null}</ExitPresence>
      <NotificationStack notices={notices} onClose={(id) => notifications.dismiss(id)} />
    </Model3dRecordHost>
  );
}
