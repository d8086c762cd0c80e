import { BaseEdge, getBezierPath, useStore, type EdgeProps, type InternalNode, type ReactFlowState } from '@xyflow/react';
import { createContext, memo, useContext, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { edgeRelationLabel } from '../editor/connections';
import type { JsonObject } from '../../lib/values';
import { anchorOnSide, nodeBox, sameEdgeProps, sameEndBoxes, type EndBoxes } from './edgeAnchor';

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

/**
 * The boxes of both end nodes, as one pair that stays the same object while neither box changes: the
 * selector runs for every drawn edge on each pan and zoom frame, and a node measured again (each time it
 * comes into view) keeps its box, so neither builds anything nor draws the edge again.
 */
function useEndBoxes(source: string, target: string): EndBoxes {
  const held = useRef<{ from?: InternalNode; to?: InternalNode; boxes: EndBoxes }>({ boxes: [null, null] });
  return useStore((s: ReactFlowState) => {
    const from = s.nodeLookup.get(source);
    const to = s.nodeLookup.get(target);
    const h = held.current;
    if (h.from !== from || h.to !== to) {
      h.from = from;
      h.to = to;
      const boxes: EndBoxes = [nodeBox(from), nodeBox(to)];
      if (!sameEndBoxes(boxes, h.boxes)) h.boxes = boxes;
    }
    return h.boxes;
  });
}

/** An edge as a cubic curve with its relation at the middle and a disconnect button while selected or hovered. */
function CanvasEdgeViewInner(props: EdgeProps) {
  const { id, source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, selected, data, markerEnd } = props;
  const [hover, setHover] = useState(false);
  // the ends on the node sides, however large the connection points' hit areas
  const [sourceBox, targetBox] = useEndBoxes(source, target);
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
            <span>{relation}</span>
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
