// White-model scenes in and out of GLB. Only the engine chunk imports this:
// it pulls in three.js with its loader and exporter.
import { Box3, BufferGeometry, LoadingManager, Material, Mesh, Object3D, Vector3 } from 'three';
import { GLTFExporter } from 'three/addons/exporters/GLTFExporter.js';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import { GLB_MESSAGES, inspectGlb, sanitizeGlb } from './glb';

export const SCENE_MESSAGES = {
  tooLarge: '模型过大，最多支持 20 万个顶点',
  badCoordinates: '模型含无效坐标',
  skinned: '暂不支持骨骼模型，请导入静态 GLB',
  degenerate: '模型没有有效几何结构或尺寸异常',
  blocked: '已阻止 GLB 外部资源加载',
  noGlb: '无法生成 GLB',
  unreadable: 'GLB 无法解析',
} as const;

export const VERTEX_BUDGET = 200_000;

// What a failed load may say: its own refusals. Anything else (the loader's
// English, a script exception over an odd file) is not for the page.
const OWN_MESSAGES = new Set<string>([...Object.values(SCENE_MESSAGES), ...Object.values(GLB_MESSAGES)]);

function meshes(scene: Object3D): Mesh[] {
  const found: Mesh[] = [];
  scene.traverse((object) => {
    if ((object as Mesh).isMesh) found.push(object as Mesh);
  });
  return found;
}

export function checkModelScene(scene: Object3D): void {
  const all = meshes(scene);
  let total = 0;
  for (const mesh of all) {
    const position = mesh.geometry?.getAttribute('position');
    if (!position) throw new Error(SCENE_MESSAGES.tooLarge);
    total += position.count;
  }
  if (total > VERTEX_BUDGET) throw new Error(SCENE_MESSAGES.tooLarge);
  for (const mesh of all) {
    const position = mesh.geometry.getAttribute('position');
    for (let i = 0; i < position.count; i++) {
      if (!Number.isFinite(position.getX(i)) || !Number.isFinite(position.getY(i)) || !Number.isFinite(position.getZ(i))) {
        throw new Error(SCENE_MESSAGES.badCoordinates);
      }
    }
  }
  if (all.some((mesh) => (mesh as { isSkinnedMesh?: boolean }).isSkinnedMesh)) throw new Error(SCENE_MESSAGES.skinned);
  scene.updateMatrixWorld(true);
  const diagonal = new Box3().setFromObject(scene).getSize(new Vector3()).length();
  if (total === 0 || !Number.isFinite(diagonal) || diagonal < 0.00001 || diagonal > 10_000) throw new Error(SCENE_MESSAGES.degenerate);
}

/** Frees every geometry and every distinct material, also inside material lists. */
export function disposeModel(scene: Object3D): void {
  const materials = new Set<Material>();
  const geometries = new Set<BufferGeometry>();
  scene.traverse((object) => {
    const mesh = object as Mesh;
    if (!mesh.isMesh) return;
    if (mesh.geometry) geometries.add(mesh.geometry);
    for (const material of Array.isArray(mesh.material) ? mesh.material : [mesh.material]) if (material) materials.add(material);
  });
  for (const geometry of geometries) geometry.dispose();
  for (const material of materials) material.dispose();
}

/**
 * Parses a GLB into a scene the caller owns. Whatever the file holds, the
 * failure comes back as an error with the scene already freed: a hostile
 * file never throws out of the loader.
 */
export async function loadModelGlb(bytes: Uint8Array): Promise<Object3D> {
  const clean = sanitizeGlb(bytes);
  let blocked = false;
  const manager = new LoadingManager();
  manager.setURLModifier(() => {
    blocked = true;
    throw new Error(SCENE_MESSAGES.blocked);
  });
  const buffer = clean.buffer.slice(clean.byteOffset, clean.byteOffset + clean.byteLength) as ArrayBuffer;
  let scene: Object3D | undefined;
  try {
    const gltf = await new GLTFLoader(manager).parseAsync(buffer, '');
    scene = gltf.scene;
    if (blocked) throw new Error(SCENE_MESSAGES.blocked);
    // A file without a scene loads as nothing to show.
    if (!scene) throw new Error(SCENE_MESSAGES.degenerate);
    checkModelScene(scene);
    return scene;
  } catch (error) {
    if (scene) disposeModel(scene);
    if (blocked) throw new Error(SCENE_MESSAGES.blocked);
    const message = error instanceof Error ? error.message : '';
    throw new Error(OWN_MESSAGES.has(message) ? message : SCENE_MESSAGES.unreadable);
  }
}

/** The visible part of a scene as GLB bytes that this program would load again. */
export async function exportModelGlb(scene: Object3D): Promise<Uint8Array> {
  let result: unknown;
  try {
    result = await new GLTFExporter().parseAsync(scene, { binary: true, onlyVisible: true });
  } catch {
    throw new Error(SCENE_MESSAGES.noGlb);
  }
  if (!(result instanceof ArrayBuffer)) throw new Error(SCENE_MESSAGES.noGlb);
  const bytes = new Uint8Array(result);
  inspectGlb(bytes);
  return bytes;
}
