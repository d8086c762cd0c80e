import { Position, type InternalNode } from '@xyflow/react';
import { describe, expect, it, vi } from 'vitest';
import { anchorOnSide, EdgeEndIndex, nodeBox, sameEdgeProps, sameEndBoxes } from './edgeAnchor';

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

describe('sameEdgeProps', () => {
  const data = { kind: 'reference' };
  const edge = { id: 'e1', source: 'a', target: 'b', sourceX: 340, sourceY: 80, targetX: 400, targetY: 80, selected: false, data };
  it.each([
    ['the same props', {}, true],
    ['an end point measured again', { sourceY: 79.99996948242188, targetX: 400.0001220703125 }, true],
    ['an end moved by a screen pixel at 20 %', { targetY: 85 }, false],
    ['an end moved by two thousandths', { sourceX: 340.002 }, false],
    ['another selection', { selected: true }, false],
    ['other data', { data: { kind: 'reference' } }, false],
    ['a prop added', { markerEnd: 'url(#m)' }, false],
  ])('%s', (_name, change, want) => {
    expect(sameEdgeProps(edge, { ...edge, ...change })).toBe(want);
  });
});

describe('sameEndBoxes', () => {
  const a = { x: 0, y: 0, width: 240, height: 160 };
  it.each([
    ['equal boxes in new objects', [a, null], [{ ...a }, null], true],
    ['a box that became known', [null, null], [null, a], false],
    ['a resized end', [a, a], [a, { ...a, height: 161 }], false],
  ] as const)('%s', (_name, x, y, want) => {
    expect(sameEndBoxes(x, y)).toBe(want);
  });
});

describe('EdgeEndIndex', () => {
  const internal = (x: number, width = 240) => ({ measured: { width, height: 160 }, internals: { positionAbsolute: { x, y: 0 } } }) as unknown as InternalNode;
  const setUp = () => {
    const lookup = new Map([['a', internal(0)], ['b', internal(300)], ['c', internal(600)]]);
    const index = new EdgeEndIndex(() => lookup);
    const ab = vi.fn();
    const bc = vi.fn();
    index.boxes('ab', 'a', 'b');
    index.boxes('bc', 'b', 'c');
    const stopAb = index.subscribe('ab', 'a', 'b', ab);
    index.subscribe('bc', 'b', 'c', bc);
    return { lookup, index, ab, bc, stopAb };
  };

  it('keeps the pair while a node is measured again to the same box, and tells no edge', () => {
    const { lookup, index, ab, bc } = setUp();
    const before = index.boxes('ab', 'a', 'b');
    lookup.set('b', internal(300));
    index.nodesChanged();
    expect(index.boxes('ab', 'a', 'b')).toBe(before);
    expect(ab).not.toHaveBeenCalled();
    expect(bc).not.toHaveBeenCalled();
  });

  it('tells only the edges whose end moved', () => {
    const { lookup, index, ab, bc } = setUp();
    lookup.set('c', internal(640));
    index.nodesChanged();
    expect(ab).not.toHaveBeenCalled();
    expect(bc).toHaveBeenCalledTimes(1);
    expect(index.boxes('bc', 'b', 'c')[1]).toEqual({ x: 640, y: 0, width: 240, height: 160 });
  });

  it('tells an edge no more once it stopped listening', () => {
    const { lookup, index, ab, stopAb } = setUp();
    stopAb();
    lookup.set('a', internal(20));
    index.nodesChanged();
    expect(ab).not.toHaveBeenCalled();
  });
});
