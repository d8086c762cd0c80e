// The page's commands over nodes: new nodes from the create menu and the work
// presets, groups and locks of chosen nodes, and batch runs by readiness.

import { useCallback, type RefObject } from 'react';
import type { useReactFlow } from '@xyflow/react';
import type { CatalogModel } from '../../components/catalog';
import type { StandardRecord } from '../../pages/standards/records';
import { connectNodes, quoteIntoNewGenerateNode } from '../editor/connections';
import { createGroupFromSelection } from '../editor/groups';
import { batchReadiness } from '../generation/rules';
import { createCanvasNode, type CanvasEdge, type CanvasNode, type IdSource, type NodeKind, type XY } from '../nodes';
import type { CreateMenuState } from './canvasMenus';
import { buildPresetLayout, createDefaults, menuOffers, presetOrigin, setLocked, WORKFLOW_PRESETS, type PresetId } from './canvasPageLogic';
import type { EditEdges, EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface NodeCommandsInputs {
  runner: CanvasRunnerPort;
  ids: IdSource;
  flow: ReturnType<typeof useReactFlow>;
  wrapper: RefObject<HTMLDivElement | null>;
  catalogModels: CatalogModel[];
  videoModels: CatalogModel[];
  standards: StandardRecord[];
  catalogReady: boolean;
  onRunHelpWrite?: (ids: string[], rerun: boolean) => void;
  onRunGenerateBatch?: (ids: string[]) => void;
  editNodes: EditNodes;
  editEdges: EditEdges;
  addNodes(made: CanvasNode[], madeEdges?: CanvasEdge[]): void;
  notify(text: string): void;
  placeAt(p: XY): XY;
  toFlow(x: number, y: number): XY;
  setComposerId(id: string | null): void;
  setReturnPoint(point: { x: number; y: number; zoom: number } | null): void;
  closeTransients(): void;
  focusCanvas(): void;
}

export function useNodeCommands(p: NodeCommandsInputs) {
  const { runner, ids, flow, wrapper, catalogModels, videoModels, standards, catalogReady, onRunHelpWrite, onRunGenerateBatch, editNodes, editEdges, addNodes, notify } = p;
  const { placeAt, toFlow, setComposerId, setReturnPoint, closeTransients, focusCanvas } = p;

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

  const runBatch = useCallback((kind: 'generate' | 'helpwrite', batchIds: string[], rerun = false) => {
    const set = new Set(batchIds);
    const pool = runner.nodes.map((n) => ({ ...n, selected: set.has(n.id) }));
    const out = batchReadiness(pool, runner.edges, kind, catalogModels, standards, catalogReady, rerun);
    if (out.runnableIds.length === 0) {
      notify(out.skipped[0]?.reason ?? '没有可运行的节点');
      return;
    }
    if (kind === 'helpwrite') onRunHelpWrite?.(out.runnableIds, rerun);
    else onRunGenerateBatch?.(out.runnableIds);
  }, [runner, catalogModels, standards, catalogReady, notify, onRunHelpWrite, onRunGenerateBatch]);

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
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
    notify(`已添加${WORKFLOW_PRESETS.find((x) => x.id === preset)!.label}布局。`);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placeAt, toFlow, runner, catalogModels, videoModels, ids, editNodes, editEdges, closeTransients, flow, focusCanvas, notify]);

  return { createGroup, lockNodes, runBatch, createFromMenu, applyPreset };
}
