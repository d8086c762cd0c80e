// A "smooth" lathe or extrusion profile turned into the dense linear outline
// the geometry is built from.

import { checkProfilePolyline, type Geometry, type Point2, type Quality } from './recipe';

export interface ResolvedOutline {
  points: Point2[];
  sharpIndices: number[];
}

/** A "smooth" outline as a dense polyline: monotone cubic pieces, split where they leave the chord. */
export function smoothProfilePoints(
  points: readonly Point2[],
  kept: readonly number[],
  closed: boolean,
  quality: Quality,
  limit = 512,
): ResolvedOutline {
  const n = points.length;
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  const extent = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys));
  const tolerance = Math.max(extent * (quality === 'fine' ? 0.0005 : 0.0015), 0.000001);
  const keptSet = new Set(kept);
  const at = (i: number) => points[((i % n) + n) % n]!;
  const length = (a: Point2, b: Point2) => Math.hypot(b[0] - a[0], b[1] - a[1]);

  // Slope per axis (change per unit of edge length) at each point.
  const slopes = points.map((p, i): Point2 => {
    const hasIn = closed || i > 0;
    const hasOut = closed || i < n - 1;
    const prev = at(i - 1);
    const next = at(i + 1);
    if (!hasIn) return [(next[0] - p[0]) / length(p, next), (next[1] - p[1]) / length(p, next)];
    if (!hasOut) return [(p[0] - prev[0]) / length(prev, p), (p[1] - prev[1]) / length(prev, p)];
    const li = length(prev, p);
    const lo = length(p, next);
    const w1 = 2 * lo + li;
    const w2 = lo + 2 * li;
    return [0, 1].map((axis) => {
      const e = (p[axis]! - prev[axis]!) / li;
      const a = (next[axis]! - p[axis]!) / lo;
      return e * a <= 0 ? 0 : (w1 + w2) / (w1 / e + w2 / a);
    }) as Point2;
  });

  const edges = closed ? n : n - 1;
  const out: Point2[] = [[...points[0]!]];
  const sharpIndices: number[] = keptSet.has(0) ? [0] : [];
  for (let e = 0; e < edges; e++) {
    const p0 = at(e);
    const p1 = at(e + 1);
    const len = length(p0, p1);
    const chord: Point2 = [p1[0] - p0[0], p1[1] - p0[1]];
    const m0 = keptSet.has(e) ? chord : ([slopes[e]![0] * len, slopes[e]![1] * len] as Point2);
    const m1 = keptSet.has((e + 1) % n) ? chord : ([slopes[(e + 1) % n]![0] * len, slopes[(e + 1) % n]![1] * len] as Point2);
    const curve = (t: number): Point2 => {
      const t2 = t * t;
      const t3 = t2 * t;
      const h00 = 2 * t3 - 3 * t2 + 1;
      const h10 = t3 - 2 * t2 + t;
      const h01 = -2 * t3 + 3 * t2;
      const h11 = t3 - t2;
      return [0, 1].map((axis) => {
        const v = h00 * p0[axis]! + h10 * m0[axis]! + h01 * p1[axis]! + h11 * m1[axis]!;
        return Math.min(Math.max(p0[axis]!, p1[axis]!), Math.max(Math.min(p0[axis]!, p1[axis]!), v));
      }) as Point2;
    };
    const edgesLeft = edges - e - 1;
    const split = (t0: number, t1: number, depth: number) => {
      const a = curve(t0);
      const b = curve(t1);
      const l = length(a, b);
      let far = 0;
      for (const f of [0.25, 0.5, 0.75]) {
        const c = curve(t0 + (t1 - t0) * f);
        const d = l < 1e-15 ? length(a, c) : Math.abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / l;
        far = Math.max(far, d);
      }
      if (far > tolerance && depth < 6 && out.length + edgesLeft + 2 < limit) {
        const mid = (t0 + t1) / 2;
        split(t0, mid, depth + 1);
        split(mid, t1, depth + 1);
      } else {
        out.push(t1 === 1 ? [...p1] : b);
      }
    };
    split(0, 1, 0);
    const end = (e + 1) % n;
    if (keptSet.has(end) && !(closed && end === 0)) sharpIndices.push(out.length - 1);
  }
  if (closed) out.pop();
  checkProfilePolyline(out, closed);
  return { points: out, sharpIndices };
}

/** The geometry with any smooth profile turned into its dense linear outline. */
export function resolveProfile(geometry: Geometry, quality: Quality, limit = 512): Geometry {
  if ((geometry.type !== 'lathe' && geometry.type !== 'extrude') || geometry.profile?.mode !== 'smooth') return geometry;
  const resolved = smoothProfilePoints(geometry.points, geometry.profile.sharpIndices, geometry.type === 'extrude', quality, limit);
  return { ...geometry, points: resolved.points, profile: { mode: 'linear', sharpIndices: resolved.sharpIndices } };
}
