// React Flow's edit events on the canvas: node changes through the lock and
// group rules, edge selection, connections by the connection rules, and node
// drags as one undo step each (with Alt, the dragged nodes are copied).

import { applyNodeChanges, type Connection as FlowConnection, type EdgeChange, type FinalConnectionState, type NodeChange as FlowNodeChange, type Node as FlowNode, type OnConnectStartParams } from '@xyflow/react';
import { useCallback, useRef, type RefObject } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { fitGroupsToMembers } from '../document';
import { checkConnection, connectionFeedback, connectNodes } from '../editor/connections';
import { copyCanvasNodes, insertPastedNodes } from '../editor/copyPaste';
import { clampMemberMoves, filterLockedChanges, moveGroupMembers, type NodeChange } from '../editor/groups';
import type { CanvasNode, IdSource, XY } from '../nodes';
import type { CreateMenuState } from './canvasMenus';
import { menuModeFor } from './canvasPageLogic';
import type { ModifierClick } from './modifierClick';
import type { CanvasHistory, EditEdges, EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface FlowEditingInputs {
  active: boolean;
  runner: CanvasRunnerPort;
  history: CanvasHistory;
  ids: IdSource;
  catalogModels: CatalogModel[];
  videoModels: CatalogModel[];
  lockedIds: ReadonlySet<string>;
  modifierClick: ModifierClick;
  editNodes: EditNodes;
  editEdges: EditEdges;
  notify(text: string): void;
  toFlow(x: number, y: number): XY;
  setConnectingFrom(id: string | null): void;
  openCreateMenu(menu: CreateMenuState): void;
  /** Set while a connection is drawn and Escape cancels it. */
  connectionCancelled: RefObject<boolean>;
  dragging: RefObject<boolean>;
  dragCancelled: RefObject<boolean>;
}

export function useFlowEditing(p: FlowEditingInputs) {
  const { active, runner, history, ids, catalogModels, videoModels, lockedIds, modifierClick, editNodes, editEdges, notify, toFlow, setConnectingFrom, openCreateMenu } = p;
  const { connectionCancelled, dragging, dragCancelled } = p;
  const lastVerdict = useRef('');
  const altCopy = useRef<{ idMap: Map<string, string>; start: Map<string, XY> } | null>(null);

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
    // the click latch and the drag refs are the page's for its whole life
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
    openCreateMenu({ mode: menuModeFor(from.type), x: point.clientX, y: point.clientY, flow: toFlow(point.clientX, point.clientY), fromNodeId: from.id, openedAt: Date.now() });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [notify, toFlow]);

  const onConnectStart = (_e: unknown, params: OnConnectStartParams) => {
    connectionCancelled.current = false;
    setConnectingFrom(params.nodeId ?? null);
  };

  const onNodeDragStart = (e: { altKey: boolean }, _node: FlowNode, dragged: FlowNode[]) => {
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
  };

  const onNodeDragStop = () => {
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
  };

  return { onNodesChange, onEdgesChange, onConnect, onConnectEnd, onConnectStart, onNodeDragStart, onNodeDragStop };
}
