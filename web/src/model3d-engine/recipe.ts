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
export const pathSegments = (points: readonly Point3[], per: number) => {
  const { length, turn, straight } = pathShape(points);
  return straight ? 1 : clamp(Math.ceil(Math.sqrt((turn * length) / per)), 8, 512);
};
export const leastPath = (preferred: number, straight: boolean) => (straight ? 1 : Math.min(preferred, Math.max(8, Math.ceil(preferred / 4))));

export function tubeVertexBudget(points: readonly Point3[]): number {
  const { straight } = pathShape(points);
  const r = pathSegments(points, 0.003);
  return 13 * (1 + leastPath(r, straight));
}

export const innerCorners = (profile: ProfileFlags | undefined, count: number) =>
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
