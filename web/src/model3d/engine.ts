// The 3D engine (three.js and the modelling code) is a chunk of its own,
// fetched the first time a model is built, loaded or exported.
export type Model3dEngine = typeof import('../model3d-engine/model3d-engine');

let pending: Promise<Model3dEngine> | null = null;

export function loadModel3dEngine(): Promise<Model3dEngine> {
  pending ??= import('../model3d-engine/model3d-engine').catch((error: unknown) => {
    // A failed fetch may succeed later; do not keep the rejection.
    pending = null;
    throw error;
  });
  return pending;
}
