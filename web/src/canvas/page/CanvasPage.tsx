// The canvas of the open project on React Flow. The project runner owns the
// document: every edit goes through the edit history into the runner's
// setters, and the page never loads or saves by itself. The page holds the
// state its parts share and wires React Flow; each part lives beside it.

import {
  Background,
  BackgroundVariant,
  MarkerType,
  ReactFlow,
  ReactFlowProvider,
  SelectionMode,
  useReactFlow,
  useStore,
  useStoreApi,
  useUpdateNodeInternals,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { removeEdgesKeepingFrames } from '../editor/connections';
import { snapToGrid } from '../editor/find';
import { addNodeToGroup, lockedNodeIds } from '../editor/groups';
import type { SettingsOverlay } from '../nodeActions/CanvasActions';
import { patchNodeData } from '../nodeActions/nodeEdits';
import { browserIds, type CanvasEdge, type CanvasNode, type XY } from '../nodes';
import { useCanvasHistory } from '../useCanvasHistory';
import { isWorkflowStepNode } from '../workflow/planning';
import {
  decorateEdges, isLowDetail, MIN_ZOOM, NodeDecorationCache, readSnap, syncRunnerVideoMethods, VISIBLE_ONLY_ABOVE, writeSnap, zoomTier,
} from './canvasPageLogic';
import { canvasPointerHandlers } from './canvasPointer';
import { compareResults, contextMenuSections, createMenuSections, type ContextMenuState, type CreateMenuState } from './canvasMenus';
import { CanvasConnectionLine } from './CanvasConnectionLine';
import { CanvasDots } from './CanvasDots';
import { CanvasEdgeView, EdgeLabelLayerProvider } from './CanvasEdgeView';
import { CanvasFindPanel } from './CanvasFindPanel';
import { CanvasMenu } from './CanvasMenu';
import { CanvasNameDialog, type RenameState } from './CanvasNameDialog';
import { LiveCanvasNavigation } from './CanvasNavigation';
import { CanvasNodeView, NodeActionsContext } from './CanvasNodeView';
import { CanvasNoticeLine, useCanvasNotice } from './CanvasNotices';
import { CanvasPerfRecorder } from './CanvasPerfRecorder';
import { CanvasSelectionToolbar } from './CanvasSelectionToolbar';
import { CanvasEmptyPrompt, CanvasTopTools } from './CanvasTopTools';
import { ImageGridSplitDialog } from './ImageGridSplitDialog';
import { useEditorSeam, useLocateNodes } from './locateNodes';
import { ModifierClick } from './modifierClick';
import { CanvasDeletionNotice, useNodeDeletion } from './nodeDeletion';
import { useNodeClipboard } from './nodeClipboard';
import { NodeSettingsOverlay } from './NodeSettingsOverlay';
import { videoPlanFor } from './pageEdits';
import type { CanvasPageProps } from './pageServices';
import { PreviewContext } from './PreviewImage';
import { usePublishedRunLane } from './runLane';
import { useCanvasKeyboard } from './useCanvasKeyboard';
import { useCanvasMedia } from './useCanvasMedia';
import { useCanvasNodeActions } from './useCanvasNodeActions';
import { useFlowEditing } from './useFlowEditing';
import { useNodeCommands } from './useNodeCommands';
import { NodeDetailDialog } from '../nodes/NodeDetailDialog';
import { PreviewLoader } from '../generation/previewLoader';
import { BatchStatusPanel } from '../runPanels/BatchStatusPanel';
import './canvas.css';


const EMPTY_MAP = new Map<string, never>();
const EMPTY: never[] = [];
const nodeTypes = Object.fromEntries(
  ['image', 'generate', 'video', 'text', 'standard', 'helpwrite', 'group', 'model3d', 'skill', 'folder', 'materials', 'delivery'].map((k) => [k, CanvasNodeView]),
);
const edgeTypes = { reference: CanvasEdgeView };
const defaultEdgeOptions = { markerEnd: { type: MarkerType.ArrowClosed, width: 16, height: 16, color: 'var(--accent)' } };
// React Flow compares these by identity: a new array or object on each render
// would update its store (and re-register its key listener) every time the page draws.
const SNAP_GRID: [number, number] = [22, 22];
const MULTI_SELECT_KEYS = ['Control', 'Meta'];
const PRO_OPTIONS = { hideAttribution: true };

export function CanvasPage(props: CanvasPageProps) {
  return (
    <ReactFlowProvider>
      <CanvasPageInner {...props} />
    </ReactFlowProvider>
  );
}

function CanvasPageInner(props: CanvasPageProps) {
  const { runner, services, active = true } = props;
  const catalogModels = props.catalogModels ?? EMPTY;
  const videoModels = props.videoCatalogModels ?? EMPTY;
  const standards = props.standards ?? EMPTY;
  const taskStates = props.taskStates ?? EMPTY_MAP;
  const downloadRetries = props.downloadRetries ?? EMPTY_MAP;
  const catalogState = props.catalogState ?? 'ready';
  const ids = services.ids ?? browserIds;
  useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  const nodes = runner.nodes;
  const edges = runner.edges;
  const flow = useReactFlow();
  // What the zoom decides, not the zoom itself: neither a pan nor a wheel step
  // within one detail level and tier draws the whole page again.
  const lowDetail = useStore((s) => isLowDetail(s.transform[2]));
  const tier = useStore((s) => zoomTier(s.transform[2]));
  const updateNodeInternals = useUpdateNodeInternals();
  const store = useStoreApi();
  const connectionCancelled = useRef(false);
  const liveRefs = useMemo(
    () => ({
      nodesRef: { get current() { return runner.nodes; }, set current(_v: CanvasNode[]) { /* the runner holds them */ } },
      edgesRef: { get current() { return runner.edges; }, set current(_v: CanvasEdge[]) { /* the runner holds them */ } },
    }),
    [runner],
  );
  const history = useCanvasHistory(nodes, edges, runner.setNodes, runner.setEdges, { archive: runner.archive, ...liveRefs });

  const wrapper = useRef<HTMLDivElement>(null);
  const { notice, notify } = useCanvasNotice();

  const [focused, setFocused] = useState(false);
  const [boxSelect, setBoxSelect] = useState(false);
  const [handMode, setHandMode] = useState(false);
  const [connectingFrom, setConnectingFrom] = useState<string | null>(null);
  const [createMenu, setCreateMenu] = useState<CreateMenuState | null>(null);
  const [contextMenu, setContextMenu] = useState<ContextMenuState | null>(null);
  const [composerId, setComposerId] = useState<string | null>(null);
  const [settings, setSettings] = useState<SettingsOverlay | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findQuery, setFindQuery] = useState('');
  const [rename, setRename] = useState<RenameState | null>(null);
  const [returnPoint, setReturnPoint] = useState<{ x: number; y: number; zoom: number } | null>(null);
  const [snap, setSnap] = useState(() => readSnap(services.preferences));
  const [presetsOpen, setPresetsOpen] = useState(false);
  const [inspectedId, setInspectedId] = useState<string | null>(null);
  const [splitNodeId, setSplitNodeId] = useState<string | null>(null);
  const pointer = useRef<XY>({ x: 0, y: 0 });
  const dragCancelled = useRef(false);
  const dragging = useRef(false);
  const modifierClick = useRef(new ModifierClick()).current;

  // ---- edits through the history ------------------------------------------------
  const editNodes = useCallback((fn: (ns: CanvasNode[]) => CanvasNode[]) => history.onNodesChange(fn), [history]);
  const editEdges = useCallback((fn: (es: CanvasEdge[]) => CanvasEdge[]) => history.onEdgesChange(fn), [history]);

  const selected = useMemo(() => nodes.filter((n) => n.selected), [nodes]);
  const selectOnly = useCallback((want: ReadonlySet<string>) => {
    editNodes((ns) => ns.map((n) => (Boolean(n.selected) === want.has(n.id) ? n : { ...n, selected: want.has(n.id) })));
  }, [editNodes]);

  const closeTransients = useCallback(() => {
    setCreateMenu(null);
    setContextMenu(null);
    setSettings(null);
    setComposerId(null);
    setFindOpen(false);
    setRename(null);
    setPresetsOpen(false);
    setInspectedId(null);
  }, []);
  const closePanels = useCallback(() => {
    setFindOpen(false);
    setComposerId(null);
    setSettings(null);
  }, []);
  const closeOverlays = useCallback(() => {
    setCreateMenu(null);
    setSettings(null);
    setComposerId(null);
  }, []);
  const openFind = useCallback(() => {
    setComposerId(null);
    setFindOpen(true);
  }, []);
  const closeCreateMenu = useCallback(() => setCreateMenu(null), []);

  useEffect(() => {
    if (active) return;
    closeTransients();
    setFocused(false);
    setBoxSelect(false);
    setHandMode(false);
    wrapper.current?.querySelectorAll('details[open]').forEach((d) => d.removeAttribute('open'));
  }, [active, closeTransients]);

  useEffect(() => {
    if (lowDetail) {
      setComposerId(null);
      setSettings(null);
    }
  }, [lowDetail]);

  // Nodes are measured again when the zoom tier changes (their connection points keep their size on screen);
  // React Flow measures them itself when they mount.
  const measuredTier = useRef(tier);
  useEffect(() => {
    if (measuredTier.current === tier) return;
    const id = requestAnimationFrame(() => {
      measuredTier.current = tier;
      updateNodeInternals(runner.nodes.map((n) => n.id));
    });
    return () => cancelAnimationFrame(id);
  }, [tier, updateNodeInternals, runner]);

  // The video method follows the input plan after every change of the graph.
  useEffect(() => syncRunnerVideoMethods(runner, videoModels), [nodes, edges, videoModels, runner]);

  const { focusCanvas, locateNodes } = useLocateNodes({
    active, runner, flow, wrapper, selectOnly, setFocused, setReturnPoint, closePanels, focusRequest: props.focusRequest, onFocusHandled: props.onFocusHandled,
  });
  useEditorSeam(active, runner, history, locateNodes);

  const toFlow = useCallback((x: number, y: number) => flow.screenToFlowPosition({ x, y }), [flow]);
  const placeAt = useCallback((p: XY) => snapToGrid(p, snap), [snap]);
  const anchorAt = useCallback((x: number, y: number) => placeAt(toFlow(x, y)), [placeAt, toFlow]);

  const addNodes = useCallback((made: CanvasNode[], madeEdges: CanvasEdge[] = []) => {
    editNodes((ns) => {
      let out = ns.map((n) => (n.selected ? { ...n, selected: false } : n));
      for (const m of made) out = addNodeToGroup(out, { ...m, selected: true });
      return out;
    });
    if (madeEdges.length > 0) editEdges((es) => [...es, ...madeEdges]);
  }, [editNodes, editEdges]);

  const { deletion, setDeletion, deleteNodes } = useNodeDeletion({ runner, history, editNodes, editEdges, videoModels, composerId, settings, setComposerId, setSettings });

  const catalogReady = catalogState === 'ready';
  const { createGroup, lockNodes, runBatch, createFromMenu, applyPreset } = useNodeCommands({
    runner, ids, flow, wrapper, catalogModels, videoModels, standards, catalogReady, onRunHelpWrite: props.onRunHelpWrite, onRunGenerateBatch: props.onRunGenerateBatch,
    editNodes, editEdges, addNodes, notify, placeAt, toFlow, setComposerId, setReturnPoint, closeTransients, focusCanvas,
  });

  const clipboard = useNodeClipboard({ runner, ids, services, pointer, anchorAt, editNodes, editEdges, notify });
  const media = useCanvasMedia({
    active, runner, services, ids, catalogModels, videoModels, snap, wrapper, pointer, toFlow, editNodes, addNodes, notify, closeOverlays,
    onImportBundle: props.onImportBundle, onAddFolderMaterials: props.onAddFolderMaterials,
  });

  // ---- actions for the node components ---------------------------------------------------------------
  const singleSelectedNodeId = selected.length === 1 ? selected[0]!.id : null;
  const { cache, impl } = useCanvasNodeActions({
    props, nodes, edges, catalogModels, videoModels, standards, catalogState, taskStates, downloadRetries, history, editNodes, editEdges, notify, locateNodes,
    importIntoNode: media.importIntoNode, addVideoMaterials: media.addVideoMaterials, importingNodeId: media.importingNodeId, dropVideoNodeId: media.dropVideoNodeId,
    composerId, setComposerId, settings, setSettings, closeCreateMenu, setSplitNodeId, setInspectedId, singleSelectedNodeId, lowDetail,
  });
  const videoPlanOf = (nodeId: string, model?: string) => videoPlanFor(runner, videoModels, nodeId, model);

  // ---- what React Flow draws ---------------------------------------------------------------------------
  const decoration = useRef(new NodeDecorationCache()).current;
  const drawnNodes = decoration.decorate(nodes, { taskStates, steps: props.workflowSteps, runningGroupId: props.runningGroupId }, handMode);
  const getImagePreview = services.getImagePreview;
  const previews = useMemo(
    () => (getImagePreview ? { loader: new PreviewLoader({ getImagePreview, now: () => Date.now() }), toAssetUrl: services.toAssetUrl } : null),
    // one queue for the life of the page
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const focusIds = useMemo(() => (composerId ? [composerId] : selected.map((n) => n.id)), [composerId, selected]);
  const onDisconnect = useCallback((edgeId: string) => editEdges((es) => removeEdgesKeepingFrames(runner.nodes, es, [edgeId], videoModels)), [editEdges, runner, videoModels]);
  const drawnEdges = useMemo(
    () => decorateEdges(edges, focusIds).map((e) => ({ ...e, data: { ...e.data, onDisconnect } })),
    [edges, focusIds, onDisconnect],
  );
  const lockedIds = lockedNodeIds(nodes);
  const flowEditing = useFlowEditing({
    active, runner, history, ids, catalogModels, videoModels, lockedIds, modifierClick, editNodes, editEdges, notify, toFlow, setConnectingFrom, openCreateMenu: setCreateMenu,
    connectionCancelled, dragging, dragCancelled,
  });

  // ---- keyboard ------------------------------------------------------------------------------------------
  const undoRedo = useCallback((direction: 'undo' | 'redo') => {
    history.replay(direction);
    setContextMenu(null);
  }, [history]);

  useCanvasKeyboard({
    active, focused, wrapper, store, runner, history, videoModels, editEdges, deleteNodes, undoRedo,
    copySelection: clipboard.copySelection, holdsCopiedNodes: clipboard.holdsCopiedNodes, pasteCopied: clipboard.pasteCopied, pasteMedia: media.pasteMedia,
    connectionCancelled, dragging, dragCancelled, setBoxSelect, setHandMode, setConnectingFrom, openFind,
  });

  // ---- context menu ---------------------------------------------------------------------------------------
  const openContextMenu = useCallback((x: number, y: number, nodeIds: string[], groupId?: string) => {
    if (nodeIds.length === 0) return;
    setCreateMenu(null);
    setContextMenu({ x, y, nodeIds, groupId });
  }, []);

  const compare = (list: CanvasNode[]) => compareResults(list, props.onOpenViewer, services.toAssetUrl);
  const contextItems = (menu: ContextMenuState) =>
    contextMenuSections(menu, {
      props, catalogModels, standards, catalogReady, hasCopiedNodes: clipboard.hasCopiedNodes(), splitImage: impl.splitImage, runBatch, createGroup, compare,
      pasteCopied: clipboard.pasteCopied, notify, selectOnly, rename: setRename, editNodes, fitImages: media.fitImages, lockNodes,
    });

  const pointerHandlers = canvasPointerHandlers({
    active, runner, wrapper, pointer, modifierClick, lowDetail, createMenu, editNodes, selectOnly, toFlow, setFocused, setCreateMenu, setContextMenu, setSettings, setComposerId,
    openContextMenu,
  });

  const [runLane, setRunLane] = useState<HTMLDivElement | null>(null);
  usePublishedRunLane(runLane, active);
  const hasWorkflowStep = useMemo(() => nodes.some(isWorkflowStepNode), [nodes]);
  const onMoveEnd = useCallback((_e: unknown, v: { x: number; y: number; zoom: number }) => runner.setViewport(v), [runner]);
  const className = [
    'canvas-flow',
    boxSelect ? 'is-box-selecting' : '',
    handMode ? 'is-hand-mode' : '',
    connectingFrom ? 'is-connecting' : '',
    media.dropHover ? 'is-drop-target' : '',
    lowDetail ? 'is-lod' : '',
  ].filter(Boolean).join(' ');

  return (
    <PreviewContext.Provider value={previews}>
    <NodeActionsContext.Provider value={cache}>
      <div className="canvas-page" hidden={!active} inert={!active ? true : undefined}>
        <div
          ref={wrapper}
          className={className}
          tabIndex={0}
          data-testid="canvas-flow"
          {...pointerHandlers.canvas}
        >
          <EdgeLabelLayerProvider>
          <ReactFlow
            nodes={drawnNodes as never}
            edges={drawnEdges as never}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            connectionLineComponent={CanvasConnectionLine}
            defaultEdgeOptions={defaultEdgeOptions}
            defaultViewport={runner.viewport}
            onNodesChange={flowEditing.onNodesChange}
            onEdgesChange={flowEditing.onEdgesChange}
            onConnect={flowEditing.onConnect}
            onConnectStart={flowEditing.onConnectStart}
            onConnectEnd={flowEditing.onConnectEnd}
            onMoveEnd={onMoveEnd}
            onNodeDragStart={flowEditing.onNodeDragStart}
            onNodeDragStop={flowEditing.onNodeDragStop}
            {...pointerHandlers.flow}
            elevateNodesOnSelect={false}
            zoomOnDoubleClick={false}
            connectionRadius={72}
            minZoom={MIN_ZOOM}
            snapToGrid={snap}
            snapGrid={SNAP_GRID}
            selectionOnDrag={boxSelect}
            selectionMode={SelectionMode.Partial}
            panOnDrag={!boxSelect}
            panActivationKeyCode={null}
            selectionKeyCode={null}
            nodesDraggable={!handMode}
            nodeDragThreshold={boxSelect ? 3 : 1}
            multiSelectionKeyCode={active ? MULTI_SELECT_KEYS : null}
            deleteKeyCode={null}
            disableKeyboardA11y={!active}
            colorMode="light"
            onlyRenderVisibleElements={nodes.length > VISIBLE_ONLY_ABOVE}
            proOptions={PRO_OPTIONS}
          >
            {lowDetail ? <CanvasDots gap={22} size={1} tier={tier} /> : <Background variant={BackgroundVariant.Dots} gap={22} size={1} color="var(--line-strong)" />}
          </ReactFlow>
          </EdgeLabelLayerProvider>

          <CanvasTopTools
            hasWorkflowStep={hasWorkflowStep}
            runRecordExists={props.runRecordExists}
            onStartWorkflowRun={props.onStartWorkflowRun}
            onResetCanvas={props.onResetCanvas}
            notify={notify}
            presetsOpen={presetsOpen}
            onPresetsOpen={setPresetsOpen}
            onPreset={applyPreset}
            snap={snap}
            onToggleSnap={() => {
              writeSnap(services.preferences, !snap);
              setSnap(!snap);
            }}
          >
            <CanvasSelectionToolbar
              selected={selected}
              nodes={nodes}
              edges={edges}
              catalogModels={catalogModels}
              standards={standards}
              catalogReady={catalogReady}
              nodeById={(id) => runner.nodes.find((n) => n.id === id)}
              runBatch={runBatch}
              onLocate={locateNodes}
              onCompare={compare}
              onGroup={createGroup}
            />
          </CanvasTopTools>

          {nodes.length === 0 ? (
            <CanvasEmptyPrompt
              onAdd={(r) => setCreateMenu({ mode: 'create', x: r.left, y: r.bottom + 4, flow: toFlow(r.left, r.bottom + 40), openedAt: Date.now() })}
              onPresets={() => setPresetsOpen(true)}
            />
          ) : null}

          {props.runPanels || (props.runBatches && props.runBatches.length > 0) ? (
            <div className="canvas-batches" ref={setRunLane}>
              {props.runPanels?.(locateNodes)}
              {(props.runBatches ?? []).map((batch) => (
                <BatchStatusPanel
                  key={batch.id}
                  batch={batch}
                  nodes={nodes}
                  taskStates={taskStates}
                  onLocate={locateNodes}
                  onRetry={(retryIds) => (batch.type === 'helpwrite' ? props.onRunHelpWrite?.(retryIds, true) : props.onRunGenerateBatch?.(retryIds))}
                  onDismiss={(id) => props.onDismissBatch?.(id)}
                />
              ))}
            </div>
          ) : null}

          <LiveCanvasNavigation
            hasSelection={selected.length > 0}
            returnPoint={returnPoint}
            onZoomIn={() => void flow.zoomIn()}
            onZoomOut={() => void flow.zoomOut()}
            onZoomReset={() => void flow.zoomTo(1)}
            onFitAll={() => {
              setReturnPoint(flow.getViewport());
              void flow.fitView({ padding: 0.2, maxZoom: 1, duration: 250 });
            }}
            onLocateSelected={() => locateNodes(selected.map((n) => n.id))}
            onToggleFind={() => {
              setComposerId(null);
              setSettings(null);
              setFindOpen((o) => !o);
            }}
            onReturn={() => {
              if (returnPoint) void flow.setViewport(returnPoint, { duration: 250 });
              setReturnPoint(null);
            }}
          />

          {findOpen ? <CanvasFindPanel nodes={nodes} query={findQuery} onQuery={setFindQuery} onLocate={locateNodes} onClose={() => setFindOpen(false)} /> : null}
        </div>

        <CanvasPerfRecorder
          active={active}
          canvas={() => wrapper.current}
          graph={() => ({ nodes: runner.nodes, edges: runner.edges, viewport: flow.getViewport() })}
          writeClipboardText={services.writeClipboardText}
        />
        {media.dropHover && active ? (
          <div className="canvas-drop-status" role="status">
            松开以导入图片或视频
          </div>
        ) : null}
        {active && services.media && splitNodeId && runner.nodes.some((n) => n.id === splitNodeId) ? (
          <ImageGridSplitDialog
            node={runner.nodes.find((n) => n.id === splitNodeId)!}
            port={services.media}
            ids={ids}
            onClose={() => setSplitNodeId(null)}
            onAdd={(made) => {
              editNodes((ns) => [...ns.map((n) => (n.selected ? { ...n, selected: false } : n)), ...made]);
              notify(`已添加 ${made.filter((n) => n.type === 'image').length} 张切片`);
            }}
          />
        ) : null}
        <CanvasNoticeLine notice={notice} />
        {deletion ? <CanvasDeletionNotice deletion={deletion} history={history} onClose={() => setDeletion(null)} /> : null}

        {active && !lowDetail && settings && ['generate', 'video'].includes(runner.nodes.find((n) => n.id === settings.nodeId)?.type ?? '') ? (
          <NodeSettingsOverlay
            overlay={settings}
            node={runner.nodes.find((n) => n.id === settings.nodeId)!}
            models={catalogModels}
            videoModels={videoModels}
            videoPlan={(model) => videoPlanOf(settings.nodeId, model)}
            onPatch={(patch) => editNodes((ns) => patchNodeData(ns, settings.nodeId, patch))}
            onNotice={notify}
            onClose={() => setSettings(null)}
          />
        ) : null}
        {active && inspectedId && runner.nodes.some((n) => n.id === inspectedId) ? (
          <NodeDetailDialog
            node={runner.nodes.find((n) => n.id === inspectedId)!}
            standards={standards}
            toAssetUrl={services.toAssetUrl}
            onPrompt={(text) => editNodes((ns) => patchNodeData(ns, inspectedId, { prompt: text }))}
            onCopy={() => impl.copyPrompt(inspectedId)}
            onClose={() => setInspectedId(null)}
          />
        ) : null}
        {active && createMenu ? (
          <CanvasMenu
            className="canvas-create-menu"
            label={createMenu.mode === 'quote' ? '引用该节点生成' : '新建节点'}
            title={createMenu.mode === 'quote' ? '引用该节点生成' : undefined}
            x={createMenu.x}
            y={createMenu.y}
            groups={createMenuSections(createMenu, createFromMenu, media.pickCanvasFiles)}
            onClose={() => setCreateMenu(null)}
          />
        ) : null}
        {active && contextMenu ? (
          <CanvasMenu
            className="canvas-node-context-menu"
            label="节点操作"
            title={`已选 ${contextMenu.nodeIds.length} 个节点`}
            x={contextMenu.x}
            y={contextMenu.y}
            groups={contextItems(contextMenu)}
            onClose={() => setContextMenu(null)}
          />
        ) : null}
        {active && rename ? (
          <CanvasNameDialog
            rename={rename}
            onChange={setRename}
            onSave={(id, name) => {
              editNodes((ns) => patchNodeData(ns, id, { name }));
              setRename(null);
              focusCanvas();
            }}
          />
        ) : null}
      </div>
    </NodeActionsContext.Provider>
    </PreviewContext.Provider>
  );
}
