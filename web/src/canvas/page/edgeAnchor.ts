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

const sameBox = (a: NodeBox | null, b: NodeBox | null) =>
  a === b || (a !== null && b !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

/** Whether both ends keep their boxes (an unknown box stays unknown). */
export const sameEndBoxes = (a: EndBoxes, b: EndBoxes) => sameBox(a[0], b[0]) && sameBox(a[1], b[1]);
export type EndBoxes = readonly [NodeBox | null, NodeBox | null];

// React Flow measures a node's connection points again each time the node is drawn, from its box on
// screen: below 100 % the reading differs from the last by some hundred-thousandths of a canvas unit,
// while a real move or resize is at least a screen pixel.
const SAME_POINT = 1e-3;
const COORDINATES = new Set(['sourceX', 'sourceY', 'targetX', 'targetY']);

/** Whether an edge's props differ only by the noise of a measurement (its end points within `SAME_POINT`). */
export function sameEdgeProps(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    const [x, y] = [a[key], b[key]];
    if (Object.is(x, y)) continue;
    if (!COORDINATES.has(key) || typeof x !== 'number' || typeof y !== 'number' || !(Math.abs(x - y) < SAME_POINT)) return false;
  }
  return true;
}
