// Where an edge meets its node: on the side of the connection point, within
// the node's extent, so a large hit area around the point never leaves a gap
// between the line and the node.

import { Position, type InternalNode } from '@xyflow/react';
import type { XY } from '../nodes';

export interface NodeBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** The node's box in canvas units, or null while its size is unknown. */
export function nodeBox(node: InternalNode | null | undefined): NodeBox | null {
  if (!node) return null;
  const width = node.measured?.width ?? node.width;
  const height = node.measured?.height ?? node.height;
  if (!(typeof width === 'number' && width > 0 && typeof height === 'number' && height > 0)) return null;
  return { x: node.internals.positionAbsolute.x, y: node.internals.positionAbsolute.y, width, height };
}

/** The point on the node's side of `side`, at the connection point's height (or offset) clamped to the node. */
export function anchorOnSide(point: XY, side: Position, box: NodeBox | null): XY {
  if (!box) return point;
  const bottom = box.y + box.height;
  const right = box.x + box.width;
  switch (side) {
    case Position.Left:
      return { x: box.x, y: clamp(point.y, box.y, bottom) };
    case Position.Right:
      return { x: right, y: clamp(point.y, box.y, bottom) };
    case Position.Top:
      return { x: clamp(point.x, box.x, right), y: box.y };
    case Position.Bottom:
      return { x: clamp(point.x, box.x, right), y: bottom };
    default:
      return point;
  }
}
