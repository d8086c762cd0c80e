// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { canonicalJson } from '../../lib/values';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { incomingEdges, stepInputFingerprint, stepInputs } from './planning';

// The fingerprint as it was first built: the canonical text of `{ nodes, edges }` with every edge read
// back from its text after the sort. The text written out directly must be the same, character for
// character: stored run records hold these texts.
function plainFingerprint(stepId: string, nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): string {
  const inputs = stepInputs(stepId, new Map(nodes.map((n) => [n.id, n])), incomingEdges(edges));
  const edgeList = inputs.edges
    .map((e) => canonicalJson(e))
    .sort()
    .map((text) => JSON.parse(text) as unknown);
  return canonicalJson({ nodes: inputs.nodes, edges: edgeList });
}

const node = (id: string, type: string): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data: {} });
const edge = (source: string, target: string, extra: Partial<CanvasEdge> = {}): CanvasEdge => ({ id: `${source}->${target}`, source, target, ...extra });

describe('step input fingerprints', () => {
  const nodes = [node('g', 'generate'), node('s', 'standard'), node('t', 'text'), node('h', 'helpwrite'), node('i', 'image'), node('v', 'video')];
  it.each<[string, string, CanvasEdge[]]>([
    ['no inputs', 'g', []],
    ['edges of every handle form', 'g', [
      edge('t', 'g', { sourceHandle: 'out', targetHandle: 'in', data: { kind: 'prompt' } }),
      edge('i', 'g', { data: { kind: 'reference', frameRole: 'first' } }),
      edge('h', 'g', { sourceHandle: null, targetHandle: undefined }),
    ]],
    ['through a standard, stopping at the step before', 'v', [edge('s', 'v', { data: { kind: 'prompt' } }), edge('t', 's'), edge('g', 's'), edge('t', 'g')]],
    ['keys that read as numbers, unsorted keys, nesting', 'g', [
      edge('t', 'g', { data: { z: 1, '10': [1, { b: 2, a: null }], '9': 'x', a: { d: [], c: {} } } as CanvasEdge['data'] }),
    ]],
    ['texts that JSON escapes, and numbers', 'g', [
      edge('t', 'g', { data: { kind: '"引号"\n\\ \u2028', n: -0, big: 1e21, small: 1.5e-7, odd: '\ud800' } as CanvasEdge['data'] }),
    ]],
    ['a missing source and a cycle among inputs', 'g', [edge('gone', 'g'), edge('s', 'g'), edge('t', 's'), edge('s', 't')]],
    ['the same pair twice', 'g', [edge('t', 'g', { id: 'a' }), edge('t', 'g', { id: 'b', data: { kind: 'prompt' } })]],
  ])('%s: the same text as the plain build', (_, stepId, edges) => {
    const expected = plainFingerprint(stepId, nodes, edges);
    expect(stepInputFingerprint(stepId, nodes, edges)).toBe(expected);
    expect(stepInputFingerprint(stepId, new Map(nodes.map((n) => [n.id, n])), edges, incomingEdges(edges))).toBe(expected);
  });
});
