// The viewer's stage: one white model under fixed studio lights, orbit
// controls, the composition's lens and frame, and captures at 1600 px.
// Renders only on a change, never in a loop.
import {
  Box3,
  Color,
  DirectionalLight,
  Group,
  HemisphereLight,
  type Object3D,
  PerspectiveCamera,
  Scene,
  SRGBColorSpace,
  Vector3,
  WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import {
  applyLens,
  checkModel3dCamera,
  defaultModel3dCamera,
  fitFrame,
  fovForFocalLength,
  type Frame,
  type Model3dCamera,
  type Vec3,
} from '../model3d/camera';
import { createReferenceRenderer, type ReferenceMode } from './renderings';

export const STAGE_MESSAGES = {
  badSize: '模型尺寸无效，无法显示。',
  noWebgl: '三维预览无法初始化，请检查显卡驱动或 WebKitGTK。',
  badCapture: '参考图尺寸无效。',
} as const;

export interface Model3dStage {
  vertices: number;
  current(): Model3dCamera;
  setInteractive(on: boolean): void;
  setMode(mode: ReferenceMode): void;
  setLens(focalLength: number): void;
  setFrame(frame: Frame): void;
  setKeepSize(keep: boolean): void;
  direction(d: Vec3): void;
  fit(): void;
  capture(mode: ReferenceMode): { image: string; record: Model3dCamera };
  dispose(): void;
}

export function createStudioLights(): Object3D[] {
  const key = new DirectionalLight(0xffffff, 3);
  key.position.set(5, 8, 6);
  const fill = new DirectionalLight(0xffffff, 1);
  fill.position.set(-5, 3, -5);
  const rim = new DirectionalLight(0xffffff, 0);
  return [new HemisphereLight(0xffffff, 0x969faa, 2), key, fill, rim];
}

function countVertices(model: Object3D): number {
  let n = 0;
  model.traverse((o) => {
    const position = (o as { geometry?: { getAttribute(name: string): { count: number } | undefined } }).geometry?.getAttribute('position');
    if (position) n += position.count;
  });
  return n;
}

const vec = (v: Vector3): Vec3 => [v.x, v.y, v.z];

export function createModel3dStage(
  container: HTMLElement,
  model: Object3D,
  record: Model3dCamera | null,
  onChange: (record: Model3dCamera) => void,
): Model3dStage {
  if (record) checkModel3dCamera(record);
  const box = new Box3().setFromObject(model);
  const size = box.getSize(new Vector3());
  const largest = Math.max(size.x, size.y, size.z);
  if (!Number.isFinite(largest) || largest < 1e-8) throw new Error(STAGE_MESSAGES.badSize);

  let renderer: WebGLRenderer;
  try {
    renderer = new WebGLRenderer({ antialias: true, alpha: false, preserveDrawingBuffer: true });
  } catch {
    throw new Error(STAGE_MESSAGES.noWebgl);
  }
  renderer.setPixelRatio(Math.min(globalThis.devicePixelRatio || 1, 2));
  renderer.outputColorSpace = SRGBColorSpace;
  const scene = new Scene();
  scene.background = new Color(0xf2f4f5);
  const group = new Group();
  const scale = 4 / largest;
  const centre = box.getCenter(new Vector3());
  group.scale.setScalar(scale);
  group.position.copy(centre.multiplyScalar(-scale));
  group.add(model);
  scene.add(group, ...createStudioLights());

  const camera = new PerspectiveCamera(40, 1, 0.01, 1000);
  const canvas = renderer.domElement;
  canvas.setAttribute('aria-label', '可旋转三维参考图');
  canvas.tabIndex = 0;
  container.appendChild(canvas);
  const controls = new OrbitControls(camera, canvas);
  controls.enableDamping = false;
  controls.minDistance = 0.25;
  controls.maxDistance = 500;

  const start: Model3dCamera = structuredClone(record ?? defaultModel3dCamera());
  delete start.lighting;
  if (!start.frame) start.frame = [Math.max(1, container.clientWidth), Math.max(1, container.clientHeight)];
  let stored: Model3dCamera = start;
  let mode: ReferenceMode = 'white';
  const references = createReferenceRenderer(renderer, scene, group, camera);

  const applyRecord = (r: Model3dCamera) => {
    camera.position.set(...r.position);
    controls.target.set(...r.target);
    camera.fov = r.fov;
    camera.aspect = r.frame![0] / r.frame![1];
    camera.updateProjectionMatrix();
    controls.update();
  };
  const render = () => references.render(mode);
  const resize = () => {
    const area = fitFrame(Math.max(1, container.clientWidth - 40), Math.max(1, container.clientHeight - 40), stored.frame);
    renderer.setSize(Math.max(1, Math.round(area.width)), Math.max(1, Math.round(area.height)));
    render();
  };
  const current = (): Model3dCamera => ({ ...structuredClone(stored), position: vec(camera.position), target: vec(controls.target), fov: camera.fov });
  const commit = () => {
    stored = current();
    onChange(structuredClone(stored));
  };

  applyRecord(stored);
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(resize) : null;
  observer?.observe(container);
  controls.addEventListener('change', render);
  controls.addEventListener('end', commit);
  resize();

  const fit = () => {
    camera.updateMatrixWorld(true);
    const worldBox = new Box3().setFromObject(group);
    const middle = worldBox.getCenter(new Vector3());
    const toCamera = camera.quaternion.clone().invert();
    const v = Math.tan(((camera.fov / 2) * Math.PI) / 180);
    const h = v * camera.aspect;
    let s = 0.25;
    const corner = new Vector3();
    for (let i = 0; i < 8; i++) {
      corner.set(i & 1 ? worldBox.max.x : worldBox.min.x, i & 2 ? worldBox.max.y : worldBox.min.y, i & 4 ? worldBox.max.z : worldBox.min.z);
      // The corner relative to the centre, in the camera's axes.
      corner.sub(middle).applyQuaternion(toCamera);
      s = Math.max(s, corner.z + Math.abs(corner.x) / h, corner.z + Math.abs(corner.y) / v);
    }
    const backward = new Vector3(0, 0, 1).applyQuaternion(camera.quaternion);
    controls.target.copy(middle);
    camera.position.copy(middle).addScaledVector(backward, 1.1 * s);
    controls.update();
  };
  if (!record) fit();

  return {
    vertices: countVertices(model),
    current,
    setInteractive(on) {
      controls.enabled = on;
    },
    setMode(next) {
      const before = mode;
      mode = next;
      try {
        render();
      } catch (error) {
        mode = before;
        render();
        throw error;
      }
    },
    setLens(focalLength) {
      stored = applyLens(current(), focalLength, stored.keepSubjectSize !== false);
      applyRecord(stored);
      render();
      commit();
    },
    setFrame(frame) {
      const next = current();
      next.frame = [frame[0], frame[1]];
      if (next.focalLength !== undefined) next.fov = fovForFocalLength(next.focalLength, next.frame);
      stored = next;
      applyRecord(stored);
      resize();
      commit();
    },
    setKeepSize(keep) {
      stored = { ...current(), keepSubjectSize: keep };
      commit();
    },
    direction(d) {
      const distance = camera.position.distanceTo(controls.target);
      const dir = new Vector3(...d).normalize();
      camera.position.copy(controls.target).addScaledVector(dir, distance);
      controls.update();
      render();
      commit();
    },
    fit() {
      fit();
      render();
      commit();
    },
    capture(captureMode) {
      const aspect = camera.aspect;
      if (!(aspect > 0) || !Number.isFinite(aspect)) throw new Error(STAGE_MESSAGES.badCapture);
      const width = Math.max(1, aspect >= 1 ? 1600 : Math.round(1600 * aspect));
      const height = Math.max(1, aspect >= 1 ? Math.round(1600 / aspect) : 1600);
      const ratio = renderer.getPixelRatio();
      const shown = { width: canvas.width / ratio, height: canvas.height / ratio };
      const before = mode;
      try {
        renderer.setPixelRatio(1);
        renderer.setSize(width, height, false);
        mode = captureMode;
        references.render(captureMode);
        return { image: canvas.toDataURL('image/png'), record: current() };
      } finally {
        mode = before;
        renderer.setPixelRatio(ratio);
        renderer.setSize(shown.width, shown.height);
        render();
      }
    },
    dispose() {
      observer?.disconnect();
      controls.dispose();
      references.dispose();
      renderer.dispose();
      renderer.forceContextLoss?.();
      canvas.remove();
      group.remove(model);
    },
  };
}
