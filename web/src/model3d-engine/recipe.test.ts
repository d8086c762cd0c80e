import { describe, expect, it } from 'vitest';
import {
  BEVEL_FLIP,
  BEVEL_SPIKE,
  bevelProfileSteps,
  checkProfilePolyline,
  MODEL_TOO_LARGE,
  normalizeRecipe,
  RECIPE_PREFIX,
  RECIPE_REASONS as R,
  type Geometry,
  type Point2,
} from './recipe';
import { smoothProfilePoints } from './smoothProfile';
import { estimateVertices, planTessellation } from './tessellation';

type Json = Record<string, any>;
const part = (geometry: Json, extra: Json = {}): Json => ({
  id: 'body',
  name: '机身',
  position: [0, 0, 0],
  rotation: [0, 0, 0],
  geometry,
  evidence: { kind: 'observed', referenceIds: ['r1'] },
  ...extra,
});
const recipe = (parts: Json[], extra: Json = {}): Json => ({ schemaVersion: 2, title: '保温杯', units: 'normalized', parts, ...extra });
const square: Point2[] = [[0, 0], [1, 0], [1, 1], [0, 1]];

describe('normalizeRecipe', () => {
  it('keeps known keys and trims texts', () => {
    const out = normalizeRecipe(recipe([part({ type: 'box', size: [1, 2, 3] }, { id: ' body ', name: ' 机身 ' })], { title: ' 保温杯 ', limitations: [' 背面未见 '] }));
    expect(out.title).toBe('保温杯');
    expect(out.parts[0]!.id).toBe('body');
    expect(out.parts[0]!.name).toBe('机身');
    expect(out.limitations).toEqual(['背面未见']);
  });

  const cases: Array<[string, Json, string]> = [
    ['an unknown top-level key', recipe([part({ type: 'box', size: [1, 1, 1] })], { color: 'red' }), R.keys],
    ['schema 3', recipe([part({ type: 'box', size: [1, 1, 1] })], { schemaVersion: 3 }), R.version],
    ['metres', recipe([part({ type: 'box', size: [1, 1, 1] })], { units: 'm' }), R.version],
    ['no parts', recipe([]), R.parts],
    ['65 parts', recipe(Array.from({ length: 65 }, (_, i) => part({ type: 'box', size: [1, 1, 1] }, { id: `p${i}` }))), R.parts],
    ['13 limitations', recipe([part({ type: 'box', size: [1, 1, 1] })], { limitations: Array(13).fill('x') }), R.limitations],
    ['a blank title', recipe([part({ type: 'box', size: [1, 1, 1] })], { title: '  ' }), R.text],
    ['a 101-character title', recipe([part({ type: 'box', size: [1, 1, 1] })], { title: '杯'.repeat(101) }), R.text],
    ['two parts named body', recipe([part({ type: 'box', size: [1, 1, 1] }), part({ type: 'box', size: [1, 1, 1] })]), R.id],
    ['an id with a space inside', recipe([part({ type: 'box', size: [1, 1, 1] }, { id: 'a b' })]), R.id],
    ['a wrong evidence kind', recipe([part({ type: 'box', size: [1, 1, 1] }, { evidence: { kind: 'guessed', referenceIds: [] } })]), R.evidence],
    ['seven reference ids', recipe([part({ type: 'box', size: [1, 1, 1] }, { evidence: { kind: 'inferred', referenceIds: Array(7).fill('r') } })]), R.evidence],
    ['no geometry', recipe([part(null as unknown as Json)]), R.geometry],
    ['a cone type', recipe([part({ type: 'cone' })]), R.geometryType],
    ['a roundedBox in schema 1', recipe([part({ type: 'roundedBox', size: [1, 1, 1], radius: 0.1 })], { schemaVersion: 1 }), R.geometryType],
    ['a lathe profile in schema 1', recipe([part({ type: 'lathe', points: [[0, 0], [1, 1]], profile: { mode: 'linear' } })], { schemaVersion: 1 }), R.keys],
    ['a position of two numbers', recipe([part({ type: 'box', size: [1, 1, 1] }, { position: [0, 0] })]), R.dimension],
    ['a position past 20', recipe([part({ type: 'box', size: [1, 1, 1] }, { position: [0, 21, 0] })]), R.number],
    ['a rotation past 2π', recipe([part({ type: 'box', size: [1, 1, 1] }, { rotation: [7, 0, 0] })]), R.number],
    ['a box of size 0', recipe([part({ type: 'box', size: [0, 1, 1] })]), R.number],
    ['a rounded box radius over a quarter', recipe([part({ type: 'roundedBox', size: [1, 2, 2], radius: 0.26 })]), R.number],
    ['two zero cylinder radii', recipe([part({ type: 'cylinder', radiusTop: 0, radiusBottom: 0, height: 1 })]), R.cylinderRadii],
    ['a negative lathe radius', recipe([part({ type: 'lathe', points: [[-1, 0], [1, 1]] })]), R.latheRadius],
    ['one lathe point', recipe([part({ type: 'lathe', points: [[1, 0]] })]), R.pointCount],
    ['129 tube points', recipe([part({ type: 'tube', radius: 0.1, points: Array.from({ length: 129 }, (_, i) => [i / 10, 0, 0]) })]), R.pointCount],
    ['a 2D tube point', recipe([part({ type: 'tube', radius: 0.1, points: [[0, 0], [1, 0, 0]] })]), R.dimension],
    ['a bevel over a quarter of the depth', recipe([part({ type: 'extrude', points: square, depth: 0.2, bevel: { radius: 0.06, segments: 2 } })]), R.number],
    ['a bevel over a quarter of the shortest edge', recipe([part({ type: 'extrude', points: [[0, 0], [1, 0], [1, 0.1], [0, 0.1]], depth: 2, bevel: { radius: 0.03, segments: 2 } })]), R.number],
    ['a fractional bevel segment count', recipe([part({ type: 'extrude', points: square, depth: 1, bevel: { radius: 0.1, segments: 1.5 } })]), R.bevelSegments],
    ['an outline doubling back on itself', recipe([part({ type: 'extrude', points: [[0, 0], [2, 0], [1, 0], [1, 1]], depth: 1, bevel: { radius: 0.05, segments: 2 } })]), R.selfIntersection],
    ['a bow-tie outline', recipe([part({ type: 'extrude', points: [[0, 0], [1, 1], [1, 0], [0, 1]], depth: 1, profile: { mode: 'linear' } })]), R.selfIntersection],
    ['a repeated point', recipe([part({ type: 'extrude', points: [[0, 0], [1, 0], [1, 0], [0, 1]], depth: 1, profile: { mode: 'linear' } })]), R.degenerateEdge],
    ['a repeated sharp index', recipe([part({ type: 'extrude', points: square, depth: 1, profile: { mode: 'smooth', sharpIndices: [1, 1] } })]), R.flags],
    ['a sharp index past the outline', recipe([part({ type: 'lathe', points: [[0, 0], [1, 1]], profile: { mode: 'linear', sharpIndices: [2] } })]), R.flags],
    ['a curved mode', recipe([part({ type: 'lathe', points: [[0, 0], [1, 1]], profile: { mode: 'curved' } })]), R.flags],
    ['a bevel pinching a narrow neck', recipe([part({ type: 'extrude', depth: 4, bevel: { radius: 0.2, segments: 2 }, points: [[0, 0], [2, 0], [2, 1], [6, 1.05], [2, 1.1], [2, 2], [0, 2]] })]), R.bevelCross],
    ['over the budget', recipe(Array.from({ length: 64 }, (_, i) => part({ type: 'lathe', points: Array.from({ length: 128 }, (_, j) => [1, j / 10]) }, { id: `p${i}` })), { schemaVersion: 1 }), R.budget],
  ];
  it.each(cases)('refuses %s', (_name, input, reason) => {
    expect(() => normalizeRecipe(input)).toThrow(RECIPE_PREFIX + reason);
  });

  it('accepts 64 ellipsoids in schema 2', () => {
    expect(normalizeRecipe(recipe(Array.from({ length: 64 }, (_, i) => part({ type: 'ellipsoid', size: [1, 1, 1] }, { id: `e${i}` })))).parts).toHaveLength(64);
  });
});

describe('profiles', () => {
  it('lets adjacent edges of a closed outline share their corner, but not other edges', () => {
    expect(() => checkProfilePolyline(square, true)).not.toThrow();
    // The third edge ends on the first one.
    expect(() => checkProfilePolyline([[0, 0], [2, 0], [2, 1], [1, 0]], true)).toThrow(R.selfIntersection);
    expect(() => checkProfilePolyline([[0, 0], [1, 0], [2, 1e-12]], true)).toThrow(R.area);
    expect(() => checkProfilePolyline([[0, 0], [1, 0], [2, 0]], false)).not.toThrow();
  });

  it('insets the whole radius first and nothing at the last step', () => {
    const steps = bevelProfileSteps(square, 0.1, 2);
    expect(steps).toHaveLength(3);
    const xs = (s: Point2[]) => s.map((p) => p[0]);
    expect(Math.min(...xs(steps[0]!))).toBeCloseTo(0.1);
    expect(Math.min(...xs(steps[2]!))).toBeCloseTo(0);
  });

  it('names a spike and a flip', () => {
    // Turns back within a hair without touching itself.
    const spike: Point2[] = [[0, 0], [2, 0], [0, 1e-11], [0, 1]];
    expect(() => bevelProfileSteps(spike, 0.01, 1)).toThrow(BEVEL_SPIKE);
    expect(() => bevelProfileSteps([[0, 0], [0.1, 0], [0.1, 0.1], [0, 0.1]], 0.2, 1)).toThrow(BEVEL_FLIP);
  });
});

describe('planTessellation', () => {
  const ellipsoid: Geometry = { type: 'ellipsoid', size: [1, 1, 1] };

  it('gives every part its preferred values when they fit', () => {
    const [plan] = planTessellation([ellipsoid], 'fine');
    expect(plan!.tessellation.width).toBe(192);
    expect(plan!.tessellation.height).toBe(128);
    expect(plan!.reduced).toBe(false);
  });

  it('reduces 64 fine ellipsoids to fit the budget, spreading it evenly', () => {
    const geometries = Array.from({ length: 64 }, () => ellipsoid);
    const plans = planTessellation(geometries, 'fine');
    const total = plans.reduce((n, p, i) => n + estimateVertices(geometries[i]!, p.tessellation), 0);
    expect(total).toBeLessThanOrEqual(200_000);
    expect(total).toBeGreaterThan(190_000);
    expect(plans.every((p) => p.reduced)).toBe(true);
    const widths = new Set(plans.map((p) => p.tessellation.width));
    expect(Math.max(...widths) - Math.min(...widths)).toBeLessThanOrEqual(4);
  });

  it('gives a straight tube one path segment and a bent one more', () => {
    const straight = planTessellation([{ type: 'tube', radius: 0.1, points: [[0, 0, 0], [1, 0, 0], [3, 0, 0]] }])[0]!;
    expect(straight.tessellation.path).toBe(1);
    const bent = planTessellation([{ type: 'tube', radius: 0.1, points: [[0, 0, 0], [1, 0, 0], [1, 1, 0]] }])[0]!;
    expect(bent.tessellation.path).toBeGreaterThanOrEqual(8);
  });

  it('refuses what does not fit even at the least values', () => {
    const lathe: Geometry = { type: 'lathe', points: Array.from({ length: 128 }, (_, j) => [1, j / 10] as Point2) };
    expect(() => planTessellation(Array.from({ length: 130 }, () => lathe))).toThrow(MODEL_TOO_LARGE);
  });
});

describe('smoothProfilePoints', () => {
  it('returns the points of a straight open outline unchanged', () => {
    const line: Point2[] = [[0, 0], [1, 1], [2, 2], [3, 3]];
    expect(smoothProfilePoints(line, [], false, 'standard').points).toEqual(line);
  });

  it('makes a dense curve that never overshoots and keeps corners at their new indices', () => {
    const bottle: Point2[] = [[0.5, 0], [1, 0.5], [1, 2], [0.4, 2.6], [0.4, 3]];
    const out = smoothProfilePoints(bottle, [2], false, 'fine');
    expect(out.points.length).toBeGreaterThan(bottle.length);
    expect(out.points.length).toBeLessThanOrEqual(512);
    expect(Math.max(...out.points.map((p) => p[0]))).toBeLessThanOrEqual(1);
    expect(out.points[out.sharpIndices[0]!]).toEqual([1, 2]);
    expect(out.points[0]).toEqual([0.5, 0]);
    expect(out.points.at(-1)).toEqual([0.4, 3]);
  });

  it('stays within its point limit and drops the repeated first point of a closed outline', () => {
    const circleish: Point2[] = Array.from({ length: 12 }, (_, i) => [Math.cos((i * Math.PI) / 6) * 2, Math.sin((i * Math.PI) / 6)] as Point2);
    const out = smoothProfilePoints(circleish, [], true, 'fine', 40);
    expect(out.points.length).toBeLessThan(40);
    expect(out.points[0]).toEqual(circleish[0]);
    expect(out.points.at(-1)).not.toEqual(circleish[0]);
  });
});
