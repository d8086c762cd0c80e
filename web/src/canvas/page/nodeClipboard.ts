// Copying nodes puts only a marker on the system clipboard; the nodes stay with
// the page, so a paste of that marker (and only of that one) brings them back.

import { useCallback, useRef, type RefObject } from 'react';
import { copyCanvasNodes, insertPastedNodes, pasteOffset } from '../editor/copyPaste';
import { memberIdsOf } from '../editor/groups';
import type { CanvasEdge, CanvasNode, IdSource, XY } from '../nodes';
import type { EditEdges, EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

const NODE_MARKER = 'lumidra:nodes:';

interface Copied {
  token: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  ids: string[];
  pastes: number;
}

export interface NodeClipboardInputs {
  runner: CanvasRunnerPort;
  ids: IdSource;
  /** A version-4 UUID for the marker, when the host gives one. */
  services: { uuid?: () => string };
  pointer: RefObject<XY>;
  /** The canvas point under a screen point, snapped as new nodes are. */
  anchorAt(x: number, y: number): XY;
  editNodes: EditNodes;
  editEdges: EditEdges;
  notify(text: string): void;
}

export function useNodeClipboard(p: NodeClipboardInputs) {
  const { runner, ids, services, pointer, anchorAt, editNodes, editEdges, notify } = p;
  const copied = useRef<Copied | null>(null);

  const pasteCopied = useCallback((inPlace: boolean) => {
    const memory = copied.current;
    if (!memory) return false;
    const anchor = anchorAt(pointer.current.x, pointer.current.y);
    const offset = inPlace ? { x: 0, y: 0 } : pasteOffset(memory.nodes, memory.ids, anchor, memory.pastes);
    if (!inPlace) memory.pastes += 1;
    const copy = copyCanvasNodes(memory.nodes, memory.edges, memory.ids, offset, ids);
    editNodes((ns) => insertPastedNodes(ns.map((n) => (n.selected ? { ...n, selected: false } : n)), memory.nodes, copy.nodes, copy.idMap));
    editEdges((es) => [...es, ...copy.edges]);
    notify(`已${inPlace ? '原位' : ''}粘贴 ${copy.nodes.length} 个节点`);
    return true;
  }, [anchorAt, pointer, ids, editNodes, editEdges, notify]);

  /** The copy event over the canvas: the selected nodes (with the members of selected groups) are remembered. */
  const copySelection = useCallback((e: ClipboardEvent) => {
    const chosen = runner.nodes.filter((n) => n.selected);
    if (chosen.length === 0) return;
    const token = services.uuid?.() ?? ids.v4();
    const wanted = new Set(chosen.map((n) => n.id));
    for (const n of chosen) if (n.type === 'group') memberIdsOf(n).forEach((id) => wanted.add(id));
    copied.current = { token, nodes: runner.nodes, edges: runner.edges, ids: [...wanted], pastes: 0 };
    e.clipboardData?.setData('text/plain', `${NODE_MARKER}${token}`);
    e.preventDefault();
    notify(`已复制 ${wanted.size} 个节点`);
  }, [runner, services, ids, notify]);

  /** Whether the clipboard text is the marker of the nodes copied last. */
  const holdsCopiedNodes = useCallback((text: string) => text.startsWith(NODE_MARKER) && copied.current !== null && text === `${NODE_MARKER}${copied.current.token}`, []);

  const hasCopiedNodes = () => copied.current !== null;

  return { pasteCopied, copySelection, holdsCopiedNodes, hasCopiedNodes };
}
