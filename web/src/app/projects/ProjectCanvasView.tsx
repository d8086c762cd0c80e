// The open project's canvas: the canvas page over the project runner, with
// the shell's media commands, previews and the cloud catalogue.
import { memo, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { readImageSize } from '../../api/media';
import { probeVideo } from '../../canvas/videoProbe';
import { CanvasPage } from '../../canvas/page/CanvasPage';
import type { CanvasMediaPort, CanvasPageServices } from '../../canvas/page/pageServices';
import type { Preview } from '../../canvas/generation/previewLoader';
import { enabledModels } from '../../components/catalog';
import { ProofingViewer, type ViewerSource } from '../../components/proofing/ProofingViewer';
import type { JsonObject } from '../../lib/values';
import type { CanvasView } from '../../pages/projects/ProjectsPage';
import type { AppServices } from '../services';
import { browserUuid } from '../../lib/services';
import { Model3dCanvasHost } from '../../model3d/Model3dCanvasHost';
import { useModel3dRecords } from '../../model3d/Model3dRecordHost';
import { SkillCanvasHost } from '../../skills/runner/SkillCanvasHost';
import { setSkillAssistantOpener, useProjectSkillRunner } from './skillRunners';
import { useCanvasWorkflow } from '../../canvas/workflow/useCanvasWorkflow';
import { projectWorkflow } from './workflow';

/** A hidden canvas draws again only for its own runner's changes; it catches up on the rest when shown. */
const KeptCanvasPage = memo(CanvasPage, (before, after) => !before.active && !after.active);

/** One value of a store: the component draws again only when that value changes. */
function usePicked<S, T>(store: { subscribe(listener: () => void): () => void; getState(): S }, pick: (state: S) => T): T {
  return useSyncExternalStore(store.subscribe, () => pick(store.getState()));
}

const asList = (value: unknown): JsonObject[] => (Array.isArray(value) ? (value as JsonObject[]) : []);

export function canvasPageServices(services: AppServices): CanvasPageServices {
  const { platform, client } = services;
  const media: CanvasMediaPort = {
    importCanvasMediaPaths: async (paths, source) => asList(await client.importCanvasMediaPaths(paths, source)),
    pasteCanvasMediaFromClipboard: async () => asList(await client.pasteCanvasMediaFromClipboard()),
    importReferencePaths: async (paths, source) => asList(await client.importReferencePaths(paths, source)),
    pasteReferenceFromClipboard: async () => asList(await client.pasteReferenceFromClipboard()),
    openFiles: (options) => platform.dialogs.open({ directory: false, multiple: options.multiple, filters: options.filters }),
    splitImageGrid: async (request) => (await client.splitImageGrid(request)) as { assets?: JsonObject[] },
    probeVideo: (address) => probeVideo(address),
    measure: (address) => readImageSize(address),
    drops: services.drops,
  };
  return {
    preferences: services.prefs,
    getImagePreview: async (args) => (await platform.invoke('get_image_preview', args)) as Preview,
    toAssetUrl: (path) => platform.toAssetUrl(path),
    toMediaUrl: (path) => platform.toMediaUrl(path),
    writeClipboardText: (text) => navigator.clipboard.writeText(text),
    uuid: () => crypto.randomUUID(),
    media,
  };
}

/** The view the projects mount shows for a runner: one per interface. `askAssistant` opens the assistant on nodes. */
export function projectCanvasView(services: AppServices, extra: { askAssistant?: (nodeIds?: string[]) => void } = {}): CanvasView {
  const pageServices = canvasPageServices(services);
  const { platform } = services;
  const invoke = (command: string, args?: Record<string, unknown>) => platform.invoke(command, args ?? {});
  const pickGlb = async () => (await platform.dialogs.open({ multiple: false, filters: [{ name: 'GLB', extensions: ['glb'] }] }))?.[0] ?? null;
  const pickFolder = async () => (await platform.dialogs.open({ directory: true, multiple: false }))?.[0] ?? null;
  const runs = services.runs;
  // A skill node's "问助手要什么材料" opens the same conversation about that node.
  const ask = extra.askAssistant;
  setSkillAssistantOpener(services, ask ? (nodeId) => ask([nodeId]) : null);
  const noRuns = () => () => undefined;
  const runsView = () => runs?.getView() ?? null;
  return function ProjectCanvas({ runner, active = true }) {
    // Only what the page shows: a workspace save (a project's checkpoint) or another runner's change
    // leaves these as they are, so the canvas is not drawn again for it.
    const { controller, workspace } = services;
    const catalog = usePicked(controller, (s) => s.catalog);
    const catalogState = usePicked(controller, (s) => s.catalogState);
    const capabilities = usePicked(controller, (s) => s.capabilities);
    const balance = usePicked(controller, (s) => s.balance);
    const standards = usePicked(workspace, (s) => s.held?.standards);
    const downloadRetries = usePicked(workspace, (s) => s.held?.downloadRetries);
    const unconfirmedKeys = usePicked(workspace, (s) => s.held?.unconfirmedKeys);
    const view = useSyncExternalStore(runs?.subscribe ?? noRuns, runsView);
    // A copy for each change of the tracker's states, not for each change of the canvas: a long run changes
    // the canvas at every step, and the map holds every task of the session.
    const taskStates = useMemo(() => new Map(services.tracker.states), [services.tracker.statesVersion]);
    const batches = runs?.batchesFor(runner.document.id) ?? [];
    const runBatches = useMemo(
      () => batches.map((b) => (b.type === 'generate' ? { ...b, unconfirmedNodeIds: runs!.unconfirmedNodeIds(runner) } : b)),
      [batches, unconfirmedKeys, runner.getSnapshot()],
    );
    useEffect(() => runs?.projectOpened(runner.document.id), [runner]);
    const alert = view && view.helpWriteFailures.length > 0 ? runs!.helpWriteAlert() : null;
    const run = useMemo(
      () =>
        runs
          ? {
              onGenerate: (nodeId: string) => void runs.submit(runner, nodeId),
              onRunHelpWrite: (ids: string[], rerun: boolean) => void runs.runHelpWriteBatch(ids, rerun, false, runner),
              onRunGenerateBatch: (ids: string[]) => void runs.runImageBatch(ids),
              onResetCanvas: () => runs.resetCanvas(),
              onRetryDownload: (taskId: string) => void services.finalizer.retryTaskDownload(taskId),
              onQueryOriginalTask: () => void services.tracker.lookupUnconfirmedKeys(),
              onDismissBatch: (id: string) => runs.dismissBatch(id),
            }
          : {},
      [runner],
    );
    const models = useMemo(() => enabledModels(catalog, 'image'), [catalog]);
    const videoModels = useMemo(() => enabledModels(catalog, 'video'), [catalog]);
    const records = useModel3dRecords();
    const focusRequest = usePicked(services.projects, (s) => s.focusRequest);
    const focus = focusRequest?.projectId === runner.document.id ? focusRequest : null;
    const [viewer, setViewer] = useState<{ sources: ViewerSource[]; compare: boolean } | null>(null);
    useEffect(() => {
      if (!active) setViewer(null);
    }, [active]);
    const skillRunner = useProjectSkillRunner(services, runner);
    const workflow = useCanvasWorkflow({
      workflow: projectWorkflow(runner),
      read: () => ({ nodes: runner.nodes, edges: runner.edges }),
      nodes: runner.nodes,
      notify: (text) => services.notifications.add({ kind: 'error', text }),
      confirm: (text, options) => platform.dialogs.confirm(text, options),
      runId: () => browserUuid.v4(),
      now: () => services.clock.now(),
      imageModels: models,
      videoModels,
      balance,
    });
    return (
      <Model3dCanvasHost
        runner={runner}
        invoke={invoke}
        pickFile={pickGlb}
        pickFolder={pickFolder}
        clock={services.clock}
        uuid={browserUuid}
        now={() => new Date(services.clock.now()).toISOString()}
        openRecords={records.open}
        onJobChanged={records.jobChanged}
      >
        <SkillCanvasHost runner={skillRunner}>
          <KeptCanvasPage
            runner={runner}
            active={active}
            services={pageServices}
            catalogModels={models}
            videoCatalogModels={videoModels}
            catalogState={catalogState}
            cloudCapabilities={capabilities}
            standards={standards}
            taskStates={taskStates}
            downloadRetries={downloadRetries}
            runBatches={runBatches}
            {...run}
            onOpenViewer={(sources, compare = false) => setViewer({ sources: sources.map((source, i) => ({ ...source, id: `${i}:${source.src}` })), compare })}
            onAddFolderMaterials={(nodeId, paths) => skillRunner.addMaterials(nodeId, paths)}
            onImportBundle={(path) => services.projects.importDroppedOnCanvas(path)}
            focusRequest={focus}
            onFocusHandled={(token) => services.projects.focusHandled(Number(token))}
            onAskAssistant={extra.askAssistant}
            {...workflow}
          />
        </SkillCanvasHost>
        {alert && active ? (
          <div className="canvas-helpwrite-alert" role="alert">
            <b>{alert.title}</b> {alert.entries}。{alert.text}
          </div>
        ) : null}
        {viewer && active ? <ProofingViewer sources={viewer.sources} initialCompare={viewer.compare} onClose={() => setViewer(null)} /> : null}
      </Model3dCanvasHost>
    );
  };
}
