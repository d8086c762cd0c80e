// Binary glTF checks done before three.js ever parses a file: only a
// self-contained, static, bounded GLB gets through, and what gets through is
// rewritten into a plain grey white model. Plain bytes and JSON, no three.js,
// so the canvas and the library can check a model without the 3D chunks.
//
//   const { json, bin } = inspectGlb(bytes);   // throws the first rule that fails
//   const clean = sanitizeGlb(bytes);          // what the loader is given
//   fromBase64(toBase64(bytes));               // across the command interface

type Json = Record<string, unknown>;

export interface InspectedGlb {
  json: Json;
  bin: Uint8Array | null;
}

export const GLB_MAGIC = 0x46546c67;
const CHUNK_JSON = 0x4e4f534a;
const CHUNK_BIN = 0x004e4942;
const MAX_FILE = 64 * 1024 * 1024;
const MAX_JSON = 2 * 1024 * 1024;
const MAX_DEPTH = 32;
const MAX_NODE_DEPTH = 64;
const MAX_VERTICES = 200_000;
const MAX_ACCESSOR_COUNT = 600_000;
const MAX_DECODED = 128 * 1024 * 1024;

export const GLB_MESSAGES = {
  size: 'GLB 文件为空或超过 64 MB',
  header: '文件不是有效的 GLB 2.0',
  chunkHeader: 'GLB 数据不完整',
  chunkLength: 'GLB 数据长度无效',
  jsonChunk: 'GLB 结构过大或格式无效',
  binTwice: 'GLB 二进制段重复',
  chunkType: '不支持此 GLB 数据段',
  noJson: '缺少 GLB 结构',
  nesting: 'GLB 结构嵌套过深',
  external: '请导入自包含 GLB，暂不支持外部文件或网络资源',
  objectExtension: 'GLB 含未支持的扩展，请导出普通静态 GLB',
  extensionList: '暂不支持压缩或扩展 GLB，请导出普通静态 GLB',
  counts: 'GLB 部件过多',
  positions: 'GLB 顶点数据无效',
  vertices: 'GLB 超过 20 万顶点',
  tree: 'GLB 需要无重复父节点的树形结构',
  nodePaths: 'GLB 节点层级无效',
  buffers: 'GLB 缓冲区无效',
  accessorCount: 'GLB 属性过大',
  sparse: '暂不支持稀疏 GLB，请导出普通静态 GLB',
  accessorType: 'GLB 属性类型无效',
  decoded: 'GLB 解码内存超过限制',
  skin: '暂不支持骨骼模型',
} as const;

const COMPONENTS: Record<string, number> = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT2: 4, MAT3: 9, MAT4: 16 };
const COMPONENT_BYTES: Record<number, number> = { 5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4 };
const MATERIAL_EXTENSION = /^KHR_materials_[A-Za-z0-9_]+$/;

const fail = (message: string): never => {
  throw new Error(message);
};
const isObj = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const isIndex = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0;
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

function readChunks(bytes: Uint8Array): { jsonBytes: Uint8Array | null; bin: Uint8Array | null } {
  if (bytes.byteLength < 20 || bytes.byteLength > MAX_FILE) fail(GLB_MESSAGES.size);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== GLB_MAGIC || view.getUint32(4, true) !== 2 || view.getUint32(8, true) !== bytes.byteLength) {
    fail(GLB_MESSAGES.header);
  }
  let jsonBytes: Uint8Array | null = null;
  let bin: Uint8Array | null = null;
  let offset = 12;
  for (let index = 0; offset < bytes.byteLength; index++) {
    if (bytes.byteLength - offset < 8) fail(GLB_MESSAGES.chunkHeader);
    const length = view.getUint32(offset, true);
    const type = view.getUint32(offset + 4, true);
    const start = offset + 8;
    if (length % 4 !== 0 || length > bytes.byteLength - start) fail(GLB_MESSAGES.chunkLength);
    const data = bytes.subarray(start, start + length);
    if (index === 0 && type !== CHUNK_JSON) fail(GLB_MESSAGES.jsonChunk);
    if (type === CHUNK_JSON) {
      if (index !== 0 || length > MAX_JSON) fail(GLB_MESSAGES.jsonChunk);
      jsonBytes = data;
    } else if (type === CHUNK_BIN) {
      if (bin) fail(GLB_MESSAGES.binTwice);
      bin = data;
    } else {
      fail(GLB_MESSAGES.chunkType);
    }
    offset = start + length;
  }
  return { jsonBytes, bin };
}

function parseJson(jsonBytes: Uint8Array | null): Json {
  if (!jsonBytes) return fail(GLB_MESSAGES.noJson);
  let parsed: unknown;
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(jsonBytes));
  } catch {
    return fail(GLB_MESSAGES.jsonChunk);
  }
  if (!isObj(parsed) || !isObj(parsed.asset) || parsed.asset.version !== '2.0') return fail(GLB_MESSAGES.noJson);
  return parsed;
}

// One walk for the three rules that look at every value: nesting, external
// data and per-object extensions, each reported in the table's order.
function checkTree(json: Json) {
  let tooDeep = false;
  let external = false;
  let extension = false;
  const stack: Array<[unknown, number]> = [[json, 1]];
  while (stack.length) {
    const [value, depth] = stack.pop()!;
    if (typeof value !== 'object' || value === null) continue;
    if (depth > MAX_DEPTH) {
      tooDeep = true;
      break;
    }
    if (Array.isArray(value)) {
      for (const item of value) stack.push([item, depth + 1]);
      continue;
    }
    if (Object.prototype.hasOwnProperty.call(value, 'uri')) external = true;
    const extensions = (value as Json).extensions;
    if (extensions !== undefined && (!isObj(extensions) || Object.keys(extensions).some((name) => !MATERIAL_EXTENSION.test(name)))) {
      extension = true;
    }
    for (const item of Object.values(value)) stack.push([item, depth + 1]);
  }
  if (tooDeep) fail(GLB_MESSAGES.nesting);
  if (external) fail(GLB_MESSAGES.external);
  if (extension) fail(GLB_MESSAGES.objectExtension);
}

function checkExtensionLists(json: Json) {
  const required = json.extensionsRequired;
  const used = json.extensionsUsed;
  if (required !== undefined && (!Array.isArray(required) || required.length > 0)) fail(GLB_MESSAGES.extensionList);
  if (used !== undefined && (!Array.isArray(used) || used.some((name) => typeof name !== 'string' || !MATERIAL_EXTENSION.test(name)))) {
    fail(GLB_MESSAGES.extensionList);
  }
}

function checkMeshes(json: Json, accessors: unknown[]) {
  let vertices = 0;
  for (const mesh of list(json.meshes)) {
    const primitives = isObj(mesh) ? mesh.primitives : undefined;
    if (!Array.isArray(primitives)) fail(GLB_MESSAGES.positions);
    for (const primitive of primitives as unknown[]) {
      const position = isObj(primitive) && isObj(primitive.attributes) ? primitive.attributes.POSITION : undefined;
      const accessor = isIndex(position) ? accessors[position] : undefined;
      const count = isObj(accessor) ? accessor.count : undefined;
      if (!isIndex(count)) fail(GLB_MESSAGES.positions);
      vertices += count as number;
    }
  }
  if (vertices > MAX_VERTICES) fail(GLB_MESSAGES.vertices);
}

function checkNodes(nodes: unknown[]) {
  const parent = new Map<number, number>();
  nodes.forEach((node, index) => {
    const children = isObj(node) ? node.children : undefined;
    if (children === undefined) return;
    if (!Array.isArray(children)) fail(GLB_MESSAGES.tree);
    for (const child of children as unknown[]) {
      if (!isIndex(child) || parent.has(child)) fail(GLB_MESSAGES.tree);
      parent.set(child as number, index);
    }
  });
  // With one parent each, a path down from any node is a chain: its depth is
  // bounded, its nodes exist and it never meets itself.
  const depth = new Map<number, number>();
  const depthOf = (start: number): number => {
    const chain: number[] = [];
    let at: number | undefined = start;
    while (at !== undefined && !depth.has(at)) {
      if (at >= nodes.length || chain.length > nodes.length) fail(GLB_MESSAGES.nodePaths);
      chain.push(at);
      at = parent.get(at);
    }
    let d = at === undefined ? 0 : depth.get(at)!;
    for (let i = chain.length - 1; i >= 0; i--) depth.set(chain[i]!, ++d);
    return d;
  };
  for (const child of parent.keys()) if (child >= nodes.length) fail(GLB_MESSAGES.nodePaths);
  for (let i = 0; i < nodes.length; i++) if (depthOf(i) > MAX_NODE_DEPTH) fail(GLB_MESSAGES.nodePaths);
}

function checkBuffers(json: Json, bin: Uint8Array | null): number {
  const buffers = json.buffers;
  if (buffers === undefined) return 0;
  if (!Array.isArray(buffers) || buffers.length > 1) return fail(GLB_MESSAGES.buffers);
  if (buffers.length === 0) return 0;
  const length = isObj(buffers[0]) ? buffers[0].byteLength : undefined;
  if (!isIndex(length) || length > (bin?.byteLength ?? 0)) fail(GLB_MESSAGES.buffers);
  return length as number;
}

function checkAccessors(accessors: unknown[]) {
  let decoded = 0;
  for (const accessor of accessors) {
    const a = isObj(accessor) ? accessor : {};
    if (!isIndex(a.count) || a.count > MAX_ACCESSOR_COUNT) fail(GLB_MESSAGES.accessorCount);
    if (a.sparse !== undefined) fail(GLB_MESSAGES.sparse);
    const components = typeof a.type === 'string' ? COMPONENTS[a.type] : undefined;
    if (components === undefined) return fail(GLB_MESSAGES.accessorType);
    decoded += (a.count as number) * components * 4;
  }
  if (decoded > MAX_DECODED) fail(GLB_MESSAGES.decoded);
}

// Byte ranges the loader would otherwise read past: every view inside the
// buffer, every accessor inside its view.
function checkRanges(json: Json, accessors: unknown[], bufferLength: number) {
  const views = list(json.bufferViews);
  const viewLengths = views.map((view) => {
    const v = isObj(view) ? view : {};
    const offset = v.byteOffset ?? 0;
    const stride = v.byteStride;
    if (v.buffer !== 0 || !isIndex(offset) || !isIndex(v.byteLength) || offset + v.byteLength > bufferLength) fail(GLB_MESSAGES.chunkLength);
    if (stride !== undefined && (!isIndex(stride) || stride < 4 || stride > 252 || stride % 4 !== 0)) fail(GLB_MESSAGES.chunkLength);
    return { length: v.byteLength as number, stride: stride as number | undefined };
  });
  for (const accessor of accessors) {
    const a = accessor as Json;
    if (a.bufferView === undefined) continue;
    const view = isIndex(a.bufferView) ? viewLengths[a.bufferView] : undefined;
    const size = COMPONENT_BYTES[a.componentType as number];
    const offset = a.byteOffset ?? 0;
    if (!view || size === undefined || !isIndex(offset) || offset % size !== 0) return fail(GLB_MESSAGES.chunkLength);
    const count = a.count as number;
    if (count === 0) continue;
    const element = COMPONENTS[a.type as string]! * size;
    const end = offset + (count - 1) * (view.stride ?? element) + element;
    if (end > view.length) fail(GLB_MESSAGES.chunkLength);
  }
}

export function inspectGlb(bytes: Uint8Array): InspectedGlb {
  const { jsonBytes, bin } = readChunks(bytes);
  const json = parseJson(jsonBytes);
  checkTree(json);
  checkExtensionLists(json);
  const nodes = list(json.nodes);
  const accessors = list(json.accessors);
  if (nodes.length > 512 || list(json.meshes).length > 256 || accessors.length > 2048) fail(GLB_MESSAGES.counts);
  checkMeshes(json, accessors);
  checkNodes(nodes);
  const bufferLength = checkBuffers(json, bin);
  checkAccessors(accessors);
  checkRanges(json, accessors, bufferLength);
  return { json, bin };
}

const WHITE_MATERIAL = { pbrMetallicRoughness: { baseColorFactor: [0.88, 0.9, 0.91, 1], metallicFactor: 0, roughnessFactor: 0.72 } };
const DROPPED_TOP_LEVEL = ['extensionsUsed', 'extensionsRequired', 'images', 'textures', 'samplers', 'animations', 'cameras'];

function dropExtensions(value: unknown) {
  const stack = [value];
  while (stack.length) {
    const at = stack.pop();
    if (typeof at !== 'object' || at === null) continue;
    if (!Array.isArray(at)) delete (at as Json).extensions;
    for (const item of Object.values(at)) stack.push(item);
  }
}

/** A checked GLB rewritten as a static grey white model; the binary chunk is kept as it was. */
export function sanitizeGlb(bytes: Uint8Array): Uint8Array {
  const { json, bin } = inspectGlb(bytes);
  dropExtensions(json);
  for (const key of DROPPED_TOP_LEVEL) delete json[key];
  const scenes = list(json.scenes);
  if (scenes.length) {
    const chosen = isIndex(json.scene) && json.scene < scenes.length ? json.scene : 0;
    json.scenes = [scenes[chosen]];
    json.scene = 0;
  }
  json.materials = [structuredClone(WHITE_MATERIAL)];
  for (const mesh of list(json.meshes) as Json[]) {
    // Morph weights lose their meaning with the targets gone.
    delete mesh.weights;
    for (const primitive of list(mesh.primitives) as Json[]) {
      primitive.material = 0;
      delete primitive.targets;
    }
  }
  for (const node of list(json.nodes)) {
    if (!isObj(node)) continue;
    if (node.skin !== undefined) fail(GLB_MESSAGES.skin);
    delete node.camera;
    delete node.weights;
  }
  return writeGlb(json, bin);
}

export function writeGlb(json: unknown, bin: Uint8Array | null): Uint8Array {
  const text = new TextEncoder().encode(JSON.stringify(json));
  const jsonLength = Math.ceil(text.byteLength / 4) * 4;
  const binLength = bin ? Math.ceil(bin.byteLength / 4) * 4 : 0;
  const total = 12 + 8 + jsonLength + (bin ? 8 + binLength : 0);
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  view.setUint32(0, GLB_MAGIC, true);
  view.setUint32(4, 2, true);
  view.setUint32(8, total, true);
  view.setUint32(12, jsonLength, true);
  view.setUint32(16, CHUNK_JSON, true);
  out.fill(0x20, 20, 20 + jsonLength);
  out.set(text, 20);
  if (bin) {
    const at = 20 + jsonLength;
    view.setUint32(at, binLength, true);
    view.setUint32(at + 4, CHUNK_BIN, true);
    out.set(bin, at + 8);
  }
  return out;
}

const BLOCK = 32768;

export function toBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.byteLength; i += BLOCK) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + BLOCK) as unknown as number[]));
  }
  return btoa(parts.join(''));
}

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
