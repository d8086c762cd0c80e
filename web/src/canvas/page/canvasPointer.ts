// The pointer on the canvas: focus follows a press, Ctrl or Cmd and a click
// toggles a node, a double-click on the pane opens the create menu, clicks
// close the menus and pick the composer, right-clicks open the context menu.

import type { ReactFlowProps } from '@xyflow/react';
import type { FocusEvent, MouseEvent, PointerEvent, RefObject } from 'react';
import type { XY } from '../nodes';
import type { ContextMenuState, CreateMenuState } from './canvasMenus';
import { isEditableTarget } from './canvasPageLogic';
import type { ModifierClick } from './modifierClick';
import type { EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface CanvasPointerInputs {
  active: boolean;
  runner: CanvasRunnerPort;
  wrapper: RefObject<HTMLDivElement | null>;
  pointer: RefObject<XY>;
  modifierClick: ModifierClick;
  lowDetail: boolean;
  createMenu: CreateMenuState | null;
  editNodes: EditNodes;
  selectOnly(ids: ReadonlySet<string>): void;
  toFlow(x: number, y: number): XY;
  setFocused(focused: boolean): void;
  setCreateMenu(menu: CreateMenuState | null): void;
  setContextMenu(menu: ContextMenuState | null): void;
  setSettings(overlay: null): void;
  setComposerId(id: string | null): void;
  openContextMenu(x: number, y: number, nodeIds: string[], groupId?: string): void;
}

type FlowPointer = Required<Pick<ReactFlowProps, 'onNodeClick' | 'onPaneClick' | 'onNodeContextMenu' | 'onSelectionContextMenu' | 'onPaneContextMenu'>>;

/** Handlers for the canvas element and for React Flow, made again on every render as inline ones would be. */
export function canvasPointerHandlers(p: CanvasPointerInputs) {
  const { active, runner, wrapper, pointer, modifierClick, lowDetail, createMenu, editNodes, selectOnly, toFlow, setFocused, setCreateMenu, setContextMenu, setSettings, setComposerId } = p;
  const canvas = {
    onFocus: () => setFocused(true),
    onBlur: (e: FocusEvent<HTMLDivElement>) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
    },
    onPointerDownCapture: (e: PointerEvent<HTMLDivElement>) => {
      modifierClick.down(e);
      if (!modifierClick.holding) return;
      window.addEventListener('pointerup', (up) => {
        const toggled = active ? modifierClick.up(up) : null;
        if (toggled) editNodes((ns) => ns.map((n) => (n.id === toggled ? { ...n, selected: !n.selected } : n)));
        // React Flow's own toggle comes with the click after the release
        setTimeout(() => modifierClick.end(), 0);
      }, { capture: true, once: true });
    },
    onPointerDown: (e: PointerEvent<HTMLDivElement>) => {
      if (!isEditableTarget(e.target as Element)) {
        wrapper.current?.focus({ preventScroll: true });
        setFocused(true);
      }
    },
    onPointerMove: (e: PointerEvent<HTMLDivElement>) => {
      pointer.current = { x: e.clientX, y: e.clientY };
    },
    onDoubleClick: (e: MouseEvent<HTMLDivElement>) => {
      const target = e.target as HTMLElement;
      if (!target.classList.contains('react-flow__pane')) return;
      setContextMenu(null);
      setCreateMenu({ mode: 'create', x: e.clientX, y: e.clientY, flow: toFlow(e.clientX, e.clientY), openedAt: Date.now() });
    },
  };
  const flow: FlowPointer = {
    onNodeClick: (e, node) => {
      if ((e.target as Element).closest('[data-canvas-settings-trigger], .canvas-node__results')) return;
      setCreateMenu(null);
      setSettings(null);
      if (lowDetail) setComposerId(null);
      else setComposerId(node.type === 'generate' || node.type === 'video' ? node.id : null);
    },
    onPaneClick: () => {
      if (createMenu && Date.now() - createMenu.openedAt < 400) return;
      setCreateMenu(null);
      setSettings(null);
      setComposerId(null);
    },
    onNodeContextMenu: (e, node) => {
      e.preventDefault();
      const chosen = node.selected ? runner.nodes.filter((n) => n.selected).map((n) => n.id) : [node.id];
      if (!node.selected) selectOnly(new Set([node.id]));
      p.openContextMenu(e.clientX, e.clientY, chosen, node.type === 'group' && chosen.length === 1 ? node.id : undefined);
    },
    onSelectionContextMenu: (e) => {
      e.preventDefault();
      p.openContextMenu(e.clientX, e.clientY, runner.nodes.filter((n) => n.selected).map((n) => n.id));
    },
    onPaneContextMenu: (e) => {
      e.preventDefault();
      p.openContextMenu(e.clientX, e.clientY, runner.nodes.filter((n) => n.selected).map((n) => n.id));
    },
  };
  return { canvas, flow };
}
