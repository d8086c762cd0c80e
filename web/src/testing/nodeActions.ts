// Node actions over an in-memory runner for component tests: the real edit
// rules (prompts, references, frame roles, readiness, plans), and a record
// of the calls that would leave the canvas (runs, viewer, imports).

import type { CanvasActions, CanvasActionsData } from '../canvas/nodeActions/CanvasActions';
import { assignFrameRole, patchNodeData, promptInfo, referencePreviews, writePrompt } from '../canvas/nodeActions/nodeEdits';
import { reorderReferences } from '../canvas/editHistory';
import { helpWriteFeedback, nodeReadiness } from '../canvas/generation/rules';
import type { CanvasRunnerPort } from '../canvas/page/runnerPort';
import { videoInputPlan } from '../canvas/videoPlan';

const addresses = { toAssetUrl: (p: string) => `/asset/${encodeURIComponent(p)}`, toMediaUrl: (p: string) => `/media/${encodeURIComponent(p)}` };

export function runnerActions(runner: CanvasRunnerPort, data: Partial<CanvasActionsData> = {}) {
  const calls: Record<string, unknown[]> = {};
  const record = (name: string) => (...args: unknown[]) => {
    (calls[name] ??= []).push(args.length === 1 ? args[0] : args);
  };
  const full: CanvasActionsData = {
    catalogModels: [], videoCatalogModels: [], catalogState: 'ready', taskStates: new Map(), taskPollError: '', downloadRetries: new Map(), standards: [],
    standardInputs: new Map(), importingNodeId: null, dropVideoNodeId: null, activeComposerNodeId: null, singleSelectedNodeId: null, settings: null, lowDetail: false,
    ...data,
  };
  const planOf = (nodeId: string, model?: string) => {
    const node = runner.nodes.find((x) => x.id === nodeId);
    const m = full.videoCatalogModels.find((x) => x.id === (model ?? node?.data.model));
    return videoInputPlan(m, runner.nodes, runner.edges.filter((e) => e.target === nodeId));
  };
  const actions: CanvasActions = {
    ...full,
    splitImage: record('splitImage'),
    askAssistant: record('askAssistant'),
    retryDownload: record('retryDownload'),
    queryOriginalTask: record('queryOriginalTask'),
    updateNodeData: (id, patch) => runner.setNodes((ns) => patchNodeData(ns, id, patch)),
    importReference: record('importReference'),
    pasteReference: record('pasteReference'),
    addVideoMaterials: record('addVideoMaterials'),
    generate: record('generate'),
    runHelpWrite: record('runHelpWrite'),
    getReadiness: (id) => nodeReadiness(runner.nodes, runner.edges, id, full.catalogModels, full.standards, full.catalogState === 'ready'),
    openViewer: record('openViewer'),
    getReferencePreviews: (id) => referencePreviews(runner.nodes, runner.edges, id, addresses),
    getValidImageCount: (id) => planOf(id).imageRefs.length,
    getVideoInputPlan: planOf,
    setVideoFrameRole: (videoId, edgeId, role) => runner.setEdges(assignFrameRole(runner.edges, videoId, edgeId, role).edges),
    removeReference: (_id, edgeId) => runner.setEdges((es) => es.filter((e) => e.id !== edgeId)),
    getPromptInfo: (id) => promptInfo(runner.nodes, runner.edges, id),
    updatePrompt: (id, text) => runner.setNodes((ns) => writePrompt(ns, runner.edges, id, text)),
    linkedPromptCollapsed: () => true,
    toggleLinkedPrompt: record('toggleLinkedPrompt'),
    reorderReferences: (id, order) => runner.setEdges((es) => reorderReferences(es, id, order)),
    getHelpWriteFeedback: (id) => helpWriteFeedback(runner.nodes, runner.edges, id, full.standards),
    getGroupResizeLimits: () => ({ minWidth: 0, minHeight: 0 }),
    selectGenerateResult: record('selectGenerateResult'),
    removeGenerateResult: record('removeGenerateResult'),
    toggleGenerateResults: record('toggleGenerateResults'),
    openGenerateSettings: record('openGenerateSettings'),
    closeComposer: record('closeComposer'),
    getPromptRouteDefault: () => 0.7,
    inspectNode: record('inspectNode'),
    copyPrompt: record('copyPrompt'),
    startEditing: () => undefined,
    stopEditing: () => undefined,
    locateNodes: record('locateNodes'),
    notify: record('notify'),
    ...addresses,
  };
  return { actions, calls };
}
