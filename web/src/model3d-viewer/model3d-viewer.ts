// The viewer chunk: three.js scene, reference renderings and the dialog.
export { Model3dViewer } from './Model3dViewer';
