// The actions the node components call, and their per-node view: rebuilt from
// the page's inputs on every render, with identities the components can keep.

import { useCallback, useLayoutEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { promptWritingRoute } from '../../pages/create/request';
import type { StandardRecord } from '../../pages/standards/records';
import { removeEdgesKeepingFrames } from '../editor/connections';
import { groupResizeLimits } from '../editor/groups';
import { countStandardInputs, helpWriteFeedback, nodeReadiness } from '../generation/rules';
import { displayOrder, readResults, removeResult, selectResult } from '../ledger';
import { CanvasActionsHolder, type CanvasActionFunctions, type Readiness, type SettingsOverlay } from '../nodeActions/CanvasActions';
import { NodeActionsCache } from '../nodeActions/NodeActionsCache';
import { assignFrameRole, patchNodeData, promptInfo, referencePreviews, writePrompt } from '../nodeActions/nodeEdits';
import { reorderReferences } from '../editHistory';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { CanvasHistory, EditEdges, EditNodes } from './pageEdits';
import { videoPlanFor } from './pageEdits';
import type { CanvasPageProps } from './pageServices';

export interface CanvasNodeActionsInputs {
  props: CanvasPageProps;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  catalogModels: CatalogModel[];
  videoModels: CatalogModel[];
  standards: StandardRecord[];
  catalogState: string;
  taskStates: ReadonlyMap<string, unknown>;
  downloadRetries: ReadonlyMap<string, unknown>;
  history: CanvasHistory;
  editNodes: EditNodes;
  editEdges: EditEdges;
  notify(text: string): void;
  locateNodes(ids: string[]): void;
  importIntoNode(nodeId: string, paste: boolean): Promise<void>;
  addVideoMaterials(nodeId: string): Promise<void>;
  importingNodeId: string | null;
  dropVideoNodeId: string | null;
  composerId: string | null;
  setComposerId(id: string | null): void;
  settings: SettingsOverlay | null;
  setSettings: Dispatch<SetStateAction<SettingsOverlay | null>>;
  closeCreateMenu(): void;
  setSplitNodeId(id: string | null): void;
  setInspectedId(id: string | null): void;
  singleSelectedNodeId: string | null;
  lowDetail: boolean;
}

export function useCanvasNodeActions(p: CanvasNodeActionsInputs): { cache: NodeActionsCache; impl: CanvasActionFunctions } {
  const { props, nodes, edges, catalogModels, videoModels, standards, catalogState, taskStates, downloadRetries, history, editNodes, editEdges, notify, locateNodes } = p;
  const { runner, services } = props;
  const catalogReady = catalogState === 'ready';
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const holder = useRef<CanvasActionsHolder | null>(null);
  const cache = useRef(new NodeActionsCache()).current;
  const standardInputs = useMemo(() => countStandardInputs(nodes, edges), [nodes, edges]);
  const readinessOf = useCallback((nodeId: string): Readiness => {
    const node = runner.nodes.find((n) => n.id === nodeId);
    if (!node || (node.type !== 'generate' && node.type !== 'helpwrite')) return { ready: false, reason: '节点不可用', targetIds: [nodeId], images: 0, credits: 0 };
    return nodeReadiness(runner.nodes, runner.edges, nodeId, catalogModels, standards, catalogReady, node.data.status === 'unknown');
  }, [runner, catalogModels, standards, catalogReady]);
  const videoPlanOf = (nodeId: string, model?: string) => videoPlanFor(runner, videoModels, nodeId, model);

  const impl: CanvasActionFunctions = {
    splitImage: (nodeId) => p.setSplitNodeId(nodeId),
    askAssistant: (nodeIds) => props.onAskAssistant?.(nodeIds),
    retryDownload: (taskId) => props.onRetryDownload?.(taskId),
    queryOriginalTask: () => props.onQueryOriginalTask?.(),
    updateNodeData: (nodeId, patch) => editNodes((ns) => patchNodeData(ns, nodeId, patch)),
    importReference: (nodeId) => void p.importIntoNode(nodeId, false),
    pasteReference: (nodeId) => void p.importIntoNode(nodeId, true),
    addVideoMaterials: (nodeId) => void p.addVideoMaterials(nodeId),
    generate: (nodeId) => {
      // a video node has no readiness record: its button is held by the plan's block reason
      const isVideo = runner.nodes.find((n) => n.id === nodeId)?.type === 'video';
      const r = isVideo ? null : readinessOf(nodeId);
      if (r && !r.ready) notify(r.reason);
      else props.onGenerate?.(nodeId);
    },
    runHelpWrite: (nodeId, rerun) => {
      const node = runner.nodes.find((n) => n.id === nodeId);
      const r = nodeReadiness(runner.nodes, runner.edges, nodeId, catalogModels, standards, catalogReady, rerun || node?.data.status === 'unknown');
      if (!r.ready) notify(r.reason);
      else props.onRunHelpWrite?.([nodeId], rerun);
    },
    getReadiness: readinessOf,
    openViewer: (src, label, mediaType = 'image', sources) => props.onOpenViewer?.(sources ?? [{ src, label, mediaType }]),
    getReferencePreviews: (nodeId) => referencePreviews(runner.nodes, runner.edges, nodeId, services),
    getValidImageCount: (nodeId) => videoPlanOf(nodeId).imageRefs.length,
    getVideoInputPlan: (nodeId, model) => videoPlanOf(nodeId, model),
    setVideoFrameRole: (videoNodeId, edgeId, role) => {
      const out = assignFrameRole(runner.edges, videoNodeId, edgeId, role);
      editEdges(() => out.edges);
      if (out.notice) notify(out.notice);
    },
    removeReference: (_nodeId, edgeId) => editEdges((es) => removeEdgesKeepingFrames(runner.nodes, es, [edgeId], videoModels)),
    getPromptInfo: (nodeId) => promptInfo(runner.nodes, runner.edges, nodeId),
    updatePrompt: (nodeId, text) => editNodes((ns) => writePrompt(ns, runner.edges, nodeId, text)),
    linkedPromptCollapsed: (nodeId) => !expanded.has(nodeId),
    toggleLinkedPrompt: (nodeId) =>
      setExpanded((s) => {
        const next = new Set(s);
        if (!next.delete(nodeId)) next.add(nodeId);
        return next;
      }),
    reorderReferences: (nodeId, order) => editEdges((es) => reorderReferences(es, nodeId, order)),
    getHelpWriteFeedback: (nodeId) => helpWriteFeedback(runner.nodes, runner.edges, nodeId, standards),
    getGroupResizeLimits: (groupId, corner) => groupResizeLimits(runner.nodes, groupId, corner),
    selectGenerateResult: (nodeId, index) => {
      editNodes((ns) =>
        ns.map((n) => {
          const result = n.id === nodeId ? displayOrder(readResults(n.data))[index] : undefined;
          const data = result ? selectResult(n.data, result.id) : n.data;
          return { ...n, data, selected: n.id === nodeId };
        }),
      );
    },
    removeGenerateResult: (nodeId, index) =>
      editNodes((ns) =>
        ns.map((n) => {
          const result = n.id === nodeId ? displayOrder(readResults(n.data))[index] : undefined;
          return result ? { ...n, data: removeResult(n.data, result.id) } : n;
        }),
      ),
    toggleGenerateResults: (nodeId) => editNodes((ns) => patchNodeData(ns, nodeId, { resultsExpanded: !runner.nodes.find((n) => n.id === nodeId)?.data.resultsExpanded })),
    openGenerateSettings: (nodeId, kind) => {
      p.closeCreateMenu();
      p.setSettings((s) => (s?.nodeId === nodeId && s.kind === kind ? null : { nodeId, kind }));
    },
    closeComposer: () => {
      p.setComposerId(null);
      p.setSettings(null);
    },
    getPromptRouteDefault: (n) => (promptWritingRoute(n, props.cloudCapabilities) === 'multimodal' ? 0.7 : 0.8),
    inspectNode: (nodeId) => p.setInspectedId(nodeId),
    copyPrompt: (nodeId) => {
      const text = String(runner.nodes.find((n) => n.id === nodeId)?.data.prompt ?? '');
      services.writeClipboardText(text).then(
        () => notify('提示词已复制'),
        () => notify('复制失败，请展开编辑后选择文本复制。'),
      );
    },
    startEditing: () => history.startDrag(),
    stopEditing: () => history.stopDrag(),
    locateNodes,
    notify,
    toAssetUrl: (path) => services.toAssetUrl(path),
    toMediaUrl: (path) => services.toMediaUrl(path),
  };
  if (!holder.current) holder.current = new CanvasActionsHolder(impl);
  const actions = holder.current.update(
    {
      catalogModels, videoCatalogModels: videoModels, catalogState, taskStates, taskPollError: props.taskPollError ?? '', downloadRetries, standards, standardInputs,
      importingNodeId: p.importingNodeId, dropVideoNodeId: p.dropVideoNodeId, activeComposerNodeId: p.lowDetail ? null : p.composerId,
      singleSelectedNodeId: p.singleSelectedNodeId, settings: p.settings, lowDetail: p.lowDetail,
    },
    impl,
  );
  cache.sync(actions, nodes, edges, expanded);
  useLayoutEffect(() => cache.flush());
  return { cache, impl };
}
