// A 3D job's recipe: parts described as boxes, ellipsoids, cylinders, lathe
// and extrusion profiles and tubes. Everything here is plain numbers, so a
// recipe is checked and its tessellation planned before any geometry exists;
// the budget of 200 000 vertices is spent where a finer surface shows most.

export type Quality = 'standard' | 'fine';
export type Point2 = [number, number];
export type Point3 = [number, number, number];

export interface ProfileFlags {
  mode: 'linear' | 'smooth';
  sharpIndices: number[];
}
export interface Bevel {
  radius: number;
  segments: number;
}
export type Geometry =
  | { type: 'box'; size: Point3 }
  | { type: 'ellipsoid'; size: Point3 }
  | { type: 'roundedBox'; size: Point3; radius: number }
  | { type: 'cylinder'; radiusTop: number; radiusBottom: number; height: number }
  | { type: 'lathe'; points: Point2[]; profile?: ProfileFlags }
  | { type: 'extrude'; points: Point2[]; depth: number; profile?: ProfileFlags; bevel?: Bevel }
  | { type: 'tube'; points: Point3[]; radius: number };

export interface RecipePart {
  id: string;
  name: string;
  position: Point3;
  rotation: Point3;
  geometry: Geometry;
  evidence: { kind: 'observed' | 'inferred'; referenceIds: string[] };
}
export interface Recipe {
  schemaVersion: 1 | 2;
  title: string;
  units: 'normalized';
  parts: RecipePart[];
  limitations: string[];
}

export const VERTEX_BUDGET = 200_000;
export const RECIPE_PREFIX = '三维配方无效：';
export const RECIPE_REASONS = {
  keys: '含有不支持的字段',
  number: '数值超出范围',
  dimension: '坐标维数不正确',
  text: '说明文字为空或过长',
  pointCount: '轮廓点数量超限',
  flags: '轮廓平滑或折角标记无效',
  degenerateEdge: '轮廓包含重复点或退化边',
  selfIntersection: '轮廓自交或重叠',
  area: '轮廓面积过小',
  bevelCross: '倒角会使薄壁或窄颈交叉，请减小半径',
  version: '版本或单位不支持',
  parts: '部件数量应为 1–64',
  limitations: '限制说明数量超限',
  id: '部件 ID 非法或重复',
  evidence: '部件证据不正确',
  geometry: '缺少几何',
  geometryType: '几何算子不支持',
  cylinderRadii: '圆柱半径不能都为零',
  latheRadius: '旋转体半径不正确',
  bevelSegments: '倒角段数无效',
  budget: '几何总量超出预算',
} as const;
export const BEVEL_SPIKE = '倒角轮廓存在尖刺，请减小倒角或调整轮廓。';
export const BEVEL_FLIP = '倒角会使轮廓翻面，请减小半径。';
export const MODEL_TOO_LARGE = '模型过大，最多支持 20 万个顶点';

export class RecipeError extends Error {}
const invalid = (reason: string): never => {
  throw new RecipeError(RECIPE_PREFIX + reason);
};

type Json = Record<string, unknown>;
const isObj = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

function onlyKeys(value: Json, allowed: readonly string[]) {
  for (const key of Object.keys(value)) if (!allowed.includes(key)) invalid(RECIPE_REASONS.keys);
}
function text(value: unknown, max: number): string {
  if (typeof value !== 'string') return invalid(RECIPE_REASONS.text);
  const trimmed = value.trim();
  // Limits count characters as the user sees them, not UTF-16 units.
  if (!trimmed || [...trimmed].length > max) invalid(RECIPE_REASONS.text);
  return trimmed;
}
function num(value: unknown, min: number, max: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < min || value > max) return invalid(RECIPE_REASONS.number);
  return value;
}
function vec<T extends number[]>(value: unknown, length: number, min: number, max: number): T {
  if (!Array.isArray(value) || value.length !== length) return invalid(RECIPE_REASONS.dimension);
  return value.map((v) => num(v, min, max)) as T;
}
function pointList<T extends number[]>(value: unknown, dims: number, least = 2): T[] {
  if (!Array.isArray(value) || value.length < least || value.length > 128) return invalid(RECIPE_REASONS.pointCount);
  return value.map((p) => vec<T>(p, dims, -20, 20));
}

// --- profiles -------------------------------------------------------------

const EDGE_MIN = 1e-7;
const TOUCH = 1e-9;

export function shoelace(points: readonly Point2[]): number {
  let sum = 0;
  for (let i = 0; i < points.length; i++) {
    const [x1, y1] = points[i]!;
    const [x2, y2] = points[(i + 1) % points.length]!;
    sum += x1 * y2 - x2 * y1;
  }
  return sum;
}

const orient = (a: Point2, b: Point2, c: Point2) => {
  const v = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  return Math.abs(v) <= TOUCH ? 0 : Math.sign(v);
};
const within = (a: Point2, b: Point2, p: Point2) =>
  p[0] >= Math.min(a[0], b[0]) - TOUCH && p[0] <= Math.max(a[0], b[0]) + TOUCH && p[1] >= Math.min(a[1], b[1]) - TOUCH && p[1] <= Math.max(a[1], b[1]) + TOUCH;

function segmentsMeet(a: Point2, b: Point2, c: Point2, d: Point2): boolean {
  const d1 = orient(c, d, a);
  const d2 = orient(c, d, b);
  const d3 = orient(a, b, c);
  const d4 = orient(a, b, d);
  if (d1 * d2 < 0 && d3 * d4 < 0) return true;
  return (d1 === 0 && within(c, d, a)) || (d2 === 0 && within(c, d, b)) || (d3 === 0 && within(a, b, c)) || (d4 === 0 && within(a, b, d));
}

export function checkProfilePolyline(points: readonly Point2[], closed: boolean): void {
  const edges: Array<[Point2, Point2]> = [];
  for (let i = 0; i + 1 < points.length; i++) edges.push([points[i]!, points[i + 1]!]);
  if (closed) edges.push([points[points.length - 1]!, points[0]!]);
  for (const [a, b] of edges) if (Math.hypot(b[0] - a[0], b[1] - a[1]) < EDGE_MIN) invalid(RECIPE_REASONS.degenerateEdge);
  const last = edges.length - 1;
  for (let i = 0; i < edges.length; i++) {
    for (let j = i + 2; j < edges.length; j++) {
      if (closed && i === 0 && j === last) continue;
      if (segmentsMeet(edges[i]![0], edges[i]![1], edges[j]![0], edges[j]![1])) invalid(RECIPE_REASONS.selfIntersection);
    }
  }
  if (closed && Math.abs(shoelace(points)) < 1e-8) invalid(RECIPE_REASONS.area);
}

export function readProfileFlags(profile: unknown, count: number): ProfileFlags {
  const bad = () => invalid(RECIPE_REASONS.flags);
  if (!isObj(profile) || Object.keys(profile).some((k) => k !== 'mode' && k !== 'sharpIndices')) return bad();
  if (profile.mode !== 'linear' && profile.mode !== 'smooth') return bad();
  const indices = profile.sharpIndices ?? [];
  if (!Array.isArray(indices) || indices.length > count) return bad();
  const seen = new Set<number>();
  for (const index of indices) {
    if (!Number.isInteger(index) || index < 0 || index >= count || seen.has(index)) bad();
    seen.add(index);
  }
  return { mode: profile.mode, sharpIndices: [...seen] };
}

/** The outline moved inwards for each bevel step: a full inset of one radius first, none at the last step. */
export function bevelProfileSteps(outline: readonly Point2[], radius: number, segments: number): Point2[][] {
  const points = shoelace(outline) > 0 ? [...outline].reverse() : [...outline];
  const n = points.length;
  const unit = (a: Point2, b: Point2): Point2 => {
    const l = Math.hypot(b[0] - a[0], b[1] - a[1]);
    return [(b[0] - a[0]) / l, (b[1] - a[1]) / l];
  };
  const offsets = points.map((p, i) => {
    const u = unit(points[(i - 1 + n) % n]!, p);
    const h = unit(p, points[(i + 1) % n]!);
    const q = 1 + u[0] * h[0] + u[1] * h[1];
    if (q < 1e-10) throw new Error(BEVEL_SPIKE);
    let x = (-u[1] - h[1]) / q;
    let y = (u[0] + h[0]) / q;
    const l = Math.hypot(x, y);
    if (l > Math.SQRT2) {
      x *= Math.SQRT2 / l;
      y *= Math.SQRT2 / l;
    }
    return [x, y] as Point2;
  });
  const steps: Point2[][] = [];
  for (let k = 0; k <= segments; k++) {
    const f = radius * (Math.sin((k / Math.max(1, segments)) * (Math.PI / 2)) - 1);
    const step = points.map((p, i) => [p[0] + offsets[i]![0] * f, p[1] + offsets[i]![1] * f] as Point2);
    if (shoelace(step) >= 0) throw new Error(BEVEL_FLIP);
    for (let i = 0; i < n; i++) {
      const j = (i + 1) % n;
      const dot = (step[j]![0] - step[i]![0]) * (points[j]![0] - points[i]![0]) + (step[j]![1] - step[i]![1]) * (points[j]![1] - points[i]![1]);
      if (dot <= 0) throw new Error(BEVEL_FLIP);
    }
    steps.push(step);
  }
  return steps;
}

export function checkBevelProfiles(outline: readonly Point2[], radius: number, segments: number): void {
  for (const step of bevelProfileSteps(outline, radius, segments)) {
    try {
      checkProfilePolyline(step, true);
    } catch (error) {
      if (error instanceof RecipeError) invalid(RECIPE_REASONS.bevelCross);
      throw error;
    }
  }
}

// --- tube paths -----------------------------------------------------------

export function pathShape(points: readonly Point3[]): { length: number; turn: number; straight: boolean } {
  let length = 0;
  let turn = 0;
  let previous: Point3 | null = null;
  for (let i = 1; i < points.length; i++) {
    const d: Point3 = [points[i]![0] - points[i - 1]![0], points[i]![1] - points[i - 1]![1], points[i]![2] - points[i - 1]![2]];
    const l = Math.hypot(...d);
    length += l;
    if (l < 1e-8) continue;
    const dir: Point3 = [d[0] / l, d[1] / l, d[2] / l];
    if (previous) turn += Math.acos(Math.min(1, Math.max(-1, dir[0] * previous[0] + dir[1] * previous[1] + dir[2] * previous[2])));
    previous = dir;
  }
  return { length, turn, straight: turn < 1e-5 };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const pathSegments = (points: readonly Point3[], per: number) => {
  const { length, turn, straight } = pathShape(points);
  return straight ? 1 : clamp(Math.ceil(Math.sqrt((turn * length) / per)), 8, 512);
};
const leastPath = (preferred: number, straight: boolean) => (straight ? 1 : Math.min(preferred, Math.max(8, Math.ceil(preferred / 4))));

export function tubeVertexBudget(points: readonly Point3[]): number {
  const { straight } = pathShape(points);
  const r = pathSegments(points, 0.003);
  return 13 * (1 + leastPath(r, straight));
}

const innerCorners = (profile: ProfileFlags | undefined, count: number) =>
  profile ? profile.sharpIndices.filter((i) => i > 0 && i < count - 1).length : 0;

// --- reading a recipe -----------------------------------------------------

const GEOMETRY_KEYS: Record<Geometry['type'], readonly string[]> = {
  box: ['size'],
  ellipsoid: ['size'],
  roundedBox: ['size', 'radius'],
  cylinder: ['radiusTop', 'radiusBottom', 'height'],
  lathe: ['points'],
  extrude: ['points', 'depth'],
  tube: ['points', 'radius'],
};
const SCHEMA2_KEYS: Partial<Record<Geometry['type'], readonly string[]>> = { lathe: ['profile'], extrude: ['profile', 'bevel'] };

function readGeometry(value: unknown, schema: 1 | 2): Geometry {
  if (!isObj(value)) return invalid(RECIPE_REASONS.geometry);
  const type = value.type as Geometry['type'];
  if (typeof type !== 'string' || !Object.hasOwn(GEOMETRY_KEYS, type) || (type === 'roundedBox' && schema === 1)) {
    return invalid(RECIPE_REASONS.geometryType);
  }
  onlyKeys(value, ['type', ...GEOMETRY_KEYS[type], ...(schema === 2 ? (SCHEMA2_KEYS[type] ?? []) : [])]);
  switch (type) {
    case 'box':
    case 'ellipsoid':
      return { type, size: vec<Point3>(value.size, 3, 0.01, 12) };
    case 'roundedBox': {
      const size = vec<Point3>(value.size, 3, 0.01, 12);
      return { type, size, radius: num(value.radius, 0.00001, Math.min(...size) / 4) };
    }
    case 'cylinder': {
      const radiusTop = num(value.radiusTop, 0, 6);
      const radiusBottom = num(value.radiusBottom, 0, 6);
      if (radiusTop === 0 && radiusBottom === 0) invalid(RECIPE_REASONS.cylinderRadii);
      return { type, radiusTop, radiusBottom, height: num(value.height, 0.01, 12) };
    }
    case 'lathe': {
      const points = pointList<Point2>(value.points, 2);
      if (points.some(([r]) => r < 0 || r > 6)) invalid(RECIPE_REASONS.latheRadius);
      const geometry: Geometry = { type, points };
      if (value.profile !== undefined) {
        checkProfilePolyline(points, false);
        geometry.profile = readProfileFlags(value.profile, points.length);
      }
      return geometry;
    }
    case 'extrude': {
      const points = pointList<Point2>(value.points, 2, 3);
      const depth = num(value.depth, 0.01, 12);
      const geometry: Geometry = { type, points, depth };
      let bevel: Bevel | undefined;
      if (value.bevel !== undefined) {
        if (!isObj(value.bevel)) return invalid(RECIPE_REASONS.keys);
        onlyKeys(value.bevel, ['radius', 'segments']);
        let shortest = Infinity;
        for (let i = 0; i < points.length; i++) {
          const a = points[i]!;
          const b = points[(i + 1) % points.length]!;
          shortest = Math.min(shortest, Math.hypot(b[0] - a[0], b[1] - a[1]));
        }
        const radius = num(value.bevel.radius, 0.00001, Math.min(depth, shortest) / 4);
        if (!Number.isInteger(value.bevel.segments)) invalid(RECIPE_REASONS.bevelSegments);
        bevel = { radius, segments: num(value.bevel.segments, 1, 8) };
      }
      if (value.profile !== undefined || bevel) {
        checkProfilePolyline(points, true);
        if (value.profile !== undefined) geometry.profile = readProfileFlags(value.profile, points.length);
        if (bevel) {
          checkBevelProfiles(points, bevel.radius, bevel.segments);
          geometry.bevel = bevel;
        }
      }
      return geometry;
    }
    case 'tube':
      return { type, points: pointList<Point3>(value.points, 3), radius: num(value.radius, 0.01, 2) };
  }
}

function budgetOf(geometry: Geometry, schema: 1 | 2): number {
  switch (geometry.type) {
    case 'box':
      return 24;
    case 'ellipsoid':
      return schema === 2 ? 693 : 561;
    case 'roundedBox':
      return 561;
    case 'cylinder':
      return schema === 2 ? 292 : 200;
    case 'lathe':
      return schema === 2 ? 13 * (geometry.points.length + innerCorners(geometry.profile, geometry.points.length)) : 49 * geometry.points.length;
    case 'extrude':
      return (geometry.bevel ? 30 : 18) * geometry.points.length;
    case 'tube':
      return schema === 2 ? tubeVertexBudget(geometry.points) : 845;
  }
}

const ID_PATTERN = /^[A-Za-z0-9_-]+$/;

export function normalizeRecipe(recipe: unknown): Recipe {
  if (!isObj(recipe)) return invalid(RECIPE_REASONS.keys);
  onlyKeys(recipe, ['schemaVersion', 'title', 'units', 'parts', 'limitations']);
  const schema = recipe.schemaVersion;
  if ((schema !== 1 && schema !== 2) || recipe.units !== 'normalized') return invalid(RECIPE_REASONS.version);
  if (!Array.isArray(recipe.parts) || recipe.parts.length < 1 || recipe.parts.length > 64) return invalid(RECIPE_REASONS.parts);
  const rawLimitations = recipe.limitations ?? [];
  if (!Array.isArray(rawLimitations) || rawLimitations.length > 12) return invalid(RECIPE_REASONS.limitations);
  const title = text(recipe.title, 100);
  const limitations = rawLimitations.map((l) => text(l, 400));
  const ids = new Set<string>();
  let total = 0;
  const parts = recipe.parts.map((raw): RecipePart => {
    if (!isObj(raw)) return invalid(RECIPE_REASONS.keys);
    onlyKeys(raw, ['id', 'name', 'position', 'rotation', 'geometry', 'evidence']);
    const id = text(raw.id, 64);
    if (!ID_PATTERN.test(id) || ids.has(id)) invalid(RECIPE_REASONS.id);
    ids.add(id);
    const name = text(raw.name, 80);
    const position = vec<Point3>(raw.position, 3, -20, 20);
    const rotation = vec<Point3>(raw.rotation, 3, -2 * Math.PI, 2 * Math.PI);
    const evidence = raw.evidence;
    if (!isObj(evidence)) return invalid(RECIPE_REASONS.evidence);
    onlyKeys(evidence, ['kind', 'referenceIds']);
    const referenceIds = evidence.referenceIds ?? [];
    if ((evidence.kind !== 'observed' && evidence.kind !== 'inferred') || !Array.isArray(referenceIds) || referenceIds.length > 6) {
      invalid(RECIPE_REASONS.evidence);
    }
    const geometry = readGeometry(raw.geometry, schema);
    total += budgetOf(geometry, schema);
    if (total > VERTEX_BUDGET) invalid(RECIPE_REASONS.budget);
    return {
      id,
      name,
      position,
      rotation,
      geometry,
      evidence: { kind: evidence.kind as 'observed' | 'inferred', referenceIds: (referenceIds as unknown[]).map((r) => text(r, 100)) },
    };
  });
  return { schemaVersion: schema, title, units: 'normalized', parts, limitations };
}

// --- tessellation ---------------------------------------------------------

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

// --- smooth profiles ------------------------------------------------------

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
