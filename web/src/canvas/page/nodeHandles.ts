// The connection points of the node components, and where React Flow finds
// them on a node it has not drawn yet. React Flow draws every node without
// known connection points once, to measure it, even when it draws only the
// nodes in view; a large canvas would open by drawing all of its nodes. With
// the node's size given as measured too, a node drawn as it was announced
// brings no size change back through the page.

import type { NodeHandle, Position } from '@xyflow/react';
import type { CanvasNode } from '../nodes';

export const OUTPUT_KINDS: ReadonlySet<string> = new Set(['image', 'generate', 'video', 'text', 'standard', 'helpwrite', 'skill', 'folder']);
export const INPUT_KINDS: ReadonlySet<string> = new Set(['generate', 'video', 'text', 'standard', 'helpwrite', 'skill', 'folder', 'model3d']);

// React Flow's own style: a 6 px point centred on the side's middle, at every zoom.
const SIZE = 6;
// the values of React Flow's `Position`, without loading React Flow with the page's rules
const LEFT = 'left' as Position;
const RIGHT = 'right' as Position;

export interface EstimatedLayout {
  measured: { width: number; height: number };
  handles: NodeHandle[];
}

/**
 * The size and points as the drawn node will have them, for a node of known size that React Flow has
 * not measured otherwise; undefined for the rest (React Flow measures the drawn node and keeps what
 * it measured, and a node drawn at another size reports it as it always does).
 */
export function estimatedLayout(node: CanvasNode): EstimatedLayout | undefined {
  const { width, height } = node;
  if (node.measured || typeof width !== 'number' || typeof height !== 'number') return undefined;
  const y = height / 2 - SIZE / 2;
  const handles: NodeHandle[] = [];
  if (INPUT_KINDS.has(node.type)) handles.push({ id: 'in', type: 'target', position: LEFT, x: -SIZE / 2, y, width: SIZE, height: SIZE });
  if (OUTPUT_KINDS.has(node.type)) handles.push({ id: 'out', type: 'source', position: RIGHT, x: width - SIZE / 2, y, width: SIZE, height: SIZE });
  return { measured: { width, height }, handles };
}
