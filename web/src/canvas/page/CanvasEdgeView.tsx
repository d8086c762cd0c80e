import { BaseEdge, getBezierPath, useStore, type EdgeProps, type InternalNode, type ReactFlowState } from '@xyflow/react';
import { createContext, useContext, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { edgeRelationLabel } from '../editor/connections';
import type { JsonObject } from '../../lib/values';
import { anchorOnSide, nodeBox } from './edgeAnchor';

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

type EndNodes = readonly [InternalNode | undefined, InternalNode | undefined];

/**
 * Both end nodes, as one pair that stays the same object while neither node changes: the selector runs for
 * every drawn edge on each pan and zoom frame, so it builds nothing then.
 */
function useEndNodes(source: string, target: string): EndNodes {
  const held = useRef<EndNodes>([undefined, undefined]);
  return useStore((s: ReactFlowState) => {
    const from = s.nodeLookup.get(source);
    const to = s.nodeLookup.get(target);
    if (held.current[0] !== from || held.current[1] !== to) held.current = [from, to];
    return held.current;
  });
}

/** An edge as a cubic curve with its relation at the middle and a disconnect button while selected or hovered. */
export function CanvasEdgeView(props: EdgeProps) {
  const { id, source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, selected, data, markerEnd } = props;
  const [hover, setHover] = useState(false);
  // the ends on the node sides, however large the connection points' hit areas
  const [sourceNode, targetNode] = useEndNodes(source, target);
  const from = anchorOnSide({ x: sourceX, y: sourceY }, sourcePosition, nodeBox(sourceNode));
  const to = anchorOnSide({ x: targetX, y: targetY }, targetPosition, nodeBox(targetNode));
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
