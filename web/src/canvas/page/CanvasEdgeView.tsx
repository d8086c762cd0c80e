import { BaseEdge, getBezierPath, useStore, type EdgeProps, type ReactFlowState } from '@xyflow/react';
import { createContext, useContext, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { edgeRelationLabel } from '../editor/connections';
import type { JsonObject } from '../../lib/values';
import { anchorOnSide, nodeBox, type NodeBox } from './edgeAnchor';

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

// NaN stands for a size not yet known: Object.is holds it equal to itself.
const sameNumbers = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
const flat = (box: NodeBox | null) => (box ? [box.x, box.y, box.width, box.height] : [NaN, NaN, NaN, NaN]);
const unflat = ([x = NaN, y = NaN, width = NaN, height = NaN]: readonly number[]): NodeBox | null => (Number.isNaN(x) ? null : { x, y, width, height });

/** Both end nodes' boxes as plain numbers, so the edge draws again only when one of them changes. */
function useEndBoxes(source: string, target: string): [NodeBox | null, NodeBox | null] {
  const boxes = useStore(
    (s: ReactFlowState) => [...flat(nodeBox(s.nodeLookup.get(source))), ...flat(nodeBox(s.nodeLookup.get(target)))],
    sameNumbers,
  );
  return [unflat(boxes.slice(0, 4)), unflat(boxes.slice(4))];
}

/** An edge as a cubic curve with its relation at the middle and a disconnect button while selected or hovered. */
export function CanvasEdgeView(props: EdgeProps) {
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
