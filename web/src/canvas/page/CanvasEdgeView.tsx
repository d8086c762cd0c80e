import { BaseEdge, getBezierPath, useStore, useStoreApi, type EdgeProps, type ReactFlowState } from '@xyflow/react';
import { createContext, memo, useCallback, useContext, useState, useSyncExternalStore, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { edgeRelationLabel } from '../editor/connections';
import type { JsonObject } from '../../lib/values';
import { anchorOnSide, EdgeEndIndex, sameEdgeProps, type EndBoxes } from './edgeAnchor';

export interface EdgeViewData extends JsonObject {
  onDisconnect?: (edgeId: string) => void;
}

// React Flow's own label renderer looks its layer up in the page on every change of the view, once for
// each edge drawn: here the layer is found once and kept while it is in the page.
const layers = new WeakMap<HTMLElement, HTMLElement>();
function labelLayer(domNode: HTMLElement | null): HTMLElement | null {
  if (!domNode) return null;
  const held = layers.get(domNode);
  if (held?.isConnected) return held;
  const found = domNode.querySelector<HTMLElement>('.react-flow__edgelabel-renderer');
  if (found) layers.set(domNode, found);
  return found;
}

// Every store subscription runs on each frame of a pan or zoom, once per drawn edge: the page looks the
// layer up once for all of its edges.
const EdgeLabelLayer = createContext<HTMLElement | null | undefined>(undefined);

/** Hands the edges below it the label layer of the canvas they are drawn in. */
export function EdgeLabelLayerProvider({ children }: { children: ReactNode }) {
  const layer = useStore((s) => labelLayer(s.domNode));
  return <EdgeLabelLayer.Provider value={layer}>{children}</EdgeLabelLayer.Provider>;
}

function OwnLabelLayer({ children }: { children: ReactNode }) {
  const layer = useStore((s) => labelLayer(s.domNode));
  return layer ? createPortal(children, layer) : null;
}

function EdgeLabel({ children }: { children: ReactNode }) {
  const layer = useContext(EdgeLabelLayer);
  if (layer === undefined) return <OwnLabelLayer>{children}</OwnLabelLayer>;
  return layer ? createPortal(children, layer) : null;
}

/** Whether a store change only moved the view (each pan and zoom frame), which moves no node. */
function viewMovedOnly(s: ReactFlowState, prev: ReactFlowState): boolean {
  if (s.transform === prev.transform) return false;
  for (const key in s) if (key !== 'transform' && s[key as keyof ReactFlowState] !== prev[key as keyof ReactFlowState]) return false;
  return true;
}

// One index of end boxes per canvas, told of node changes by one store subscription of its own (React
// Flow updates its node lookup in place, so a measurement may change no key of the store at all). Kept by
// the store's `getState`, the one part of `useStoreApi`'s answer that is the same for every component.
const endIndexes = new WeakMap<object, EdgeEndIndex>();
function endIndex(store: ReturnType<typeof useStoreApi>): EdgeEndIndex {
  let index = endIndexes.get(store.getState);
  if (!index) {
    const made = new EdgeEndIndex(() => store.getState().nodeLookup);
    store.subscribe((s, prev) => {
      if (!viewMovedOnly(s, prev)) made.nodesChanged();
    });
    endIndexes.set(store.getState, made);
    index = made;
  }
  return index;
}

/**
 * The boxes of both end nodes, as one pair that stays the same object while neither box changes: a node
 * measured again (each time it comes into view) keeps its box, so the edge is not drawn again.
 */
function useEndBoxes(id: string, source: string, target: string): EndBoxes {
  const index = endIndex(useStoreApi());
  const subscribe = useCallback((listener: () => void) => index.subscribe(id, source, target, listener), [index, id, source, target]);
  return useSyncExternalStore(subscribe, () => index.boxes(id, source, target));
}

/** An edge as a cubic curve with its relation at the middle and a disconnect button while selected or hovered. */
function CanvasEdgeViewInner(props: EdgeProps) {
  const { id, source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, selected, data, markerEnd } = props;
  const [hover, setHover] = useState(false);
  // the ends on the node sides, however large the connection points' hit areas
  const [sourceBox, targetBox] = useEndBoxes(id, source, target);
  const from = anchorOnSide({ x: sourceX, y: sourceY }, sourcePosition, sourceBox);
  const to = anchorOnSide({ x: targetX, y: targetY }, targetPosition, targetBox);
  const [path, labelX, labelY] = getBezierPath({ sourceX: from.x, sourceY: from.y, targetX: to.x, targetY: to.y, sourcePosition, targetPosition, curvature: 0.25 });
  const relation = edgeRelationLabel({ data: data as JsonObject });
  const onDisconnect = (data as EdgeViewData | undefined)?.onDisconnect;
  return (
    <>
      <BaseEdge id={id} path={path} markerEnd={markerEnd} interactionWidth={18} style={{ stroke: 'var(--accent)', strokeWidth: 1.5 }} />
      <EdgeLabel>
        <div className="canvas-edge-label-anchor" style={{ left: labelX, top: labelY }}>
          <div className="canvas-edge-label nodrag nopan" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
            {relation}
            {(selected || hover) && onDisconnect ? (
              <button type="button" className="canvas-edge-disconnect" aria-label="断开连线" title={`断开${relation}连线`} onClick={() => onDisconnect(id)}>
                ×
              </button>
            ) : null}
          </div>
        </div>
      </EdgeLabel>
    </>
  );
}

// React Flow draws an edge again whenever an end node is measured, which happens each time the node comes
// into view: the edge itself draws again only when it would look different.
export const CanvasEdgeView = memo(CanvasEdgeViewInner, (a, b) => sameEdgeProps(a as never, b as never));
