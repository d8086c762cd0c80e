// The tessellation plan of a checked recipe: how finely each part is cut so
// the whole model stays within the vertex budget, spent where a finer surface
// shows most. Plain numbers, planned before any geometry exists.

import { innerCorners, leastPath, MODEL_TOO_LARGE, pathSegments, pathShape, VERTEX_BUDGET, type Geometry, type Quality } from './recipe';

export interface Tessellation {
  radial: number;
  width: number;
  height: number;
  path: number;
  bevel: number;
}
export type TessellationField = keyof Tessellation;
export interface PlannedPart {
  tessellation: Tessellation;
  reduced: boolean;
}

const STEP: Record<TessellationField, number> = { radial: 4, width: 4, height: 2, path: 4, bevel: 1 };

export function estimateVertices(geometry: Geometry, t: Tessellation): number {
  switch (geometry.type) {
    case 'box':
      return 24;
    case 'roundedBox':
      return 36 * (2 * t.bevel + 1) ** 2;
    case 'ellipsoid':
      return (t.width + 1) * (t.height + 1);
    case 'cylinder':
      return 6 * t.radial + 4;
    case 'lathe':
      return (t.radial + 1) * (geometry.points.length + innerCorners(geometry.profile, geometry.points.length));
    case 'tube':
      return (t.path + 1) * (t.radial + 1);
    case 'extrude':
      return geometry.points.length * (18 + (geometry.bevel ? 12 * t.bevel : 0));
  }
}

interface PartPlan {
  geometry: Geometry;
  preferred: Tessellation;
  least: Tessellation;
  refinable: TessellationField[];
  weight: Record<TessellationField, number>;
}

function planPart(geometry: Geometry, quality: Quality): PartPlan {
  const fine = quality === 'fine';
  const tube = geometry.type === 'tube';
  const shape = tube ? pathShape(geometry.points) : { length: 0, turn: 0, straight: true };
  const path = tube ? pathSegments(geometry.points, fine ? 0.001 : 0.003) : 1;
  const extrudeBevel = geometry.type === 'extrude' ? (geometry.bevel?.segments ?? 0) : null;
  const preferred: Tessellation = {
    radial: tube ? (fine ? 64 : 48) : fine ? 192 : 128,
    width: fine ? 192 : 128,
    height: fine ? 128 : 80,
    path,
    bevel: extrudeBevel ?? (fine ? 5 : 3),
  };
  const least: Tessellation = {
    radial: tube || geometry.type === 'lathe' ? 12 : 48,
    width: 32,
    height: 20,
    path: tube ? leastPath(path, shape.straight) : 1,
    bevel: extrudeBevel === null ? 1 : extrudeBevel > 0 ? 1 : 0,
  };
  const refinable: TessellationField[] = {
    box: [],
    roundedBox: ['bevel'],
    ellipsoid: ['width', 'height'],
    tube: ['radial', 'path'],
    extrude: extrudeBevel ? ['bevel'] : [],
    lathe: ['radial'],
    cylinder: ['radial'],
  }[geometry.type] as TessellationField[];
  const h = (() => {
    switch (geometry.type) {
      case 'tube':
        return geometry.radius;
      case 'cylinder':
        return Math.max(geometry.radiusTop, geometry.radiusBottom);
      case 'lathe':
        return Math.max(...geometry.points.map(([r]) => r));
      case 'roundedBox':
        return geometry.radius;
      case 'ellipsoid':
        return Math.max(...geometry.size) / 2;
      case 'extrude':
        return geometry.bevel?.radius ?? 0.01;
      default:
        return 1;
    }
  })();
  const h2 = h * h;
  return { geometry, preferred, least, refinable, weight: { radial: h2, width: h2, height: h2, bevel: h2, path: Math.max(0.001, shape.turn * shape.length) } };
}

export function planTessellation(geometries: readonly Geometry[], quality: Quality = 'standard'): PlannedPart[] {
  const plans = geometries.map((g) => planPart(g, quality));
  const sum = (pick: (p: PartPlan) => Tessellation) => plans.reduce((n, p) => n + estimateVertices(p.geometry, pick(p)), 0);
  if (sum((p) => p.least) > VERTEX_BUDGET) throw new Error(MODEL_TOO_LARGE);
  if (sum((p) => p.preferred) <= VERTEX_BUDGET) return plans.map((p) => ({ tessellation: { ...p.preferred }, reduced: false }));
  const current = plans.map((p) => ({ ...p.least }));
  let total = sum((p) => p.least);
  for (let round = 0; round < 20_000; round++) {
    let best: { part: number; field: TessellationField; value: number; cost: number; score: number } | null = null;
    plans.forEach((plan, part) => {
      const now = current[part]!;
      const before = estimateVertices(plan.geometry, now);
      for (const field of plan.refinable) {
        const old = now[field];
        if (old >= plan.preferred[field]) continue;
        const value = Math.min(old + STEP[field], plan.preferred[field]);
        const cost = estimateVertices(plan.geometry, { ...now, [field]: value }) - before;
        if (total + cost > VERTEX_BUDGET) continue;
        const score = (plan.weight[field] * (1 / Math.max(1, old) ** 2 - 1 / Math.max(1, value) ** 2)) / Math.max(1, cost);
        if (!best || score > best.score) best = { part, field, value, cost, score };
      }
    });
    if (!best) break;
    const chosen: { part: number; field: TessellationField; value: number; cost: number } = best;
    current[chosen.part]![chosen.field] = chosen.value;
    total += chosen.cost;
  }
  return plans.map((plan, i) => ({
    tessellation: current[i]!,
    reduced: plan.refinable.some((field) => current[i]![field] < plan.preferred[field]),
  }));
}
