// Recipes into white-model scenes, and the seam-preserving normal repair of
// a model that came without a recipe. three.js geometry only: engine chunk.
import {
  Box3,
  BoxGeometry,
  BufferAttribute,
  BufferGeometry,
  CatmullRomCurve3,
  CylinderGeometry,
  ExtrudeGeometry,
  Group,
  LatheGeometry,
  Mesh,
  MeshStandardMaterial,
  Object3D,
  Shape,
  SphereGeometry,
  TubeGeometry,
  Vector2,
  Vector3,
} from 'three';
import { RoundedBoxGeometry } from 'three/addons/geometries/RoundedBoxGeometry.js';
import { mergeGeometries, toCreasedNormals } from 'three/addons/utils/BufferGeometryUtils.js';
import {
  checkBevelProfiles,
  type Geometry,
  MODEL_TOO_LARGE,
  normalizeRecipe,
  type Point2,
  type Quality,
  VERTEX_BUDGET,
} from './recipe';
import { resolveProfile } from './smoothProfile';
import { planTessellation, type PlannedPart } from './tessellation';
import { checkModelScene, disposeModel } from './scene';

export const LATHE_CORNERS_FAILED = '无法保留旋转体折角。';
export const BEVEL_CHANGES_SIZE = '倒角会改变轮廓尺寸，请减小倒角。';
export const REPAIR_MESSAGES = {
  tooLarge: '保边平滑需要超过20万顶点，已保留原模型。',
  size: '部件尺寸无效，已保留原模型。',
  surface: '部件没有有效曲面，已保留原模型。',
  work: '接缝平滑工作量超出预算，已保留原模型。',
} as const;

const CREASE = (55 * Math.PI) / 180;

function innerKept(geometry: { points: Point2[]; profile?: { sharpIndices: number[] } }): number[] {
  return (geometry.profile?.sharpIndices ?? []).filter((i) => i > 0 && i < geometry.points.length - 1).sort((a, b) => a - b);
}

export function buildLatheGeometry(points: Point2[], kept: number[], radial: number): BufferGeometry {
  const lathe = (run: Point2[]) => new LatheGeometry(run.map(([x, y]) => new Vector2(x, y)), radial);
  if (kept.length === 0) return lathe(points);
  // One lathe per run between kept corners, so each corner keeps two normals.
  const runs: BufferGeometry[] = [];
  let start = 0;
  for (const index of [...kept, points.length - 1]) {
    runs.push(lathe(points.slice(start, index + 1)));
    start = index;
  }
  const merged = mergeGeometries(runs.map((g) => (g.index ? g.toNonIndexed() : g)));
  for (const run of runs) run.dispose();
  if (!merged) throw new Error(LATHE_CORNERS_FAILED);
  return merged;
}

export function buildExtrudeGeometry(
  geometry: Extract<Geometry, { type: 'extrude' }>,
  bevelSegments: number,
  crease: boolean,
): BufferGeometry {
  const b = geometry.bevel?.radius ?? 0;
  if (geometry.bevel) checkBevelProfiles(geometry.points, b, geometry.bevel.segments);
  const shape = new Shape(geometry.points.map(([x, y]) => new Vector2(x, y)));
  const body = geometry.depth - 2 * b;
  let result: BufferGeometry = new ExtrudeGeometry(shape, {
    depth: body,
    steps: 1,
    bevelEnabled: b > 0,
    bevelThickness: b,
    bevelSize: b,
    bevelOffset: -b,
    bevelSegments: Math.max(1, bevelSegments),
  });
  result.translate(0, 0, -body / 2);
  result.computeBoundingBox();
  const box = result.boundingBox!;
  const xs = geometry.points.map((p) => p[0]);
  const ys = geometry.points.map((p) => p[1]);
  const slack = 0.00001 * Math.max(...geometry.points.flat().map(Math.abs), geometry.depth, 1);
  if (
    box.min.x < Math.min(...xs) - slack ||
    box.max.x > Math.max(...xs) + slack ||
    box.min.y < Math.min(...ys) - slack ||
    box.max.y > Math.max(...ys) + slack ||
    box.min.z < -geometry.depth / 2 - slack ||
    box.max.z > geometry.depth / 2 + slack
  ) {
    result.dispose();
    throw new Error(BEVEL_CHANGES_SIZE);
  }
  if (crease || geometry.bevel) {
    const flat = result.index ? result.toNonIndexed() : result;
    const before = flat.getAttribute('normal').clone();
    const creased = toCreasedNormals(flat, CREASE);
    const corners = (geometry.profile?.sharpIndices ?? []).map((i) => geometry.points[i]!);
    if (corners.length) {
      const position = creased.getAttribute('position');
      const normal = creased.getAttribute('normal');
      for (let v = 0; v < position.count; v++) {
        // Side walls only: their flat normals lie in the outline's plane.
        if (Math.abs(before.getZ(v)) > 1e-6) continue;
        const x = position.getX(v);
        const y = position.getY(v);
        if (corners.some(([cx, cy]) => Math.abs(cx - x) <= 0.000001 && Math.abs(cy - y) <= 0.000001)) {
          normal.setXYZ(v, before.getX(v), before.getY(v), before.getZ(v));
        }
      }
    }
    if (flat !== result) result.dispose();
    result = creased;
  }
  return result;
}

function buildGeometry(geometry: Geometry, plan: PlannedPart, creased: boolean): BufferGeometry {
  const t = plan.tessellation;
  switch (geometry.type) {
    case 'box':
      return new BoxGeometry(...geometry.size);
    case 'roundedBox':
      return new RoundedBoxGeometry(geometry.size[0], geometry.size[1], geometry.size[2], t.bevel, geometry.radius);
    case 'ellipsoid': {
      const sphere = new SphereGeometry(1, t.width, t.height);
      sphere.scale(geometry.size[0] / 2, geometry.size[1] / 2, geometry.size[2] / 2);
      return sphere;
    }
    case 'cylinder':
      return new CylinderGeometry(geometry.radiusTop, geometry.radiusBottom, geometry.height, t.radial);
    case 'lathe':
      return buildLatheGeometry(geometry.points, innerKept(geometry), t.radial);
    case 'extrude':
      return buildExtrudeGeometry(geometry, t.bevel, creased);
    case 'tube': {
      const curve = new CatmullRomCurve3(geometry.points.map((p) => new Vector3(...p)), false, 'centripetal');
      return new TubeGeometry(curve, t.path, geometry.radius, t.radial, false);
    }
  }
}

export interface BuildOptions {
  quality?: Quality;
}

export function buildRecipeScene(input: unknown, options: BuildOptions = {}): Group {
  const quality = options.quality ?? 'standard';
  const recipe = normalizeRecipe(input);
  const original = recipe.parts.map((p) => p.geometry);
  let limited = false;
  let geometries = original.map((g) => resolveProfile(g, quality, 512));
  let plans: PlannedPart[];
  try {
    plans = planTessellation(geometries, quality);
  } catch (error) {
    if (!(error instanceof Error) || error.message !== MODEL_TOO_LARGE) throw error;
    limited = true;
    geometries = original.map((g) => resolveProfile(g, quality, 128));
    try {
      plans = planTessellation(geometries, quality);
    } catch (again) {
      if (!(again instanceof Error) || again.message !== MODEL_TOO_LARGE) throw again;
      geometries = original;
      plans = planTessellation(geometries, quality);
    }
  }
  if (plans.some((p) => p.reduced)) limited = true;

  const material = new MeshStandardMaterial({ color: 0xe5e8e9, roughness: 0.72, metalness: 0 });
  const group = new Group();
  group.name = recipe.title;
  group.userData = { quality, limited };
  try {
    recipe.parts.forEach((part, i) => {
      const smooth = original[i]!.type === 'extrude' && (original[i] as { profile?: { mode: string } }).profile?.mode === 'smooth';
      const geometry = buildGeometry(geometries[i]!, plans[i]!, smooth);
      geometry.normalizeNormals();
      const mesh = new Mesh(geometry, material);
      mesh.name = part.name;
      mesh.position.set(...part.position);
      mesh.rotation.set(part.rotation[0], part.rotation[1], part.rotation[2], 'XYZ');
      mesh.userData = { partId: part.id, evidence: part.evidence, quality, tessellation: { ...plans[i]!.tessellation } };
      group.add(mesh);
    });
    checkModelScene(group);
  } catch (error) {
    disposeModel(group);
    material.dispose();
    throw error;
  }
  return group;
}

function meshesOf(scene: Object3D): Mesh[] {
  const found: Mesh[] = [];
  scene.traverse((o) => {
    if ((o as Mesh).isMesh) found.push(o as Mesh);
  });
  return found;
}

/** Creased normals for a model without a recipe; on any failure the scene is left exactly as it was. */
export function repairSmoothNormals(scene: Object3D, angle = 55): void {
  const meshes = meshesOf(scene);
  const total = meshes.reduce((n, m) => n + (m.geometry.index ? m.geometry.index.count : (m.geometry.getAttribute('position')?.count ?? 0)), 0);
  if (total > VERTEX_BUDGET) throw new Error(REPAIR_MESSAGES.tooLarge);
  const made: BufferGeometry[] = [];
  try {
    for (const mesh of meshes) made.push(repairedGeometry(mesh.geometry, (angle * Math.PI) / 180));
  } catch (error) {
    for (const g of made) g.dispose();
    throw error;
  }
  meshes.forEach((mesh, i) => {
    mesh.geometry.dispose();
    mesh.geometry = made[i]!;
  });
}

function repairedGeometry(source: BufferGeometry, crease: number): BufferGeometry {
  const own = source.index ? source.toNonIndexed() : source.clone();
  const copy = own.clone();
  try {
    const position = copy.getAttribute('position');
    const box = new Box3().setFromBufferAttribute(position as BufferAttribute);
    const diagonal = box.getSize(new Vector3()).length();
    if (!Number.isFinite(diagonal) || diagonal < 1e-8) throw new Error(REPAIR_MESSAGES.size);
    if (!hasSurface(position)) throw new Error(REPAIR_MESSAGES.surface);
    copy.scale(10_000 / diagonal, 10_000 / diagonal, 10_000 / diagonal);
    checkSeamWork(copy.getAttribute('position'));
    const creased = toCreasedNormals(copy, crease);
    // Keep the model's own size: only the normals come from the scaled copy.
    const result = new BufferGeometry();
    result.setAttribute('position', own.getAttribute('position').clone());
    result.setAttribute('normal', creased.getAttribute('normal').clone());
    for (const [name, attribute] of Object.entries(own.attributes)) {
      if (name !== 'position' && name !== 'normal') result.setAttribute(name, attribute.clone());
    }
    if (creased !== copy) creased.dispose();
    return result;
  } finally {
    copy.dispose();
    own.dispose();
  }
}

function hasSurface(position: BufferGeometry['attributes'][string]): boolean {
  const a = new Vector3();
  const b = new Vector3();
  const c = new Vector3();
  for (let i = 0; i + 2 < position.count; i += 3) {
    a.fromBufferAttribute(position as BufferAttribute, i);
    b.fromBufferAttribute(position as BufferAttribute, i + 1);
    c.fromBufferAttribute(position as BufferAttribute, i + 2);
    const area = c.sub(b).cross(a.sub(b)).length();
    if (Number.isFinite(area) && area > 0) return true;
  }
  return false;
}

// The crease pass shares normals between vertices of the same rounded
// position; many vertices on one spot would make that quadratic.
function checkSeamWork(position: BufferGeometry['attributes'][string]) {
  const counts = new Map<string, number>();
  const scale = (1 + 1e-10) * 100;
  let work = 0;
  for (let i = 0; i < position.count; i++) {
    const key = `${Math.trunc(position.getX(i) * scale)},${Math.trunc(position.getY(i) * scale)},${Math.trunc(position.getZ(i) * scale)}`;
    const c = counts.get(key) ?? 0;
    work += 2 * c + 1;
    if (c >= 1024 || work > 2_000_000) throw new Error(REPAIR_MESSAGES.work);
    counts.set(key, c + 1);
  }
}
