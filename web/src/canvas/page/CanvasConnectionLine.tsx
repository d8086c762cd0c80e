// The line drawn while a connection is dragged: the edge's own curve and
// colour, starting on the node's side; its end sits on the target's side once
// it is over a connection point, else at the pointer.

import { getBezierPath, type ConnectionLineComponentProps } from '@xyflow/react';
import { anchorOnSide, nodeBox } from './edgeAnchor';

export function CanvasConnectionLine({ fromX, fromY, toX, toY, fromPosition, toPosition, fromNode, toNode, toHandle }: ConnectionLineComponentProps) {
  const from = anchorOnSide({ x: fromX, y: fromY }, fromPosition, nodeBox(fromNode));
  const to = toHandle && toNode ? anchorOnSide({ x: toX, y: toY }, toPosition, nodeBox(toNode)) : { x: toX, y: toY };
  const [path] = getBezierPath({ sourceX: from.x, sourceY: from.y, sourcePosition: fromPosition, targetX: to.x, targetY: to.y, targetPosition: toPosition, curvature: 0.25 });
  return (
    <g className={`canvas-connection-line${toHandle ? ' is-over-handle' : ''}`}>
      <path d={path} fill="none" stroke="var(--accent)" strokeWidth={1.5} strokeDasharray={toHandle ? undefined : '6 4'} />
      <circle cx={to.x} cy={to.y} r={3} fill="var(--accent)" />
    </g>
  );
}
