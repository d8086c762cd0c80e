import { BoxGeometry, BufferAttribute, BufferGeometry, Group, Mesh, MeshStandardMaterial } from 'three';
import { describe, expect, it } from 'vitest';
import { buildRecipeScene, REPAIR_MESSAGES, repairSmoothNormals } from './build';
import { exportModelGlb, loadModelGlb } from './scene';

type Json = Record<string, any>;
const part = (id: string, geometry: Json, extra: Json = {}): Json => ({
  id,
  name: `部件 ${id}`,
  position: [0, 0, 0],
  rotation: [0, 0, 0],
  geometry,
  evidence: { kind: 'inferred', referenceIds: [] },
  ...extra,
});
const recipe = (parts: Json[]) => ({ schemaVersion: 2, title: '水杯', units: 'normalized', parts });
const vertexCount = (group: Group) => {
  let n = 0;
  group.traverse((o) => {
    if ((o as Mesh).isMesh) n += (o as Mesh).geometry.getAttribute('position').count;
  });
  return n;
};

describe('buildRecipeScene', () => {
  it('builds one named, placed mesh per part with one shared white material', () => {
    const scene = buildRecipeScene(
      recipe([
        part('body', { type: 'cylinder', radiusTop: 0.4, radiusBottom: 0.35, height: 1.2 }, { position: [0, 0.6, 0] }),
        part('lid', { type: 'roundedBox', size: [0.9, 0.2, 0.9], radius: 0.05 }, { position: [0, 1.3, 0], rotation: [0, 0.5, 0] }),
        part('handle', { type: 'tube', radius: 0.05, points: [[0.4, 1, 0], [0.7, 0.8, 0], [0.4, 0.3, 0]] }),
        part('foot', { type: 'lathe', points: [[0, 0], [0.5, 0], [0.45, 0.1], [0, 0.1]], profile: { mode: 'smooth', sharpIndices: [1] } }),
        part('logo', { type: 'extrude', depth: 0.05, points: [[0, 0], [0.2, 0], [0.2, 0.2], [0, 0.2]], bevel: { radius: 0.01, segments: 2 } }),
        part('knob', { type: 'ellipsoid', size: [0.2, 0.1, 0.2] }),
      ]),
    );
    expect(scene.name).toBe('水杯');
    expect(scene.userData).toEqual({ quality: 'standard', limited: false });
    const meshes = scene.children as Mesh[];
    expect(meshes.map((m) => m.name)).toEqual(['部件 body', '部件 lid', '部件 handle', '部件 foot', '部件 logo', '部件 knob']);
    expect(new Set(meshes.map((m) => m.material)).size).toBe(1);
    const material = meshes[0]!.material as MeshStandardMaterial;
    expect(material.color.getHex()).toBe(0xe5e8e9);
    expect(meshes[1]!.position.y).toBeCloseTo(1.3);
    expect(meshes[1]!.rotation.y).toBeCloseTo(0.5);
    expect(meshes[0]!.userData.partId).toBe('body');
    expect(meshes[2]!.userData.tessellation.radial).toBe(48);
    expect(vertexCount(scene)).toBeLessThanOrEqual(200_000);
  });

  it('marks a scene limited when the budget reduced it, and stays within the budget', () => {
    const parts = Array.from({ length: 64 }, (_, i) => part(`e${i}`, { type: 'ellipsoid', size: [1, 1, 1] }));
    const scene = buildRecipeScene(recipe(parts), { quality: 'fine' });
    expect(scene.userData.limited).toBe(true);
    expect(vertexCount(scene)).toBeLessThanOrEqual(200_000);
  });

  it('passes on a recipe failure and builds nothing', () => {
    expect(() => buildRecipeScene(recipe([part('a', { type: 'cone' })]))).toThrow('三维配方无效：几何算子不支持');
  });

  it('round-trips a built scene through GLB', async () => {
    const scene = buildRecipeScene(recipe([part('body', { type: 'box', size: [1, 2, 3] })]));
    const loaded = await loadModelGlb(await exportModelGlb(scene));
    expect(vertexCount(loaded as Group)).toBe(24);
  });
});

describe('repairSmoothNormals', () => {
  const mesh = (geometry: BufferGeometry) => new Mesh(geometry, new MeshStandardMaterial());

  it('gives a box creased normals and keeps its size', () => {
    const scene = new Group().add(mesh(new BoxGeometry(2, 2, 2)));
    repairSmoothNormals(scene);
    const g = (scene.children[0] as Mesh).geometry;
    expect(g.getAttribute('position').count).toBe(36);
    expect(Math.max(...(g.getAttribute('position').array as Float32Array))).toBeCloseTo(1);
    const n = g.getAttribute('normal');
    // A cube's faces meet at 90 degrees, above the crease angle: normals stay on the axes.
    for (let i = 0; i < n.count; i++) expect(Math.abs(n.getX(i)) + Math.abs(n.getY(i)) + Math.abs(n.getZ(i))).toBeCloseTo(1);
  });

  it('leaves the scene as it was when any mesh fails', () => {
    const flat = new BufferGeometry();
    flat.setAttribute('position', new BufferAttribute(new Float32Array([0, 0, 0, 1, 0, 0, 2, 0, 0]), 3));
    const good = new BoxGeometry(1, 1, 1);
    const scene = new Group().add(mesh(good), mesh(flat));
    expect(() => repairSmoothNormals(scene)).toThrow(REPAIR_MESSAGES.surface);
    expect((scene.children[0] as Mesh).geometry).toBe(good);
    const stacked = new BufferGeometry();
    const values = new Float32Array(3 * 3300);
    for (let i = 0; i < 3300; i++) values.set(i % 3 === 2 ? [1, 1, 0] : i % 3 === 1 ? [1, 0, 0] : [0, 0, 0], i * 3);
    stacked.setAttribute('position', new BufferAttribute(values, 3));
    expect(() => repairSmoothNormals(new Group().add(mesh(stacked)))).toThrow(REPAIR_MESSAGES.work);
    const point = new BufferGeometry();
    point.setAttribute('position', new BufferAttribute(new Float32Array(9), 3));
    expect(() => repairSmoothNormals(new Group().add(mesh(point)))).toThrow(REPAIR_MESSAGES.size);
  });
});

