// The library dialog chunk; it loads the engine itself when it rebuilds a model.
export { Model3dLibraryDialog } from './Model3dLibraryDialog';
