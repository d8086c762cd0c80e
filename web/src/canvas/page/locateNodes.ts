// Bringing nodes into view: locating (select exactly them and frame them, the
// old view kept as the return point), requests from elsewhere handled once per
// token, and the seam through which outside edits (the assistant) reach the
// page's history and ask for focus, waiting while the canvas is hidden.

import { useCallback, useEffect, useRef, type RefObject } from 'react';
import type { useReactFlow } from '@xyflow/react';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { CanvasHistory } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface LocateInputs {
  active: boolean;
  runner: CanvasRunnerPort;
  flow: ReturnType<typeof useReactFlow>;
  wrapper: RefObject<HTMLDivElement | null>;
  selectOnly(ids: ReadonlySet<string>): void;
  setFocused(focused: boolean): void;
  setReturnPoint(point: { x: number; y: number; zoom: number } | null): void;
  /** Closes the find panel, the composer and the settings overlay. */
  closePanels(): void;
  focusRequest?: { token: number | string; nodeIds: string[] } | null;
  onFocusHandled?: (token: number | string) => void;
}

export function useLocateNodes(p: LocateInputs) {
  const { active, runner, flow, wrapper, selectOnly, setFocused, setReturnPoint, closePanels, focusRequest, onFocusHandled } = p;
  const focusCanvas = useCallback(() => {
    requestAnimationFrame(() => {
      wrapper.current?.focus({ preventScroll: true });
      setFocused(true);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const locateNodes = useCallback((targetIds: string[]) => {
    if (targetIds.length === 0) return;
    setReturnPoint(flow.getViewport());
    selectOnly(new Set(targetIds));
    void flow.fitView({ nodes: targetIds.map((id) => ({ id })), padding: 0.3, maxZoom: 1, duration: 250 });
    closePanels();
    focusCanvas();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [flow, selectOnly, focusCanvas]);

  // A request from elsewhere (a history record's source, a continued plan) selects and frames its nodes once.
  const focusHandled = useRef<number | string | null>(null);
  useEffect(() => {
    if (!active || !focusRequest || focusHandled.current === focusRequest.token) return;
    focusHandled.current = focusRequest.token;
    locateNodes(focusRequest.nodeIds.filter((id) => runner.nodes.some((n) => n.id === id)));
    onFocusHandled?.(focusRequest.token);
  }, [active, focusRequest, onFocusHandled, locateNodes, runner]);

  return { focusCanvas, locateNodes };
}

/** Edits made from outside the page (the assistant) go through its history, so Ctrl+Z takes them back as one step. */
export function useEditorSeam(active: boolean, runner: CanvasRunnerPort, history: CanvasHistory, locateNodes: (ids: string[]) => void): void {
  const locateRef = useRef(locateNodes);
  locateRef.current = locateNodes;
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    const slot = runner.editor;
    if (!slot) return;
    const seam = {
      commit: (n: CanvasNode[], e: CanvasEdge[]) => {
        history.onNodesChange(n);
        history.onEdgesChange(e);
      },
      setNodes: (change: (ns: CanvasNode[]) => CanvasNode[]) => history.onNodesChange(change),
      // a hidden canvas has no size to frame nodes in: the focus waits until it shows
      focus: (targetIds: string[]) => {
        if (activeRef.current) requestAnimationFrame(() => locateRef.current(targetIds));
        else slot.pendingFocus = [...targetIds];
      },
    };
    slot.current = seam;
    return () => {
      if (slot.current === seam) slot.current = null;
    };
  }, [runner, history]);
  useEffect(() => {
    const slot = runner.editor;
    if (!active || !slot?.pendingFocus) return;
    const targetIds = slot.pendingFocus;
    slot.pendingFocus = null;
    requestAnimationFrame(() => locateRef.current(targetIds));
  }, [active, runner, history]);
}
