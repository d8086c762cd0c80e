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

interface HeldEnds {
  source: string;
  target: string;
  from?: InternalNode;
  to?: InternalNode;
  boxes: EndBoxes;
  listeners: Set<() => void>;
}

/**
 * The end boxes of the drawn edges of one canvas, read from its node lookup. A store subscription of
 * each edge would run on every pan and zoom frame for every drawn edge: here the canvas tells the index
 * once when its nodes may have changed, and only the edges whose end boxes changed hear of it.
 */
export class EdgeEndIndex {
  private readonly held = new Map<string, HeldEnds>();

  constructor(private readonly lookup: () => ReadonlyMap<string, InternalNode>) {}

  private entry(id: string, source: string, target: string): HeldEnds {
    let h = this.held.get(id);
    if (!h || h.source !== source || h.target !== target) {
      h = { source, target, boxes: [null, null], listeners: h?.listeners ?? new Set() };
      this.held.set(id, h);
    }
    return h;
  }

  /** Edge `id`'s end boxes: the same pair while neither end node's box changes. */
  boxes(id: string, source: string, target: string): EndBoxes {
    const h = this.entry(id, source, target);
    const nodes = this.lookup();
    const from = nodes.get(source);
    const to = nodes.get(target);
    if (h.from !== from || h.to !== to) {
      h.from = from;
      h.to = to;
      const boxes: EndBoxes = [nodeBox(from), nodeBox(to)];
      if (!sameEndBoxes(boxes, h.boxes)) h.boxes = boxes;
    }
    return h.boxes;
  }

  subscribe(id: string, source: string, target: string, listener: () => void): () => void {
    const listeners = this.entry(id, source, target).listeners;
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && this.held.get(id)?.listeners === listeners) this.held.delete(id);
    };
  }

  /** The nodes may have moved, changed size or been measured: tells each edge whose end boxes changed. */
  nodesChanged(): void {
    for (const [id, h] of this.held) {
      // drawn but never shown (a render React threw away)
      if (h.listeners.size === 0) {
        this.held.delete(id);
        continue;
      }
      const before = h.boxes;
      if (this.boxes(id, h.source, h.target) !== before) for (const listener of [...h.listeners]) listener();
    }
  }
}
