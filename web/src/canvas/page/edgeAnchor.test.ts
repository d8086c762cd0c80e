import { Position, type InternalNode } from '@xyflow/react';
import { describe, expect, it } from 'vitest';
import { anchorOnSide, nodeBox } from './edgeAnchor';

const box = { x: 100, y: 200, width: 240, height: 180 };

describe('anchorOnSide', () => {
  it.each([
    ['left, inside the height', Position.Left, { x: 78, y: 290 }, { x: 100, y: 290 }],
    ['left, above the node', Position.Left, { x: 78, y: 150 }, { x: 100, y: 200 }],
    ['right, below the node', Position.Right, { x: 362, y: 420 }, { x: 340, y: 380 }],
    ['top, left of the node', Position.Top, { x: 60, y: 180 }, { x: 100, y: 200 }],
    ['bottom, inside the width', Position.Bottom, { x: 220, y: 400 }, { x: 220, y: 380 }],
  ])('%s', (_name, side, point, want) => {
    expect(anchorOnSide(point, side, box)).toEqual(want);
  });

  it('leaves the point where the node has no known size', () => {
    expect(anchorOnSide({ x: 5, y: 6 }, Position.Left, null)).toEqual({ x: 5, y: 6 });
  });
});

describe('nodeBox', () => {
  const node = (measured: { width?: number; height?: number }, width?: number) =>
    ({ measured, width, internals: { positionAbsolute: { x: 10, y: 20 } } }) as unknown as InternalNode;
  it.each([
    ['measured', node({ width: 200, height: 100 }), { x: 10, y: 20, width: 200, height: 100 }],
    ['width without a measured height', node({}, 200), null],
    ['zero size', node({ width: 0, height: 0 }), null],
    ['no node', undefined, null],
  ])('%s', (_name, n, want) => {
    expect(nodeBox(n)).toEqual(want);
  });
});
