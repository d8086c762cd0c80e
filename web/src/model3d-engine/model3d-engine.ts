// The engine chunk's face to the rest of the interface, loaded on first use
// through loadModel3dEngine (src/model3d/engine.ts).
export { buildRecipeScene, repairSmoothNormals } from './build';
export { fromBase64, inspectGlb, sanitizeGlb, toBase64 } from './glb';
export { normalizeRecipe } from './recipe';
export { planTessellation } from './tessellation';
export { checkModelScene, disposeModel, exportModelGlb, loadModelGlb } from './scene';
