// The reference pictures a white model is shown and captured in: the lit
// model, a depth map (near is bright) and line art (silhouettes, creases,
// depth steps and the model's own feature edges). Depth and line art are two
// passes: normals and depth into a target, then a screen pass.
import {
  Box3,
  BufferAttribute,
  BufferGeometry,
  type Camera,
  DepthTexture,
  DoubleSide,
  EdgesGeometry,
  Mesh,
  MeshNormalMaterial,
  NearestFilter,
  NoToneMapping,
  type Object3D,
  OrthographicCamera,
  PerspectiveCamera,
  PlaneGeometry,
  Scene,
  ShaderMaterial,
  UnsignedIntType,
  Vector2,
  Vector3,
  type WebGLRenderer,
  WebGLRenderTarget,
  LessEqualDepth,
  Color,
} from 'three';

export type ReferenceMode = 'white' | 'depth' | 'lineart';

export const RENDER_MESSAGES = {
  noGeometry: '模型没有有效几何。',
  tooManyEdges: '线稿结构边数据过多或无效，请先简化模型。',
  badIndex: '线稿三角面索引无效，请先修复模型。',
} as const;

const MAX_OVERLAY_INDICES = 1_200_000;

/** The model's nearest and farthest view depth, never thinner than a thousandth of its size. */
export function modelDepthRange(model: Object3D, camera: PerspectiveCamera): { near: number; far: number } {
  model.updateMatrixWorld(true);
  camera.updateMatrixWorld(true);
  const box = new Box3().setFromObject(model);
  if (box.isEmpty()) throw new Error(RENDER_MESSAGES.noGeometry);
  let near = Infinity;
  let far = -Infinity;
  const corner = new Vector3();
  for (let i = 0; i < 8; i++) {
    corner.set(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y, i & 4 ? box.max.z : box.min.z);
    corner.applyMatrix4(camera.matrixWorldInverse);
    const depth = -corner.z;
    near = Math.min(near, depth);
    far = Math.max(far, depth);
  }
  if (!Number.isFinite(near) || !Number.isFinite(far)) throw new Error(RENDER_MESSAGES.noGeometry);
  const m = Math.max(box.getSize(new Vector3()).length() * 0.001, 0.001);
  if (far - near < m) {
    near -= m / 2;
    far += m / 2;
  }
  near = Math.max(camera.near, near);
  far = Math.max(near + m, Math.min(camera.far, far));
  return { near, far };
}

const key = (x: number, y: number, z: number) => `${Math.round(x * 10000)},${Math.round(y * 10000)},${Math.round(z * 10000)}`;
const edgeKey = (a: string, b: string) => (a < b ? `${a}|${b}` : `${b}|${a}`);

function normalisedCopy(source: BufferGeometry): BufferGeometry {
  const copy = new BufferGeometry();
  copy.setAttribute('position', source.getAttribute('position').clone());
  if (source.index) copy.setIndex(source.index.clone());
  copy.computeBoundingBox();
  const box = copy.boundingBox!;
  const centre = box.getCenter(new Vector3());
  const size = box.getSize(new Vector3());
  const largest = Math.max(size.x, size.y, size.z) || 1;
  copy.translate(-centre.x, -centre.y, -centre.z);
  copy.scale(1 / largest, 1 / largest, 1 / largest);
  return copy;
}

/** The keys of the edges where a model's faces meet at more than 10 degrees. */
export function featureEdgeKeys(source: BufferGeometry): { keys: Set<string>; normalised: BufferGeometry } {
  const normalised = normalisedCopy(source);
  const edges = new EdgesGeometry(normalised, 10);
  const position = edges.getAttribute('position');
  const keys = new Set<string>();
  for (let i = 0; i + 1 < position.count; i += 2) {
    keys.add(edgeKey(key(position.getX(i), position.getY(i), position.getZ(i)), key(position.getX(i + 1), position.getY(i + 1), position.getZ(i + 1))));
  }
  edges.dispose();
  return { keys, normalised };
}

/** Triangles touching a feature edge, with the corners' barycentric weights and which sides are features. */
export function buildFeatureEdgeGeometry(source: BufferGeometry): BufferGeometry {
  const { keys, normalised } = featureEdgeKeys(source);
  try {
    const own = source.getAttribute('position');
    const norm = normalised.getAttribute('position');
    const index = source.index;
    const count = index ? index.count : own.count;
    const corner = (i: number) => (index ? index.getX(i) : i);
    const keyOf = (v: number) => key(norm.getX(v), norm.getY(v), norm.getZ(v));
    const positions: number[] = [];
    const barycentric: number[] = [];
    const masks: number[] = [];
    for (let t = 0; t + 2 < count; t += 3) {
      const v = [corner(t), corner(t + 1), corner(t + 2)] as const;
      const k = v.map(keyOf);
      // Side i is the edge opposite corner i, where barycentric component i is 0.
      const mask = [keys.has(edgeKey(k[1]!, k[2]!)), keys.has(edgeKey(k[2]!, k[0]!)), keys.has(edgeKey(k[0]!, k[1]!))].map(Number);
      if (!mask.some(Boolean)) continue;
      v.forEach((vertex, i) => {
        positions.push(own.getX(vertex), own.getY(vertex), own.getZ(vertex));
        barycentric.push(i === 0 ? 1 : 0, i === 1 ? 1 : 0, i === 2 ? 1 : 0);
        masks.push(...mask);
      });
    }
    const out = new BufferGeometry();
    out.setAttribute('position', new BufferAttribute(new Float32Array(positions), 3));
    out.setAttribute('barycentric', new BufferAttribute(new Float32Array(barycentric), 3));
    out.setAttribute('featureMask', new BufferAttribute(new Float32Array(masks), 3));
    return out;
  } finally {
    normalised.dispose();
  }
}

function meshesOf(model: Object3D): Mesh[] {
  const found: Mesh[] = [];
  model.traverse((o) => {
    if ((o as Mesh).isMesh) found.push(o as Mesh);
  });
  return found;
}

export function checkOverlayGeometry(model: Object3D): void {
  const seen = new Set<BufferGeometry>();
  let total = 0;
  for (const mesh of meshesOf(model)) {
    const geometry = mesh.geometry;
    if (seen.has(geometry)) continue;
    seen.add(geometry);
    const vertices = geometry.getAttribute('position')?.count ?? 0;
    const n = geometry.index ? geometry.index.count : vertices;
    if (!Number.isSafeInteger(n) || n % 3 !== 0) throw new Error(RENDER_MESSAGES.tooManyEdges);
    total += n;
    if (total > MAX_OVERLAY_INDICES) throw new Error(RENDER_MESSAGES.tooManyEdges);
    if (geometry.index) {
      for (let i = 0; i < geometry.index.count; i++) {
        const v = geometry.index.getX(i);
        if (!Number.isInteger(v) || v < 0 || v >= vertices) throw new Error(RENDER_MESSAGES.badIndex);
      }
    }
  }
}

const OVERLAY_VERTEX = /* glsl */ `
attribute vec3 barycentric;
attribute vec3 featureMask;
varying vec3 vBary;
varying vec3 vMask;
void main() {
  vBary = barycentric;
  vMask = featureMask;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;
const OVERLAY_FRAGMENT = /* glsl */ `
varying vec3 vBary;
varying vec3 vMask;
void main() {
  vec3 d = vBary / max(fwidth(vBary), vec3(0.000001));
  float nearest = 1e9;
  if (vMask.x > 0.5) nearest = min(nearest, d.x);
  if (vMask.y > 0.5) nearest = min(nearest, d.y);
  if (vMask.z > 0.5) nearest = min(nearest, d.z);
  if (nearest > 0.75) discard;
  gl_FragColor = vec4(0.0);
}`;

export interface LineartOverlay {
  scene: Scene;
  update(): void;
  dispose(): void;
}

export function createLineartOverlay(model: Object3D): LineartOverlay {
  checkOverlayGeometry(model);
  const material = new ShaderMaterial({
    vertexShader: OVERLAY_VERTEX,
    fragmentShader: OVERLAY_FRAGMENT,
    side: DoubleSide,
    depthTest: true,
    depthWrite: false,
    depthFunc: LessEqualDepth,
    transparent: false,
    blending: 0,
  });
  const scene = new Scene();
  const built = new Map<BufferGeometry, BufferGeometry>();
  const pairs: Array<[Mesh, Mesh]> = [];
  try {
    for (const source of meshesOf(model)) {
      let geometry = built.get(source.geometry);
      if (!geometry) {
        geometry = buildFeatureEdgeGeometry(source.geometry);
        built.set(source.geometry, geometry);
      }
      const mesh = new Mesh(geometry, material);
      mesh.matrixAutoUpdate = false;
      scene.add(mesh);
      pairs.push([source, mesh]);
    }
  } catch (error) {
    for (const g of built.values()) g.dispose();
    material.dispose();
    throw error;
  }
  const visible = (object: Object3D | null): boolean => {
    for (let at = object; at; at = at.parent) if (!at.visible) return false;
    return true;
  };
  return {
    scene,
    update() {
      model.updateMatrixWorld(true);
      for (const [source, mesh] of pairs) {
        mesh.matrix.copy(source.matrixWorld);
        mesh.matrixWorld.copy(source.matrixWorld);
        mesh.layers.mask = source.layers.mask;
        mesh.visible = visible(source);
      }
    },
    dispose() {
      for (const g of built.values()) g.dispose();
      material.dispose();
    },
  };
}

const SCREEN_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}`;
const SCREEN_FRAGMENT = /* glsl */ `
#include <packing>
uniform sampler2D normals;
uniform sampler2D depths;
uniform vec2 texel;
uniform vec2 clipping;
uniform vec2 range;
uniform int mode;
varying vec2 vUv;
float linearDepth(float d) {
  return -perspectiveDepthToViewZ(d, clipping.x, clipping.y);
}
void main() {
  float d = texture2D(depths, vUv).x;
  bool hit = d < 1.0;
  if (mode == 0) {
    float grey = hit ? clamp((range.y - linearDepth(d)) / (range.y - range.x), 0.0, 1.0) : 0.0;
    gl_FragColor = vec4(vec3(grey), 1.0);
    return;
  }
  vec4 here = texture2D(normals, vUv);
  float z = hit ? linearDepth(d) : 0.0;
  float edge = here.a < 0.5 ? 1.0 : 0.0;
  float step = (range.y - range.x) * 0.025;
  for (int y = -1; y <= 1; y++) {
    for (int x = -1; x <= 1; x++) {
      vec2 at = vUv + vec2(float(x), float(y)) * texel;
      vec4 other = texture2D(normals, at);
      float od = texture2D(depths, at).x;
      bool otherHit = od < 1.0;
      if (other.a < 0.5) edge = 1.0;
      if (hit != otherHit) edge = 1.0;
      if (hit && otherHit) {
        if (here.a >= 0.5 && other.a >= 0.5 && 1.0 - dot(here.rgb * 2.0 - 1.0, other.rgb * 2.0 - 1.0) > 0.075) edge = 1.0;
        if (abs(linearDepth(od) - z) > step) edge = 1.0;
      }
    }
  }
  gl_FragColor = vec4(vec3(1.0 - edge), 1.0);
}`;

export interface ReferenceRenderer {
  render(mode: ReferenceMode): void;
  dispose(): void;
}

export function createReferenceRenderer(renderer: WebGLRenderer, scene: Scene, model: Object3D, camera: PerspectiveCamera): ReferenceRenderer {
  const size = new Vector2();
  const target = new WebGLRenderTarget(1, 1, { minFilter: NearestFilter, magFilter: NearestFilter });
  target.depthTexture = new DepthTexture(1, 1, UnsignedIntType);
  target.depthTexture.minFilter = NearestFilter;
  target.depthTexture.magFilter = NearestFilter;
  const normals = new MeshNormalMaterial({ side: DoubleSide });
  const screenMaterial = new ShaderMaterial({
    vertexShader: SCREEN_VERTEX,
    fragmentShader: SCREEN_FRAGMENT,
    uniforms: {
      normals: { value: target.texture },
      depths: { value: target.depthTexture },
      texel: { value: new Vector2() },
      clipping: { value: new Vector2() },
      range: { value: new Vector2() },
      mode: { value: 0 },
    },
    depthTest: false,
    depthWrite: false,
    toneMapped: false,
  });
  const quad = new Mesh(new PlaneGeometry(2, 2), screenMaterial);
  quad.frustumCulled = false;
  const screen = new Scene();
  screen.add(quad);
  const screenCamera = new OrthographicCamera(-1, 1, 1, -1, 0, 1);
  const pass = new PerspectiveCamera();
  let overlay: LineartOverlay | null = null;

  return {
    render(mode) {
      if (mode === 'white') {
        renderer.render(scene, camera);
        return;
      }
      const saved = {
        background: scene.background,
        override: scene.overrideMaterial,
        target: renderer.getRenderTarget(),
        toneMapping: renderer.toneMapping,
        autoClear: renderer.autoClear,
      };
      try {
        renderer.getDrawingBufferSize(size);
        target.setSize(Math.max(1, size.x), Math.max(1, size.y));
        const range = modelDepthRange(model, camera);
        pass.copy(camera);
        pass.near = Math.max(camera.near, range.near * 0.5);
        pass.far = Math.min(camera.far, Math.max(pass.near + 0.01, range.far * 1.5));
        pass.updateProjectionMatrix();
        const u = screenMaterial.uniforms;
        (u.texel!.value as Vector2).set(1 / Math.max(1, size.x), 1 / Math.max(1, size.y));
        (u.clipping!.value as Vector2).set(pass.near, pass.far);
        (u.range!.value as Vector2).set(range.near, range.far);
        u.mode!.value = mode === 'depth' ? 0 : 1;
        renderer.toneMapping = NoToneMapping;
        renderer.autoClear = true;
        scene.background = new Color(0x000000);
        scene.overrideMaterial = normals;
        renderer.setRenderTarget(target);
        renderer.render(scene, pass);
        if (mode === 'lineart') {
          overlay ??= createLineartOverlay(model);
          overlay.update();
          renderer.autoClear = false;
          renderer.render(overlay.scene, pass as Camera);
        }
        renderer.setRenderTarget(saved.target);
        renderer.autoClear = true;
        renderer.render(screen, screenCamera);
      } finally {
        scene.background = saved.background;
        scene.overrideMaterial = saved.override;
        renderer.setRenderTarget(saved.target);
        renderer.toneMapping = saved.toneMapping;
        renderer.autoClear = saved.autoClear;
      }
    },
    dispose() {
      overlay?.dispose();
      target.depthTexture?.dispose();
      target.dispose();
      normals.dispose();
      screenMaterial.dispose();
      quad.geometry.dispose();
    },
  };
}
