import { BaseEdge, getBezierPath, useInternalNode, useStore, type EdgeProps } from '@xyflow/react';
import { useState, type ReactNode } from 'react';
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

function EdgeLabel({ children }: { children: ReactNode }) {
  const layer = useStore((s) => labelLayer(s.domNode));
  return layer ? createPortal(children, layer) : null;
}

/** An edge as a cubic curve with its relation at the middle and a disconnect button while selected or hovered. */
export function CanvasEdgeView(props: EdgeProps) {
  const { id, source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, selected, data, markerEnd } = props;
  const [hover, setHover] = useState(false);
  // the ends on the node sides, however large the connection points' hit areas
  const from = anchorOnSide({ x: sourceX, y: sourceY }, sourcePosition, nodeBox(useInternalNode(source)));
  const to = anchorOnSide({ x: targetX, y: targetY }, targetPosition, nodeBox(useInternalNode(target)));
  const [path, labelX, labelY] = getBezierPath({ sourceX: from.x, sourceY: from.y, targetX: to.x, targetY: to.y, sourcePosition, targetPosition, curvature: 0.25 });
  const relation = edgeRelationLabel({ data: data as JsonObject });
  const onDisconnect = (data as EdgeViewData | undefined)?.onDisconnect;
  return (
    <>
      <BaseEdge id={id} path={path} markerEnd={markerEnd} interactionWidth={18} style={{ stroke: 'var(--accent)', strokeWidth: 1.5 }} />
      <EdgeLabel>
        <div
          className="canvas-edge-label nodrag nopan"
          style={{ transform: `translate(-50%, -50%) translate(${labelX}px, ${labelY}px)` }}
          onMouseEnter={() => setHover(true)}
          onMouseLeave={() => setHover(false)}
        >
          <span>{relation}</span>
          {(selected || hover) && onDisconnect ? (
            <button type="button" className="canvas-edge-disconnect" aria-label="断开连线" title={`断开${relation}连线`} onClick={() => onDisconnect(id)}>
              ×
            </button>
          ) : null}
        </div>
      </EdgeLabel>
    </>
  );
}
