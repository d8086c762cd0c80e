// The 3D scripts the main chunk fetches on first use. A failed fetch is not
// kept, so a later attempt can succeed.
export type Model3dViewerChunk = typeof import('../model3d-viewer/model3d-viewer');
export type Model3dLibraryChunk = typeof import('../model3d-library-dialog/model3d-library-dialog');

function once<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => {
    pending ??= load().catch((error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
}

export const loadModel3dViewer = once(() => import('../model3d-viewer/model3d-viewer'));
export const loadModel3dLibraryDialog = once(() => import('../model3d-library-dialog/model3d-library-dialog'));
