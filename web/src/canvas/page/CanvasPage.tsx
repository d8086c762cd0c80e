// The canvas of the open project on React Flow. The project runner owns the
// document: every edit goes through the edit history into the runner's
// setters, and the page never loads or saves by itself.

import {
  Background,
  BackgroundVariant,
  MarkerType,
  ReactFlow,
  ReactFlowProvider,
  SelectionMode,
  applyNodeChanges,
  useReactFlow,
  useStore,
  useStoreApi,
  useUpdateNodeInternals,
  type Connection as FlowConnection,
  type EdgeChange,
  type FinalConnectionState,
  type NodeChange as FlowNodeChange,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { CatalogModel, CloudCapabilities } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import type { Preferences } from '../../lib/services';
import type { JsonObject } from '../../lib/values';
import { promptWritingRoute } from '../../pages/create/request';
import type { StandardRecord } from '../../pages/standards/records';
import { fitGroupsToMembers } from '../document';
import { checkConnection, connectionFeedback, connectNodes, quoteIntoNewGenerateNode, removeEdgesKeepingFrames } from '../editor/connections';
import { copyCanvasNodes, insertPastedNodes, pasteOffset } from '../editor/copyPaste';
import { canvasNodeLabel, findCanvasNodes, snapToGrid } from '../editor/find';
import {
  addNodeToGroup, clampMemberMoves, createGroupFromSelection, filterLockedChanges, groupResizeLimits, lockedNodeIds, memberIdsOf, moveGroupMembers,
  removeFromGroups, type NodeChange,
} from '../editor/groups';
import { batchReadiness, countStandardInputs, helpWriteFeedback, nodeReadiness } from '../generation/rules';
import { displayOrder, readResults, removeResult, selectResult } from '../ledger';
import { CanvasActionsHolder, type CanvasActionFunctions, type Readiness, type SettingsOverlay } from '../nodeActions/CanvasActions';
import { NodeActionsCache } from '../nodeActions/NodeActionsCache';
import { assignFrameRole, patchNodeData, promptInfo, referencePreviews, writePrompt } from '../nodeActions/nodeEdits';
import { createCanvasNode, browserIds, type CanvasEdge, type CanvasNode, type IdSource, type NodeKind, type XY } from '../nodes';
import { reorderReferences } from '../editHistory';
import { useCanvasHistory } from '../useCanvasHistory';
import { videoInputPlan } from '../videoPlan';
import {
  buildPresetLayout, comparableResults, fitImageFrames, fitImagesNotice, pictureAddresses, contextMenuEntries, CREATE_GROUPS, createDefaults, decorateEdges, deletionNoticeText, IMPORT_ENTRY, isEditableTarget,
  isLowDetail, menuModeFor, menuOffers, MIN_ZOOM, NODE_KIND_LABELS, NodeDecorationCache, presetOrigin, QUOTE_KINDS, readSnap, setLocked, syncVideoMethods,
  VISIBLE_ONLY_ABOVE, WORKFLOW_PRESETS, writeSnap, zoomTier, type CreateMode, type PresetId, type WorkflowStepView,
} from './canvasPageLogic';
import { CanvasEdgeView } from './CanvasEdgeView';
import { ModifierClick } from './modifierClick';
import { CanvasMenu, type CanvasMenuItem } from './CanvasMenu';
import { CanvasNodeView, NodeActionsContext } from './CanvasNodeView';
import { CanvasPerfRecorder } from './CanvasPerfRecorder';
import { PreviewContext } from './PreviewImage';
import { NodeSettingsOverlay } from './NodeSettingsOverlay';
import { NodeDetailDialog } from '../nodes/NodeDetailDialog';
import { PreviewLoader, type Preview } from '../generation/previewLoader';
import type { CanvasRunnerPort } from './runnerPort';
import { ImageGridSplitDialog, type SplitPort } from './ImageGridSplitDialog';
import {
  applyPreparedMedia, dropPoint, IMAGE_FILTER, importedNodes, isProjectBundle, isVideoItem, MEDIA_FILTER, mediaPasteOutcome, prepareMedia, replaceNotice, supportedFiles,
} from './mediaImport';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import type { FileDropEvent } from '../../platform/types';
import type { VideoProbe } from '../videoProbe';
import { acceptMediaForVideo } from '../videoPlan';
import { BatchStatusPanel } from '../runPanels/BatchStatusPanel';
import type { RunBatch } from '../runs/batches';
import './canvas.css';

export const RUN_UNAVAILABLE = '画布运行暂不可用，请稍后版本再试。';
export const NOTICE_MS = 4200;
const NODE_MARKER = 'lumidra:nodes:';

/** The shell's media commands and the window's file drops, as the page uses them. */
export interface CanvasMediaPort extends SplitPort {
  importCanvasMediaPaths(paths: string[], source: 'drop' | 'local'): Promise<JsonObject[]>;
  pasteCanvasMediaFromClipboard(): Promise<JsonObject[]>;
  importReferencePaths(paths: string[], source: 'local'): Promise<JsonObject[]>;
  pasteReferenceFromClipboard(): Promise<JsonObject[]>;
  openFiles(options: { multiple: boolean; filters: { name: string; extensions: string[] }[] }): Promise<string[] | null>;
  probeVideo(address: string): Promise<VideoProbe>;
  measure(address: string): Promise<{ width: number; height: number } | undefined>;
  drops?: DropRouter;
}

export interface CanvasPageServices {
  preferences: Preferences;
  /** `get_image_preview`; without it pictures load their local file. */
  getImagePreview?(args: { path: string; size: number; priority: boolean }): Promise<Preview>;
  toAssetUrl(path: string): string;
  toMediaUrl(path: string): string;
  writeClipboardText(text: string): Promise<void>;
  ids?: IdSource;
  media?: CanvasMediaPort;
  /** A version-4 UUID for the clipboard marker. */
  uuid?: () => string;
}

export interface CanvasPageProps {
  runner: CanvasRunnerPort;
  services: CanvasPageServices;
  active?: boolean;
  catalogModels?: CatalogModel[];
  videoCatalogModels?: CatalogModel[];
  catalogState?: string;
  cloudCapabilities?: CloudCapabilities | null;
  standards?: StandardRecord[];
  taskStates?: ReadonlyMap<string, unknown>;
  taskPollError?: string;
  downloadRetries?: ReadonlyMap<string, unknown>;
  onRetryDownload?: (taskId: string) => void;
  onGenerate?: (nodeId: string) => void;
  onRunHelpWrite?: (ids: string[], rerun: boolean) => void;
  onRunGenerateBatch?: (ids: string[]) => void;
  onStartWorkflowRun?: (groupId?: string) => void;
  onResetCanvas?: () => Promise<void> | void;
  onAskAssistant?: (nodeIds?: string[]) => void;
  onOpenViewer?: (sources: { src: string; label: string; mediaType?: 'image' | 'video'; fallbackSrc?: string; prompt?: string }[], compare?: boolean) => void;
  /** Files dropped on a folder node become its materials. */
  onAddFolderMaterials?: (folderNodeId: string, paths: string[]) => Promise<void> | void;
  /** A dropped ".lumidra-project" folder, imported as a new project. */
  onImportBundle?: (path: string) => void;
  /** Nodes to bring into view (from the history, the assistant); handled once per token. */
  focusRequest?: { token: number | string; nodeIds: string[] } | null;
  onFocusHandled?: (token: number | string) => void;
  runRecordExists?: boolean;
  /** Run batches of this project, shown as panels at the bottom right. */
  runBatches?: readonly RunBatch[];
  onDismissBatch?: (id: string) => void;
  /** Node id to its step in the current workflow run, and the group of an unfinished run. */
  workflowSteps?: ReadonlyMap<string, WorkflowStepView>;
  runningGroupId?: string | null;
  /** The workflow summary, first in the stack at the bottom right, given the page's locate. */
  runPanels?: (locate: (ids: string[]) => void) => ReactNode;
}

const EMPTY_MAP = new Map<string, never>();
const EMPTY: never[] = [];
const nodeTypes = Object.fromEntries(
  ['image', 'generate', 'video', 'text', 'standard', 'helpwrite', 'group', 'model3d', 'skill', 'folder', 'materials', 'delivery'].map((k) => [k, CanvasNodeView]),
);
const edgeTypes = { reference: CanvasEdgeView };
const defaultEdgeOptions = { markerEnd: { type: MarkerType.ArrowClosed, width: 16, height: 16, color: 'var(--accent)' } };

export function CanvasPage(props: CanvasPageProps) {
  return (
    <ReactFlowProvider>
      <CanvasPageInner {...props} />
    </ReactFlowProvider>
  );
}

interface CreateMenuState {
  mode: CreateMode;
  x: number;
  y: number;
  flow: XY;
  fromNodeId?: string;
  openedAt: number;
}

interface ContextMenuState {
  x: number;
  y: number;
  nodeIds: string[];
  groupId?: string;
}

interface Copied {
  token: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  ids: string[];
  pastes: number;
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
  const [notice, setNotice] = useState('');
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const notify = useCallback((text: string) => {
    setNotice(text);
    clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(''), NOTICE_MS);
  }, []);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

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
  const [rename, setRename] = useState<{ id: string; name: string; error: string } | null>(null);
  const [deletion, setDeletion] = useState<{ token: number; count: number; running: boolean } | null>(null);
  const [returnPoint, setReturnPoint] = useState<{ x: number; y: number; zoom: number } | null>(null);
  const [importingNodeId, setImportingNodeId] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [snap, setSnap] = useState(() => readSnap(services.preferences));
  const [presetsOpen, setPresetsOpen] = useState(false);
  const [inspectedId, setInspectedId] = useState<string | null>(null);
  const copied = useRef<Copied | null>(null);
  const pointer = useRef<XY>({ x: 0, y: 0 });
  const lastVerdict = useRef('');
  const dragCancelled = useRef(false);
  const dragging = useRef(false);
  const altCopy = useRef<{ idMap: Map<string, string>; start: Map<string, XY> } | null>(null);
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
  useEffect(() => {
    const synced = syncVideoMethods(nodes, edges, videoModels);
    if (synced !== nodes) runner.setNodes(synced);
  }, [nodes, edges, videoModels, runner]);

  const focusCanvas = useCallback(() => {
    requestAnimationFrame(() => {
      wrapper.current?.focus({ preventScroll: true });
      setFocused(true);
    });
  }, []);

  const locateNodes = useCallback((targetIds: string[]) => {
    if (targetIds.length === 0) return;
    setReturnPoint(flow.getViewport());
    selectOnly(new Set(targetIds));
    void flow.fitView({ nodes: targetIds.map((id) => ({ id })), padding: 0.3, maxZoom: 1, duration: 250 });
    setFindOpen(false);
    setComposerId(null);
    setSettings(null);
    focusCanvas();
  }, [flow, selectOnly, focusCanvas]);

  // A request from elsewhere (a history record's source, a continued plan) selects and frames its nodes once.
  const focusHandled = useRef<number | string | null>(null);
  const { focusRequest, onFocusHandled } = props;
  useEffect(() => {
    if (!active || !focusRequest || focusHandled.current === focusRequest.token) return;
    focusHandled.current = focusRequest.token;
    locateNodes(focusRequest.nodeIds.filter((id) => runner.nodes.some((n) => n.id === id)));
    onFocusHandled?.(focusRequest.token);
  }, [active, focusRequest, onFocusHandled, locateNodes, runner]);

  // Edits made from outside the page (the assistant) go through its history, so Ctrl+Z takes them back as one step.
  const locateRef = useRef(locateNodes);
  locateRef.current = locateNodes;
  useEffect(() => {
    const slot = runner.editor;
    if (!slot) return;
    const seam = {
      commit: (n: CanvasNode[], e: CanvasEdge[]) => {
        history.onNodesChange(n);
        history.onEdgesChange(e);
      },
      setNodes: (change: (ns: CanvasNode[]) => CanvasNode[]) => history.onNodesChange(change),
      focus: (targetIds: string[]) => requestAnimationFrame(() => locateRef.current(targetIds)),
    };
    slot.current = seam;
    if (slot.pendingFocus) {
      seam.focus(slot.pendingFocus);
      slot.pendingFocus = null;
    }
    return () => {
      if (slot.current === seam) slot.current = null;
    };
  }, [runner, history]);

  const toFlow = useCallback((x: number, y: number) => flow.screenToFlowPosition({ x, y }), [flow]);
  const placeAt = useCallback((p: XY) => snapToGrid(p, snap), [snap]);

  const addNodes = useCallback((made: CanvasNode[], madeEdges: CanvasEdge[] = []) => {
    editNodes((ns) => {
      let out = ns.map((n) => (n.selected ? { ...n, selected: false } : n));
      for (const m of made) out = addNodeToGroup(out, { ...m, selected: true });
      return out;
    });
    if (madeEdges.length > 0) editEdges((es) => [...es, ...madeEdges]);
  }, [editNodes, editEdges]);

  // ---- deletion with its notice -------------------------------------------------------
  const deleteNodes = useCallback((targetIds: ReadonlySet<string>) => {
    const current = runner.nodes;
    const removed = current.filter((n) => targetIds.has(n.id));
    if (removed.length === 0) return;
    const running = removed.some((n) => ['queued', 'running', 'pending_confirmation'].includes(String(n.data.status)));
    editNodes((ns) => {
      let out = ns.filter((n) => !targetIds.has(n.id));
      for (const id of targetIds) out = removeFromGroups(out, id);
      return out;
    });
    editEdges((es) => removeEdgesKeepingFrames(current, es, es.filter((e) => targetIds.has(e.source) || targetIds.has(e.target)).map((e) => e.id), videoModels));
    if (composerId && targetIds.has(composerId)) setComposerId(null);
    if (settings && targetIds.has(settings.nodeId)) setSettings(null);
    const token = history.readToken();
    if (token !== null) setDeletion({ token, count: removed.length, running });
  }, [runner, editNodes, editEdges, videoModels, composerId, settings, history]);

  // ---- groups, locks, runs ------------------------------------------------------------------
  const createGroup = useCallback((groupIds: string[], name?: string) => {
    const group = createGroupFromSelection(runner.nodes, groupIds, name, ids);
    if (!group) {
      notify('请选择至少两个尚未分组的节点');
      return;
    }
    editNodes((ns) => [{ ...group, selected: true }, ...ns.map((n) => (n.selected ? { ...n, selected: false } : n))]);
  }, [runner, ids, notify, editNodes]);

  const lockNodes = useCallback((lockIds: string[], locked: boolean) => {
    editNodes((ns) => setLocked(ns, new Set(lockIds), locked));
    notify(`已${locked ? '锁定' : '解锁'} ${lockIds.length} 个节点 · Ctrl+Z 可撤销`);
  }, [editNodes, notify]);

  const catalogReady = catalogState === 'ready';
  const runBatch = useCallback((kind: 'generate' | 'helpwrite', batchIds: string[], rerun = false) => {
    const set = new Set(batchIds);
    const pool = runner.nodes.map((n) => ({ ...n, selected: set.has(n.id) }));
    const out = batchReadiness(pool, runner.edges, kind, catalogModels, standards, catalogReady, rerun);
    if (out.runnableIds.length === 0) {
      notify(out.skipped[0]?.reason ?? '没有可运行的节点');
      return;
    }
    const handler = kind === 'helpwrite' ? props.onRunHelpWrite : props.onRunGenerateBatch;
    if (!handler) notify(RUN_UNAVAILABLE);
    else if (kind === 'helpwrite') props.onRunHelpWrite!(out.runnableIds, rerun);
    else props.onRunGenerateBatch!(out.runnableIds);
  }, [runner, catalogModels, standards, catalogReady, notify, props.onRunHelpWrite, props.onRunGenerateBatch]);

  // ---- clipboard of nodes ---------------------------------------------------------------------
  const pasteCopied = useCallback((inPlace: boolean) => {
    const memory = copied.current;
    if (!memory) return false;
    const anchor = placeAt(toFlow(pointer.current.x, pointer.current.y));
    const offset = inPlace ? { x: 0, y: 0 } : pasteOffset(memory.nodes, memory.ids, anchor, memory.pastes);
    if (!inPlace) memory.pastes += 1;
    const copy = copyCanvasNodes(memory.nodes, memory.edges, memory.ids, offset, ids);
    editNodes((ns) => insertPastedNodes(ns.map((n) => (n.selected ? { ...n, selected: false } : n)), memory.nodes, copy.nodes, copy.idMap));
    editEdges((es) => [...es, ...copy.edges]);
    notify(`已${inPlace ? '原位' : ''}粘贴 ${copy.nodes.length} 个节点`);
    return true;
  }, [placeAt, toFlow, ids, editNodes, editEdges, notify]);


  // ---- media into the canvas ------------------------------------------------------------------------
  const media = services.media;
  const [splitNodeId, setSplitNodeId] = useState<string | null>(null);
  const [dropHover, setDropHover] = useState(false);
  const [dropVideoNodeId, setDropVideoNodeId] = useState<string | null>(null);
  const pasting = useRef(false);
  const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

  const applyMedia = useCallback(async (nodeId: string, item: JsonObject) => {
    if (!media) return;
    if (isVideoItem(item)) editNodes((ns) => patchNodeData(ns, nodeId, { mediaKind: 'video', sizeBytes: item.sizeBytes }));
    const prepared = await prepareMedia(item, { ...media, toAssetUrl: services.toAssetUrl, toMediaUrl: services.toMediaUrl });
    editNodes((ns) => applyPreparedMedia(ns, nodeId, prepared));
  }, [media, services, editNodes]);

  const canvasCentre = useCallback((): XY => {
    const r = wrapper.current?.getBoundingClientRect();
    return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : { x: window.innerWidth / 2, y: window.innerHeight / 2 };
  }, []);

  /** New image nodes for files; connected to a video node when one is the target. */
  const importCanvasFiles = useCallback(async (paths: string[], point: XY | null, targetId: string | null, source: 'drop' | 'local' = 'drop', at?: XY) => {
    if (!media) return;
    const files = supportedFiles(paths);
    const notices = files.notice ? [files.notice] : [];
    let accepted = files.accepted;
    const target = targetId ? runner.nodes.find((n) => n.id === targetId) : undefined;
    if (target?.type === 'video') {
      const plan = videoPlanOf(target.id);
      const limited = acceptMediaForVideo(videoModels.find((m) => m.id === target.data.model), { images: plan.imageRefs.length, videos: plan.videoRefs.length }, accepted);
      accepted = limited.accepted.map((i) => accepted[i]!);
      if (limited.message) notices.push(limited.message);
    }
    if (notices.length > 0) notify(notices.join('；'));
    if (accepted.length === 0) return;
    try {
      const items = await media.importCanvasMediaPaths(accepted, source);
      if (items.length === 0) {
        notify('拖入的文件不是可导入的图片。');
        return;
      }
      const screen = point ?? canvasCentre();
      const made = importedNodes(items, at ?? toFlow(screen.x, screen.y), at ? false : snap, ids).map((n) => (at ? { ...n, position: at } : n));
      const models = [...catalogModels, ...videoModels];
      const links: CanvasEdge[] = [];
      if (target?.type === 'video') {
        const pool = [...runner.nodes, ...made];
        for (const n of made) {
          const edge = connectNodes(pool, [...runner.edges, ...links], { source: n.id, target: target.id, sourceHandle: 'out', targetHandle: 'in' }, models, ids);
          if (edge) links.push(edge);
        }
      }
      addNodes(made, links);
      for (let i = 0; i < made.length; i++) await applyMedia(made[i]!.id, items[i]!);
    } catch (e) {
      notify(`导入失败：${errorText(e)}`);
    }
  }, [media, runner, videoModels, catalogModels, notify, canvasCentre, toFlow, snap, ids, addNodes, applyMedia]);

  const importIntoNode = useCallback(async (nodeId: string, paste: boolean) => {
    if (!media) return;
    setImportingNodeId(nodeId);
    try {
      let items: JsonObject[];
      if (paste) items = await media.pasteReferenceFromClipboard();
      else {
        const paths = await media.openFiles({ multiple: false, filters: [IMAGE_FILTER] });
        if (!paths || paths.length === 0) return;
        items = await media.importReferencePaths(paths, 'local');
      }
      if (items.length === 0) notify(paste ? '剪贴板里没有可粘贴的图片（可复制图片文件或截图后重试）。' : '选择的文件不是可导入的图片。');
      else await applyMedia(nodeId, items[0]!);
    } catch (e) {
      notify(`${paste ? '粘贴失败：' : '导入失败：'}${errorText(e)}`);
    } finally {
      setImportingNodeId(null);
    }
  }, [media, notify, applyMedia]);

  const pickCanvasFiles = useCallback(async (point: XY | null) => {
    if (!media) return;
    const paths = await media.openFiles({ multiple: true, filters: [MEDIA_FILTER] }).catch(() => null);
    if (paths && paths.length > 0) await importCanvasFiles(paths, point, null);
  }, [media, importCanvasFiles]);

  const addVideoMaterials = useCallback(async (videoNodeId: string) => {
    const video = runner.nodes.find((n) => n.id === videoNodeId);
    if (!media || !video) return;
    const paths = await media.openFiles({ multiple: true, filters: [MEDIA_FILTER] }).catch(() => null);
    if (!paths || paths.length === 0) return;
    setImportingNodeId(videoNodeId);
    try {
      await importCanvasFiles(paths, null, videoNodeId, 'local', { x: video.position.x - 350, y: video.position.y });
    } finally {
      setImportingNodeId(null);
    }
  }, [media, runner, importCanvasFiles]);

  const pasteMedia = useCallback(async () => {
    if (!media || pasting.current) return;
    pasting.current = true;
    try {
      const items = await media.pasteCanvasMediaFromClipboard();
      const chosen = runner.nodes.filter((n) => n.selected);
      const target = chosen.length === 1 && chosen[0]!.type === 'image' ? chosen[0] : undefined;
      const outcome = mediaPasteOutcome(items, target);
      if (outcome === 'empty') notify('剪贴板里没有可粘贴的图片或视频（可复制素材文件或截图后重试）。');
      else if (outcome === 'blocked') notify('3D 构图截图不能直接替换。请取消选择后粘贴，以新建图片节点。');
      else if (outcome === 'replace') {
        await applyMedia(target!.id, items[0]!);
        notify(replaceNotice(items));
      } else {
        const rect = wrapper.current?.getBoundingClientRect();
        const p = pointer.current;
        const inside = rect && p.x >= rect.left && p.x <= rect.right && p.y >= rect.top && p.y <= rect.bottom;
        const screen = inside ? p : canvasCentre();
        const made = importedNodes(items, toFlow(screen.x, screen.y), snap, ids);
        addNodes(made);
        setCreateMenu(null);
        setSettings(null);
        setComposerId(null);
        await Promise.all(made.map((n, i) => applyMedia(n.id, items[i]!)));
      }
    } catch (e) {
      notify(`粘贴失败：${errorText(e)}`);
    } finally {
      pasting.current = false;
    }
  }, [media, runner, notify, applyMedia, canvasCentre, toFlow, snap, ids, addNodes]);

  const fitImages = useCallback(async (menuIds: string[]) => {
    const sizes = new Map<string, { width: number; height: number }>();
    for (const n of runner.nodes.filter((x) => menuIds.includes(x.id) && x.type === 'image')) {
      const asset = (n.data.asset ?? {}) as JsonObject;
      if (typeof asset.width === 'number' && typeof asset.height === 'number') sizes.set(n.id, { width: asset.width, height: asset.height });
      else if (media) {
        for (const address of pictureAddresses(n)) {
          const size = await media.measure(/^(https?:|data:|blob:)/.test(address) ? address : services.toAssetUrl(address)).catch(() => undefined);
          if (size) {
            sizes.set(n.id, size);
            break;
          }
        }
      }
    }
    let skipped = 0;
    editNodes((ns) => {
      const out = fitImageFrames(ns, new Set(menuIds), sizes);
      skipped = out.skipped;
      return out.nodes;
    });
    notify(fitImagesNotice(skipped));
  }, [runner, media, services, editNodes, notify]);

  const nodeUnder = (page: XY): string | null => {
    const el = document.elementFromPoint(page.x, page.y);
    return el?.closest('.react-flow__node')?.getAttribute('data-id') ?? el?.closest('[data-composer-node-id]')?.getAttribute('data-composer-node-id') ?? null;
  };
  useDropTarget(
    media?.drops,
    (event: FileDropEvent) => {
      if (event.type === 'leave') {
        setDropHover(false);
        setDropVideoNodeId(null);
        return;
      }
      const page = dropPoint(event.position, window.devicePixelRatio, window.visualViewport);
      const under = nodeUnder(page);
      if (event.type !== 'drop') {
        setDropHover(true);
        setDropVideoNodeId(under && runner.nodes.find((n) => n.id === under)?.type === 'video' ? under : null);
        return;
      }
      setDropHover(false);
      setDropVideoNodeId(null);
      // A project bundle becomes a new project; it never lands on this canvas.
      const bundle = event.paths.find(isProjectBundle);
      if (bundle) props.onImportBundle?.(bundle);
      const paths = event.paths.filter((p) => !isProjectBundle(p));
      if (paths.length === 0) return;
      if (under && runner.nodes.find((n) => n.id === under)?.type === 'folder') {
        void props.onAddFolderMaterials?.(under, paths);
        return;
      }
      void importCanvasFiles(paths, page, under);
    },
    { active, pageHost: wrapper },
  );

  // ---- actions for the node components ---------------------------------------------------------------
  const holder = useRef<CanvasActionsHolder | null>(null);
  const cache = useRef(new NodeActionsCache()).current;
  const standardInputs = useMemo(() => countStandardInputs(nodes, edges), [nodes, edges]);
  const readinessOf = useCallback((nodeId: string): Readiness => {
    const node = runner.nodes.find((n) => n.id === nodeId);
    if (!node || (node.type !== 'generate' && node.type !== 'helpwrite')) return { ready: false, reason: '节点不可用', targetIds: [nodeId], images: 0, credits: 0 };
    return nodeReadiness(runner.nodes, runner.edges, nodeId, catalogModels, standards, catalogReady, node.data.status === 'unknown');
  }, [runner, catalogModels, standards, catalogReady]);

  const impl: CanvasActionFunctions = {
    splitImage: (nodeId) => (media ? setSplitNodeId(nodeId) : notify('切分图片暂不可用')),
    askAssistant: (nodeIds) => props.onAskAssistant?.(nodeIds),
    retryDownload: (taskId) => props.onRetryDownload?.(taskId),
    updateNodeData: (nodeId, patch) => editNodes((ns) => patchNodeData(ns, nodeId, patch)),
    importReference: (nodeId) => void importIntoNode(nodeId, false),
    pasteReference: (nodeId) => void importIntoNode(nodeId, true),
    addVideoMaterials: (nodeId) => void addVideoMaterials(nodeId),
    generate: (nodeId) => {
      // a video node has no readiness record: its button is held by the plan's block reason
      const isVideo = runner.nodes.find((n) => n.id === nodeId)?.type === 'video';
      const r = isVideo ? null : readinessOf(nodeId);
      if (r && !r.ready) notify(r.reason);
      else if (props.onGenerate) props.onGenerate(nodeId);
      else notify(RUN_UNAVAILABLE);
    },
    runHelpWrite: (nodeId, rerun) => {
      const node = runner.nodes.find((n) => n.id === nodeId);
      const r = nodeReadiness(runner.nodes, runner.edges, nodeId, catalogModels, standards, catalogReady, rerun || node?.data.status === 'unknown');
      if (!r.ready) notify(r.reason);
      else if (props.onRunHelpWrite) props.onRunHelpWrite([nodeId], rerun);
      else notify(RUN_UNAVAILABLE);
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
      setCreateMenu(null);
      setSettings((s) => (s?.nodeId === nodeId && s.kind === kind ? null : { nodeId, kind }));
    },
    closeComposer: () => {
      setComposerId(null);
      setSettings(null);
    },
    getPromptRouteDefault: (n) => (promptWritingRoute(n, props.cloudCapabilities) === 'multimodal' ? 0.7 : 0.8),
    inspectNode: (nodeId) => setInspectedId(nodeId),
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
  function videoPlanOf(nodeId: string, model?: string) {
    const node = runner.nodes.find((n) => n.id === nodeId);
    const m = videoModels.find((x) => x.id === (model ?? node?.data.model));
    return videoInputPlan(m, runner.nodes, runner.edges.filter((e) => e.target === nodeId));
  }
  if (!holder.current) holder.current = new CanvasActionsHolder(impl);
  const singleSelectedNodeId = selected.length === 1 ? selected[0]!.id : null;
  const actions = holder.current.update(
    {
      catalogModels, videoCatalogModels: videoModels, catalogState, taskStates, taskPollError: props.taskPollError ?? '', downloadRetries, standards, standardInputs,
      importingNodeId, dropVideoNodeId, activeComposerNodeId: lowDetail ? null : composerId, singleSelectedNodeId, settings, lowDetail,
    },
    impl,
  );
  cache.sync(actions, nodes, edges, expanded);
  useLayoutEffect(() => cache.flush());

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

  const onNodesChange = useCallback((changes: FlowNodeChange[]) => {
    if (!active) return;
    let list: NodeChange[] = (changes as unknown as NodeChange[]).filter((c) => c.type !== 'remove' && !(modifierClick.holding && c.type === 'select'));
    if (dragCancelled.current) list = list.filter((c) => c.type !== 'position' && c.type !== 'dimensions');
    list = filterLockedChanges(runner.nodes, list, 'user');
    list = clampMemberMoves(runner.nodes, list);
    if (list.length === 0) return;
    const sized = list.some((c) => c.type === 'dimensions');
    editNodes((ns) => {
      const applied = applyNodeChanges(list as unknown as FlowNodeChange[], ns as never) as unknown as CanvasNode[];
      const moved = moveGroupMembers(ns, applied, list);
      return sized ? fitGroupsToMembers(moved) : moved;
    });
  }, [active, runner, editNodes]);

  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    if (!active) return;
    const selects = changes.filter((c) => c.type === 'select');
    if (selects.length === 0) return;
    editEdges((es) => es.map((e) => {
      const c = selects.find((s) => s.id === e.id) as { selected: boolean } | undefined;
      return c && Boolean(e.selected) !== c.selected ? { ...e, selected: c.selected } : e;
    }));
  }, [active, editEdges]);

  const onConnect = useCallback((c: FlowConnection) => {
    if (connectionCancelled.current) return;
    const ask = { source: c.source, target: c.target, sourceHandle: c.sourceHandle, targetHandle: c.targetHandle };
    const check = checkConnection(runner.nodes, runner.edges, ask, [...catalogModels, ...videoModels]);
    if (!check.valid) {
      lastVerdict.current = connectionFeedback(check);
      notify(lastVerdict.current);
      return;
    }
    const edge = connectNodes(runner.nodes, runner.edges, ask, [...catalogModels, ...videoModels], ids);
    if (edge) editEdges((es) => [...es, edge]);
  }, [runner, catalogModels, videoModels, ids, notify, editEdges]);

  const onConnectEnd = useCallback((event: MouseEvent | TouchEvent, state: FinalConnectionState) => {
    setConnectingFrom(null);
    if (connectionCancelled.current) {
      connectionCancelled.current = false;
      return;
    }
    if (state.isValid) return;
    const point = 'changedTouches' in event ? event.changedTouches[0]! : event;
    if (state.toNode) {
      if (!state.toHandle) notify(lastVerdict.current || '请拖到目标节点左侧连接点');
      return;
    }
    const from = state.fromNode;
    if (!from || state.fromHandle?.type !== 'source') return;
    setCreateMenu({ mode: menuModeFor(from.type), x: point.clientX, y: point.clientY, flow: toFlow(point.clientX, point.clientY), fromNodeId: from.id, openedAt: Date.now() });
  }, [notify, toFlow]);

  // ---- create menu ---------------------------------------------------------------------------------------
  const createFromMenu = useCallback((menu: CreateMenuState, kind: NodeKind) => {
    if (!menuOffers(menu.mode, kind)) return;
    const at = placeAt(menu.flow);
    const source = menu.fromNodeId ? runner.nodes.find((n) => n.id === menu.fromNodeId) : undefined;
    if (menu.mode === 'quote' && source && kind === 'generate') {
      const quoted = quoteIntoNewGenerateNode(runner.nodes, runner.edges, source.id, at, createDefaults('generate', catalogModels, videoModels), ids);
      if ('nodes' in quoted) {
        addNodes([quoted.nodes.at(-1)!], [quoted.edges.at(-1)!]);
        setComposerId(quoted.nodeId);
      }
      return;
    }
    const node = createCanvasNode(kind, at, createDefaults(kind, catalogModels, videoModels), ids);
    if (source) {
      const models = [...catalogModels, ...videoModels];
      const withNode = [...runner.nodes, node];
      const edge = connectNodes(withNode, runner.edges, { source: source.id, target: node.id, sourceHandle: 'out', targetHandle: 'in' }, models, ids);
      if (!edge) {
        notify('这两种节点不能直接连接');
        return;
      }
      addNodes([node], [edge]);
    } else addNodes([node]);
    if (kind === 'generate' || kind === 'video') setComposerId(node.id);
  }, [placeAt, runner, catalogModels, videoModels, ids, addNodes, notify]);

  const applyPreset = useCallback((preset: PresetId) => {
    const rect = wrapper.current?.getBoundingClientRect();
    const origin = presetOrigin(placeAt(toFlow((rect?.left ?? 0) + 80, (rect?.top ?? 0) + 110)), runner.nodes);
    const layout = buildPresetLayout(preset, origin, catalogModels, videoModels, ids);
    editNodes((ns) => [...ns.map((n) => (n.selected ? { ...n, selected: false } : n)), ...layout.nodes.map((n) => ({ ...n, selected: true }))]);
    editEdges((es) => [...es, ...layout.edges]);
    closeTransients();
    setReturnPoint(flow.getViewport());
    requestAnimationFrame(() => void flow.fitView({ nodes: layout.nodes.map((n) => ({ id: n.id })), padding: 0.25, maxZoom: 1, duration: 250 }));
    focusCanvas();
    notify(`已添加${WORKFLOW_PRESETS.find((p) => p.id === preset)!.label}布局。`);
  }, [placeAt, toFlow, runner, catalogModels, videoModels, ids, editNodes, editEdges, closeTransients, flow, focusCanvas, notify]);

  // ---- keyboard ------------------------------------------------------------------------------------------
  const undoRedo = useCallback((direction: 'undo' | 'redo') => {
    history.replay(direction);
    setContextMenu(null);
  }, [history]);

  useEffect(() => {
    if (!active) return;
    const doc = wrapper.current?.ownerDocument ?? document;
    const onKeyDown = (e: KeyboardEvent) => {
      setBoxSelect(e.ctrlKey || e.metaKey);
      if (e.isComposing) return;
      const target = e.target as Element | null;
      if (isEditableTarget(target) || isEditableTarget(doc.activeElement)) return;
      if (e.key === 'Escape') {
        if (store.getState().connection.inProgress) {
          connectionCancelled.current = true;
          store.getState().cancelConnection();
          setConnectingFrom(null);
        }
        if (dragging.current) {
          dragCancelled.current = true;
          history.cancelDrag();
        }
        return;
      }
      if (!focused) return;
      if (doc.querySelector('[role="dialog"], .proofing-viewer, .canvas-settings-overlay')) return;
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === ' ' && !mod && !e.altKey && !(target instanceof HTMLButtonElement)) {
        setHandMode(true);
        e.preventDefault();
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setComposerId(null);
        setFindOpen(true);
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'z') {
        e.preventDefault();
        undoRedo(e.shiftKey ? 'redo' : 'undo');
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'y') {
        e.preventDefault();
        undoRedo('redo');
        return;
      }
      if (e.key === 'Delete' || e.key === 'Backspace') {
        const chosen = runner.nodes.filter((n) => n.selected).map((n) => n.id);
        if (chosen.length > 0) {
          e.preventDefault();
          deleteNodes(new Set(chosen));
        } else {
          const chosenEdges = runner.edges.filter((x) => x.selected).map((x) => x.id);
          if (chosenEdges.length > 0) editEdges((es) => removeEdgesKeepingFrames(runner.nodes, es, chosenEdges, videoModels));
        }
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      setBoxSelect(e.ctrlKey || e.metaKey);
      if (e.key === ' ') setHandMode(false);
    };
    const onBlur = () => {
      setBoxSelect(false);
      setHandMode(false);
      if (dragging.current) {
        dragCancelled.current = true;
        history.cancelDrag();
      }
    };
    const onCopy = (e: ClipboardEvent) => {
      if (!focused || isEditableTarget(doc.activeElement)) return;
      const chosen = runner.nodes.filter((n) => n.selected);
      if (chosen.length === 0) return;
      const token = services.uuid?.() ?? ids.v4();
      const wanted = new Set(chosen.map((n) => n.id));
      for (const n of chosen) if (n.type === 'group') memberIdsOf(n).forEach((id) => wanted.add(id));
      copied.current = { token, nodes: runner.nodes, edges: runner.edges, ids: [...wanted], pastes: 0 };
      e.clipboardData?.setData('text/plain', `${NODE_MARKER}${token}`);
      e.preventDefault();
      notify(`已复制 ${wanted.size} 个节点`);
    };
    const onPaste = (e: ClipboardEvent) => {
      if (!focused || isEditableTarget(doc.activeElement)) return;
      const text = e.clipboardData?.getData('text/plain') ?? '';
      if (text.startsWith(NODE_MARKER) && copied.current && text === `${NODE_MARKER}${copied.current.token}`) {
        e.preventDefault();
        pasteCopied(false);
        return;
      }
      e.preventDefault();
      void pasteMedia();
    };
    doc.addEventListener('keydown', onKeyDown);
    doc.addEventListener('keyup', onKeyUp);
    doc.addEventListener('copy', onCopy);
    doc.addEventListener('paste', onPaste);
    window.addEventListener('blur', onBlur);
    return () => {
      doc.removeEventListener('keydown', onKeyDown);
      doc.removeEventListener('keyup', onKeyUp);
      doc.removeEventListener('copy', onCopy);
      doc.removeEventListener('paste', onPaste);
      window.removeEventListener('blur', onBlur);
    };
  }, [active, focused, history, runner, deleteNodes, editEdges, videoModels, undoRedo, services, ids, notify, pasteCopied, pasteMedia, store]);

  // ---- context menu ---------------------------------------------------------------------------------------
  const openContextMenu = useCallback((x: number, y: number, nodeIds: string[], groupId?: string) => {
    if (nodeIds.length === 0) return;
    setCreateMenu(null);
    setContextMenu({ x, y, nodeIds, groupId });
  }, []);

  const compare = (list: CanvasNode[]) => {
    const text = (v: unknown) => (typeof v === 'string' ? v : '');
    props.onOpenViewer?.(
      list.map((n) => {
        const path = text(n.data.localPath);
        const remote = text(n.data.url) || text((n.data.asset as JsonObject | null)?.thumbnail);
        // the downloaded file first; the remote address when the file has gone
        return { src: path ? services.toAssetUrl(path) : remote, fallbackSrc: path && remote ? remote : undefined, label: `${canvasNodeLabel(n)} · ${n.id.slice(-6)}`, mediaType: 'image', prompt: text(n.data.prompt) };
      }),
      true,
    );
  };

  const contextItems = (menu: ContextMenuState): { label?: string; items: CanvasMenuItem[] }[] => {
    const menuNodes = runner.nodes.filter((n) => menu.nodeIds.includes(n.id));
    const pool = runner.nodes.map((n) => ({ ...n, selected: menu.nodeIds.includes(n.id) }));
    const ready = (kind: 'generate' | 'helpwrite') => batchReadiness(pool, runner.edges, kind, catalogModels, standards, catalogReady).runnableIds.length;
    const entries = contextMenuEntries(menuNodes, runner.nodes, {
      assistantAvailable: Boolean(props.onAskAssistant),
      hasCopiedNodes: copied.current !== null,
      runRecordExists: props.runRecordExists === true,
      groupId: menu.groupId,
      readyHelpWrites: ready('helpwrite'),
      readyGenerates: ready('generate'),
      comparableCount: comparableResults(menuNodes).length,
    });
    const group = menu.groupId ? runner.nodes.find((n) => n.id === menu.groupId) : undefined;
    const run: Record<string, () => void> = {
      ask: () => props.onAskAssistant?.(menu.nodeIds),
      split: () => impl.splitImage(menu.nodeIds[0]!),
      'run-helpwrite': () => runBatch('helpwrite', menu.nodeIds),
      'rerun-helpwrite': () => runBatch('helpwrite', menu.nodeIds, true),
      'run-generate': () => runBatch('generate', menu.nodeIds),
      'confirm-unknown': () =>
        props.onRunHelpWrite ? props.onRunHelpWrite(menuNodes.filter((n) => n.type === 'helpwrite' && n.data.status === 'unknown').map((n) => n.id), true) : notify(RUN_UNAVAILABLE),
      group: () => createGroup(menu.nodeIds),
      compare: () => compare(comparableResults(menuNodes)),
      'paste-in-place': () => pasteCopied(true),
      'run-group': () => (props.onStartWorkflowRun ? props.onStartWorkflowRun(menu.groupId) : notify(RUN_UNAVAILABLE)),
      'compare-group': () => {
        const members = comparableResults(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id)));
        if (members.length < 2) notify('组内至少需要两张可查看的图片结果');
        else compare(members);
      },
      'select-helpwrite': () => selectOnly(new Set(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id) && n.type === 'helpwrite').map((n) => n.id))),
      'select-generate': () => selectOnly(new Set(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id) && n.type === 'generate').map((n) => n.id))),
      rename: () => group && setRename({ id: group.id, name: String(group.data.name || '节点组'), error: '' }),
      dissolve: () => group && editNodes((ns) => ns.filter((n) => n.id !== group.id)),
      'fit-images': () => void fitImages(menu.nodeIds),
      lock: () => lockNodes(menu.nodeIds, true),
      unlock: () => lockNodes(menu.nodeIds, false),
    };
    const sections: { label?: string; items: CanvasMenuItem[] }[] = [];
    for (const entry of entries) {
      const last = sections.at(-1);
      const item = { key: entry.id, label: entry.label, onChoose: run[entry.id] ?? (() => undefined) };
      if (last && last.label === entry.section) last.items.push(item);
      else sections.push({ label: entry.section, items: [item] });
    }
    return sections;
  };

  const createGroups = (menu: CreateMenuState): { label?: string; items: CanvasMenuItem[] }[] => {
    const item = (kind: NodeKind): CanvasMenuItem => ({ key: kind, label: NODE_KIND_LABELS[kind]!, onChoose: () => createFromMenu(menu, kind) });
    if (menu.mode === 'quote') return [{ items: QUOTE_KINDS.map(item) }];
    return [
      ...CREATE_GROUPS.map((g) => ({ label: g.label, items: g.kinds.map(item) })),
      { label: '导入', items: [{ key: 'import', label: IMPORT_ENTRY, onChoose: () => void pickCanvasFiles({ x: menu.x, y: menu.y }) }] },
    ];
  };

  // ---- selection toolbar --------------------------------------------------------------------------------------
  const toolbar = useMemo(() => {
    if (selected.length < 2) return null;
    const hw = batchReadiness(nodes, edges, 'helpwrite', catalogModels, standards, catalogReady);
    const gen = batchReadiness(nodes, edges, 'generate', catalogModels, standards, catalogReady);
    const count = (type: string) => selected.filter((n) => n.type === type).length;
    return { hw, gen, helpwrites: count('helpwrite'), generates: count('generate'), groupable: selected.filter((n) => n.type !== 'group').length >= 2, comparable: comparableResults(selected) };
  }, [selected, nodes, edges, catalogModels, standards, catalogReady]);

  const found = findOpen ? findCanvasNodes(nodes, findQuery) : [];
  const className = [
    'canvas-flow',
    boxSelect ? 'is-box-selecting' : '',
    handMode ? 'is-hand-mode' : '',
    connectingFrom ? 'is-connecting' : '',
    dropHover ? 'is-drop-target' : '',
    lowDetail ? 'is-lod' : '',
  ].filter(Boolean).join(' ');
  const lockedIds = lockedNodeIds(nodes);

  return (
    <PreviewContext.Provider value={previews}>
    <NodeActionsContext.Provider value={cache}>
      <div className="canvas-page" hidden={!active} inert={!active ? true : undefined}>
        <div
          ref={wrapper}
          className={className}
          tabIndex={0}
          data-testid="canvas-flow"
          onFocus={() => setFocused(true)}
          onBlur={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
          }}
          onPointerDownCapture={(e) => {
            modifierClick.down(e);
            if (!modifierClick.holding) return;
            window.addEventListener('pointerup', (up) => {
              const toggled = active ? modifierClick.up(up) : null;
              if (toggled) editNodes((ns) => ns.map((n) => (n.id === toggled ? { ...n, selected: !n.selected } : n)));
              // React Flow's own toggle comes with the click after the release
              setTimeout(() => modifierClick.end(), 0);
            }, { capture: true, once: true });
          }}
          onPointerDown={(e) => {
            if (!isEditableTarget(e.target as Element)) {
              wrapper.current?.focus({ preventScroll: true });
              setFocused(true);
            }
          }}
          onPointerMove={(e) => {
            pointer.current = { x: e.clientX, y: e.clientY };
          }}
          onDoubleClick={(e) => {
            const target = e.target as HTMLElement;
            if (!target.classList.contains('react-flow__pane')) return;
            setContextMenu(null);
            setCreateMenu({ mode: 'create', x: e.clientX, y: e.clientY, flow: toFlow(e.clientX, e.clientY), openedAt: Date.now() });
          }}
        >
          <ReactFlow
            nodes={drawnNodes as never}
            edges={drawnEdges as never}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            defaultEdgeOptions={defaultEdgeOptions}
            defaultViewport={runner.viewport}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            onConnectStart={(_e, params) => {
              connectionCancelled.current = false;
              setConnectingFrom(params.nodeId ?? null);
            }}
            onConnectEnd={onConnectEnd}
            onMoveEnd={(_e, v) => runner.setViewport(v)}
            onNodeDragStart={(e, _node, dragged) => {
              if (dragging.current) return;
              dragging.current = true;
              dragCancelled.current = false;
              const lockedCount = dragged.filter((n) => lockedIds.has(n.id)).length;
              if (lockedCount > 0) notify(`所选中有 ${lockedCount} 个已锁定节点，未移动`);
              history.startDrag();
              const moving = dragged.filter((n) => !lockedIds.has(n.id)).map((n) => n.id);
              if (e.altKey && moving.length > 0) {
                // The copies are placed where the originals were; at the drop the two swap places, so the copies are the ones that moved.
                const copy = copyCanvasNodes(runner.nodes, runner.edges, moving, { x: 0, y: 0 }, ids);
                const unselected = copy.nodes.map((n) => ({ ...n, selected: false }));
                editNodes((ns) => insertPastedNodes(ns, runner.nodes, unselected, copy.idMap));
                editEdges((es) => [...es, ...copy.edges]);
                altCopy.current = { idMap: copy.idMap, start: new Map(runner.nodes.filter((n) => copy.idMap.has(n.id)).map((n) => [n.id, n.position])) };
              }
            }}
            onNodeDragStop={() => {
              if (!dragging.current) return;
              dragging.current = false;
              const alt = altCopy.current;
              altCopy.current = null;
              if (alt && !dragCancelled.current) {
                const dropped = new Map(runner.nodes.filter((n) => alt.idMap.has(n.id)).map((n) => [alt.idMap.get(n.id)!, n.position]));
                const copies = new Set(alt.idMap.values());
                editNodes((ns) =>
                  ns.map((n) => {
                    if (alt.start.has(n.id)) return { ...n, position: alt.start.get(n.id)!, selected: false };
                    if (copies.has(n.id)) return { ...n, position: dropped.get(n.id) ?? n.position, selected: true };
                    return n;
                  }),
                );
              }
              if (!dragCancelled.current) history.stopDrag();
              dragCancelled.current = false;
            }}
            onNodeClick={(e, node) => {
              if ((e.target as Element).closest('[data-canvas-settings-trigger], .canvas-node__results')) return;
              setCreateMenu(null);
              setSettings(null);
              if (lowDetail) setComposerId(null);
              else setComposerId(node.type === 'generate' || node.type === 'video' ? node.id : null);
            }}
            onPaneClick={() => {
              if (createMenu && Date.now() - createMenu.openedAt < 400) return;
              setCreateMenu(null);
              setSettings(null);
              setComposerId(null);
            }}
            onNodeContextMenu={(e, node) => {
              e.preventDefault();
              const chosen = node.selected ? runner.nodes.filter((n) => n.selected).map((n) => n.id) : [node.id];
              if (!node.selected) selectOnly(new Set([node.id]));
              openContextMenu(e.clientX, e.clientY, chosen, node.type === 'group' && chosen.length === 1 ? node.id : undefined);
            }}
            onSelectionContextMenu={(e) => {
              e.preventDefault();
              openContextMenu(e.clientX, e.clientY, runner.nodes.filter((n) => n.selected).map((n) => n.id));
            }}
            onPaneContextMenu={(e) => {
              e.preventDefault();
              openContextMenu(e.clientX, e.clientY, runner.nodes.filter((n) => n.selected).map((n) => n.id));
            }}
            elevateNodesOnSelect={false}
            zoomOnDoubleClick={false}
            connectionRadius={72}
            minZoom={MIN_ZOOM}
            snapToGrid={snap}
            snapGrid={[22, 22]}
            selectionOnDrag={boxSelect}
            selectionMode={SelectionMode.Partial}
            panOnDrag={!boxSelect}
            panActivationKeyCode={null}
            selectionKeyCode={null}
            nodesDraggable={!handMode}
            nodeDragThreshold={boxSelect ? 3 : 1}
            multiSelectionKeyCode={active ? ['Control', 'Meta'] : null}
            deleteKeyCode={null}
            disableKeyboardA11y={!active}
            colorMode="light"
            onlyRenderVisibleElements={nodes.length > VISIBLE_ONLY_ABOVE}
            proOptions={{ hideAttribution: true }}
          >
            <Background variant={BackgroundVariant.Dots} gap={22} size={1} color="var(--line-strong)" />
          </ReactFlow>

          <div className="canvas-top-tools">
            <button type="button" className="button primary canvas-run-all" title="按依赖继续失败与空闲分支，保留已完成和在途任务" onClick={() => (props.onStartWorkflowRun ? props.onStartWorkflowRun() : notify(RUN_UNAVAILABLE))}>
              {props.runRecordExists ? '继续未完成工作流' : '运行全部工作流'}
            </button>
            {props.onResetCanvas ? (
              <button type="button" className="button secondary" onClick={() => Promise.resolve(props.onResetCanvas!()).catch(() => notify('重置状态保存失败，请重试'))}>
                重置节点状态
              </button>
            ) : null}
            <details className="canvas-presets" open={presetsOpen} onToggle={(e) => setPresetsOpen(e.currentTarget.open)}>
              <summary>工作预设</summary>
              {WORKFLOW_PRESETS.map((p) => (
                <button key={p.id} type="button" className="button secondary" title={p.instruction} onClick={() => applyPreset(p.id)}>
                  {p.label}
                </button>
              ))}
            </details>
            <button
              type="button"
              role="switch"
              aria-checked={snap}
              className="canvas-snap-toggle"
              onClick={() => {
                writeSnap(services.preferences, !snap);
                setSnap(!snap);
              }}
            >
              网格吸附 <span>{snap ? '开' : '关'}</span>
            </button>
            {toolbar ? (
              <div className="canvas-selection-toolbar" role="toolbar" aria-label="所选节点操作">
                <span>已选 {selected.length} 个节点</span>
                <div role="group" aria-label="运行所选节点">
                  {toolbar.helpwrites > 0 ? (
                    <button
                      type="button"
                      className={`button ${toolbar.generates > 0 ? 'secondary' : 'primary'}`}
                      disabled={toolbar.hw.runnableIds.length === 0}
                      title={`可运行 ${toolbar.hw.runnableIds.length} / 所选 ${toolbar.helpwrites} 个帮写节点，${toolbar.hw.skipped.length} 个将跳过`}
                      onClick={() => runBatch('helpwrite', selected.map((n) => n.id))}
                    >
                      运行帮写 {toolbar.hw.runnableIds.length}/{toolbar.helpwrites}
                    </button>
                  ) : null}
                  {toolbar.generates > 0 ? (
                    <>
                      <button
                        type="button"
                        className="button primary"
                        title={`可运行 ${toolbar.gen.runnableIds.length} / 所选 ${toolbar.generates} 个生图节点，${toolbar.gen.skipped.length} 个将跳过`}
                        onClick={() => runBatch('generate', selected.map((n) => n.id))}
                      >
                        运行生图 {toolbar.gen.runnableIds.length}/{toolbar.generates}
                      </button>
                      <span title={`${toolbar.gen.totalCredits} 图币`}>
                        {toolbar.gen.totalImages} 张 · 约 {formatCredits(toolbar.gen.totalCredits)} 图币
                      </span>
                    </>
                  ) : null}
                </div>
                {toolbar.hw.skipped.length + toolbar.gen.skipped.length > 0 ? (
                  <details className="canvas-preparation-list">
                    <summary>需处理 {toolbar.hw.skipped.length + toolbar.gen.skipped.length} 个</summary>
                    {[...toolbar.hw.skipped, ...toolbar.gen.skipped].map((s) => (
                      <button key={s.id} type="button" onClick={() => locateNodes(s.targetIds.length > 0 ? s.targetIds : [s.id])}>
                        <b>{canvasNodeLabel(runner.nodes.find((n) => n.id === s.id)!)}</b> {s.reason}
                      </button>
                    ))}
                  </details>
                ) : null}
                {toolbar.comparable.length >= 2 ? (
                  <button type="button" className="button secondary" onClick={() => compare(toolbar.comparable)}>
                    比较结果 {toolbar.comparable.length}
                  </button>
                ) : null}
                <div role="group" aria-label="组织节点">
                  <button type="button" className="button secondary" disabled={!toolbar.groupable} onClick={() => createGroup(selected.map((n) => n.id))}>
                    创建节点组
                  </button>
                </div>
              </div>
            ) : null}
          </div>

          {nodes.length === 0 ? (
            <div className="canvas-empty">
              <button
                type="button"
                className="button primary"
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  setCreateMenu({ mode: 'create', x: r.left, y: r.bottom + 4, flow: toFlow(r.left, r.bottom + 40), openedAt: Date.now() });
                }}
              >
                添加节点
              </button>
              <button type="button" className="button secondary" onClick={() => setPresetsOpen(true)}>
                工作预设
              </button>
            </div>
          ) : null}

          {props.runPanels || (props.runBatches && props.runBatches.length > 0) ? (
            <div className="canvas-batches">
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

          {findOpen ? (
            <div className="canvas-search-panel" role="search" aria-label="查找画布节点" onKeyDown={(e) => e.key === 'Escape' && setFindOpen(false)}>
              <div className="canvas-search-panel__head">
                <h3>查找节点</h3>
                <button type="button" aria-label="关闭查找" onClick={() => setFindOpen(false)}>
                  ×
                </button>
              </div>
              <input aria-label="组名、内容或状态" placeholder="组名、内容，或“需要处理”" value={findQuery} autoFocus onChange={(e) => setFindQuery(e.target.value)} />
              <p>{found.length} 个匹配节点</p>
              {found.length === 0 ? <p>没有匹配节点，试试其他关键词。</p> : null}
              <div className="canvas-search-panel__list">
                {found.map((n) => (
                  <button key={n.id} type="button" onClick={() => locateNodes([n.id])}>
                    {canvasNodeLabel(n)} <small>{n.id.slice(-6)}</small>
                  </button>
                ))}
              </div>
            </div>
          ) : null}
        </div>

        <CanvasPerfRecorder
          active={active}
          canvas={() => wrapper.current}
          graph={() => ({ nodes: runner.nodes, edges: runner.edges, viewport: flow.getViewport() })}
          writeClipboardText={services.writeClipboardText}
        />
        {dropHover && active ? (
          <div className="canvas-drop-status" role="status">
            松开以导入图片或视频
          </div>
        ) : null}
        {active && media && splitNodeId && runner.nodes.some((n) => n.id === splitNodeId) ? (
          <ImageGridSplitDialog
            node={runner.nodes.find((n) => n.id === splitNodeId)!}
            port={media}
            toAssetUrl={services.toAssetUrl}
            ids={ids}
            onClose={() => setSplitNodeId(null)}
            onAdd={(made) => {
              editNodes((ns) => [...ns.map((n) => (n.selected ? { ...n, selected: false } : n)), ...made]);
              notify(`已添加 ${made.filter((n) => n.type === 'image').length} 张切片`);
            }}
          />
        ) : null}
        {notice ? (
          <div className="canvas-notice" role="status">
            {notice}
          </div>
        ) : null}
        {deletion ? (
          <div className="canvas-delete-recovery" role="status">
            <span>{deletionNoticeText(deletion.count, deletion.running)}</span>
            <button
              type="button"
              className="button secondary"
              disabled={history.latestToken !== deletion.token}
              title={history.latestToken !== deletion.token ? '已有后续编辑，请按 Ctrl+Z 依次撤销' : '恢复刚才移除的节点和连线'}
              onClick={() => {
                if (history.undoToken(deletion.token)) setDeletion(null);
              }}
            >
              撤销
            </button>
            <button type="button" aria-label="关闭删除提示" onClick={() => setDeletion(null)}>
              ×
            </button>
          </div>
        ) : null}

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
            groups={createGroups(createMenu)}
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
          <div className="canvas-name-dialog" role="dialog" aria-modal="true" aria-label="修改节点组名称">
            <form
              onSubmit={(e) => {
                e.preventDefault();
                const name = rename.name.trim();
                if (!name) {
                  setRename({ ...rename, error: '请填写名称' });
                  return;
                }
                editNodes((ns) => patchNodeData(ns, rename.id, { name }));
                setRename(null);
                focusCanvas();
              }}
              onKeyDown={(e) => e.key === 'Escape' && setRename(null)}
            >
              <h3>修改节点组名称</h3>
              <label>
                名称
                <input value={rename.name} autoFocus onChange={(e) => setRename({ ...rename, name: e.target.value, error: '' })} />
              </label>
              {rename.error ? <p role="alert">{rename.error}</p> : null}
              <button type="button" className="button secondary" onClick={() => setRename(null)}>
                取消
              </button>
              <button type="submit" className="button primary">
                保存名称
              </button>
            </form>
          </div>
        ) : null}
      </div>
    </NodeActionsContext.Provider>
    </PreviewContext.Provider>
  );
}

interface NavigationProps {
  zoom: number;
  hasSelection: boolean;
  returnPoint: unknown;
  onZoomIn(): void;
  onZoomOut(): void;
  onZoomReset(): void;
  onFitAll(): void;
  onLocateSelected(): void;
  onToggleFind(): void;
  onReturn(): void;
}

/** The navigation with the current zoom: only it draws again on every zoom step. */
function LiveCanvasNavigation(p: Omit<NavigationProps, 'zoom'>) {
  const zoom = useStore((s) => s.transform[2]);
  return <CanvasNavigation {...p} zoom={zoom} />;
}

export function CanvasNavigation(p: NavigationProps) {
  const percent = Math.round(p.zoom * 100);
  const overview = percent < 50;
  return (
    <div className="canvas-navigation" aria-label="画布视图操作">
      <div role="group" aria-label="缩放控制">
        <button type="button" aria-label="缩小画布" title="缩小" disabled={p.zoom <= 0.2} onClick={p.onZoomOut}>
          −
        </button>
        <button type="button" aria-label={`当前缩放 ${percent}%，点击恢复 100%`} title={overview ? '放大到 50% 以上显示节点详情' : '恢复 100%'} onClick={p.onZoomReset}>
          {percent}%{overview ? ' 概览' : ''}
        </button>
        <button type="button" aria-label="放大画布" title="放大" onClick={p.onZoomIn}>
          +
        </button>
      </div>
      <div role="group" aria-label="定位画布">
        <button type="button" onClick={p.onFitAll}>
          显示全部
        </button>
        <button type="button" disabled={!p.hasSelection} title={p.hasSelection ? '将选中节点移到视野中' : '先选择需要定位的节点'} onClick={p.onLocateSelected}>
          定位选中
        </button>
        <button type="button" title="查找组名、内容和需要处理的节点 · Ctrl+F" onClick={p.onToggleFind}>
          查找
        </button>
        {p.returnPoint ? (
          <button type="button" onClick={p.onReturn}>
            返回上一视野
          </button>
        ) : null}
      </div>
      <details className="canvas-help">
        <summary aria-label="操作说明" title="操作说明 · 画布快捷键">
          ?
        </summary>
        <dl>
          {[
            ['Ctrl + 拖动空白', '框选多个节点'], ['Ctrl + 点击节点', '添加或取消选择'], ['Alt + 拖动节点', '复制并拖出副本'], ['Ctrl + C / V', '复制 / 粘贴节点'],
            ['Ctrl + Z / Y / Shift + Z', '撤销 / 重做'], ['Ctrl + V', '选中图片节点时粘贴图片会替换'], ['空格 + 拖动', '临时移动画布'], ['Esc', '取消当前拖动或连线'],
            ['Ctrl + F', '查找画布节点'], ['双击空白 / 右键', '新建节点 / 批量操作'],
          ].map(([key, meaning]) => (
            <div key={key}>
              <dt>{key}</dt>
              <dd>{meaning}</dd>
            </div>
          ))}
        </dl>
      </details>
    </div>
  );
}
