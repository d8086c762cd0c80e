// The 3D engine's heavy steps, each beside a plain copy of the bytes it
// makes, measured in the same run.
import { Group, Mesh, SphereGeometry } from 'three';
import { bench, describe } from 'vitest';
import { buildRecipeScene, repairSmoothNormals } from '../model3d-engine/build';
import { fromBase64, toBase64 } from '../model3d-engine/glb';
import { disposeModel, exportModelGlb, loadModelGlb } from '../model3d-engine/scene';

// Eight fine ellipsoids want 8 x 24 897 vertices: the planner fills the budget.
const recipe = {
  schemaVersion: 2,
  title: 'budget',
  units: 'normalized',
  parts: Array.from({ length: 9 }, (_, i) => ({
    id: `e${i}`,
    name: `e${i}`,
    position: [i, 0, 0],
    rotation: [0, 0, 0],
    geometry: { type: 'ellipsoid', size: [1, 1, 1] },
    evidence: { kind: 'inferred', referenceIds: [] },
  })),
};
const built = buildRecipeScene(recipe, { quality: 'fine' });
const builtBytes = (() => {
  let n = 0;
  built.traverse((o) => {
    if ((o as Mesh).isMesh) n += (o as Mesh).geometry.getAttribute('position').array.byteLength * 2;
  });
  return new Uint8Array(n);
})();

describe('buildRecipeScene at 200,000 vertices', () => {
  bench('buildRecipeScene + disposeModel', () => {
    disposeModel(buildRecipeScene(recipe, { quality: 'fine' }));
  });
  bench('reference: copy of its position and normal bytes', () => {
    builtBytes.slice();
  });
});

// Non-indexed, 66,000 vertices (22,000 triangles) per sphere, three of them: the repair's budget.
const sphere = new SphereGeometry(1, 110, 100).toNonIndexed();
const repairScene = () => new Group().add(...Array.from({ length: 3 }, () => new Mesh(sphere.clone())));
describe('repairSmoothNormals at its budget', () => {
  bench('repairSmoothNormals', () => {
    repairSmoothNormals(repairScene());
  });
  bench('reference: cloning the same meshes', () => {
    repairScene();
  });
});

const glb = await exportModelGlb(built);
const text = toBase64(glb);
describe('a 200,000-vertex model across the command interface', () => {
  bench('exportModelGlb + toBase64 + fromBase64 + loadModelGlb', async () => {
    const bytes = await exportModelGlb(built);
    disposeModel(await loadModelGlb(fromBase64(toBase64(bytes))));
  });
  bench('reference: fromBase64 alone', () => {
    fromBase64(text);
  });
});
