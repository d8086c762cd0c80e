import { describe, expect, it } from 'vitest';
import { fromBase64, GLB_MAGIC, GLB_MESSAGES as M, inspectGlb, sanitizeGlb, toBase64, writeGlb } from './glb';

type Json = Record<string, any>;

// One triangle: three VEC3 float positions in a 36-byte buffer.
function triangle(): { json: Json; bin: Uint8Array } {
  const bin = new Uint8Array(new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]).buffer);
  const json: Json = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [1, 0, 0, 1] } }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: 36 }],
    buffers: [{ byteLength: 36 }],
  };
  return { json, bin };
}

function glb(edit: (json: Json) => void = () => {}, bin?: Uint8Array | null): Uint8Array {
  const base = triangle();
  edit(base.json);
  return writeGlb(base.json, bin === undefined ? base.bin : bin);
}

// Raw chunks, for the layout rules writeGlb would never break.
function rawGlb(chunks: Array<[number, Uint8Array]>, totalDelta = 0): Uint8Array {
  const total = 12 + chunks.reduce((n, [, d]) => n + 8 + d.byteLength, 0);
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  view.setUint32(0, GLB_MAGIC, true);
  view.setUint32(4, 2, true);
  view.setUint32(8, total + totalDelta, true);
  let at = 12;
  for (const [type, data] of chunks) {
    view.setUint32(at, data.byteLength, true);
    view.setUint32(at + 4, type, true);
    out.set(data, at + 8);
    at += 8 + data.byteLength;
  }
  return out;
}
const JSON_T = 0x4e4f534a;
const BIN_T = 0x004e4942;
const jsonBytes = (value: unknown) => {
  const t = new TextEncoder().encode(JSON.stringify(value));
  const padded = new Uint8Array(Math.ceil(t.byteLength / 4) * 4).fill(0x20);
  padded.set(t);
  return padded;
};

const nested = (levels: number) => {
  let v: unknown = 1;
  for (let i = 0; i < levels; i++) v = [v];
  return v;
};

describe('inspectGlb', () => {
  it('accepts a plain static model and returns its JSON and binary chunk', () => {
    const { json, bin } = inspectGlb(glb());
    expect(json.asset).toEqual({ version: '2.0' });
    expect(bin?.byteLength).toBe(36);
  });

  const good = triangle();
  const cases: Array<[string, () => Uint8Array, string]> = [
    ['too small', () => new Uint8Array(19), M.size],
    ['over 64 MiB', () => new Uint8Array(64 * 1024 * 1024 + 1), M.size],
    ['wrong magic', () => { const b = glb(); b[0] = 0; return b; }, M.header],
    ['version 1', () => { const b = glb(); new DataView(b.buffer).setUint32(4, 1, true); return b; }, M.header],
    ['length one byte off', () => rawGlb([[JSON_T, jsonBytes(good.json)]], 1), M.header],
    ['trailing bytes short of a chunk header', () => {
      const b = rawGlb([[JSON_T, jsonBytes(good.json)]]);
      const out = new Uint8Array(b.byteLength + 4);
      out.set(b);
      new DataView(out.buffer).setUint32(8, out.byteLength, true);
      return out;
    }, M.chunkHeader],
    ['chunk length not a multiple of 4', () => rawGlb([[JSON_T, new Uint8Array(6)]]), M.chunkLength],
    ['binary chunk before the JSON', () => rawGlb([[BIN_T, good.bin], [JSON_T, jsonBytes(good.json)]]), M.jsonChunk],
    ['two JSON chunks', () => rawGlb([[JSON_T, jsonBytes(good.json)], [JSON_T, jsonBytes(good.json)]]), M.jsonChunk],
    ['JSON over 2 MiB', () => rawGlb([[JSON_T, new Uint8Array(2 * 1024 * 1024 + 4).fill(0x20)]]), M.jsonChunk],
    ['JSON that does not parse', () => rawGlb([[JSON_T, new TextEncoder().encode('{oops!!!')]]), M.jsonChunk],
    ['two binary chunks', () => rawGlb([[JSON_T, jsonBytes(good.json)], [BIN_T, good.bin], [BIN_T, good.bin]]), M.binTwice],
    ['an unknown chunk', () => rawGlb([[JSON_T, jsonBytes(good.json)], [0x12345678, new Uint8Array(4)]]), M.chunkType],
    ['asset version 1.0', () => glb((j) => (j.asset.version = '1.0')), M.noJson],
    ['no asset', () => glb((j) => delete j.asset), M.noJson],
    ['nested 33 levels', () => glb((j) => (j.extras = nested(32))), M.nesting],
    ['a uri anywhere', () => glb((j) => (j.buffers[0].uri = 'data:,')), M.external],
    ['a uri in extras', () => glb((j) => (j.extras = { deep: [{ uri: 'https://example.net/x' }] })), M.external],
    ['draco on a primitive', () => glb((j) => (j.meshes[0].primitives[0].extensions = { KHR_draco_mesh_compression: {} })), M.objectExtension],
    ['draco only in extensionsUsed', () => glb((j) => (j.extensionsUsed = ['KHR_draco_mesh_compression'])), M.extensionList],
    ['anything required', () => glb((j) => (j.extensionsRequired = ['KHR_materials_unlit'])), M.extensionList],
    ['513 nodes', () => glb((j) => (j.nodes = Array.from({ length: 513 }, () => ({})))), M.counts],
    ['2049 accessors', () => glb((j) => (j.accessors = Array.from({ length: 2049 }, () => j.accessors[0]))), M.counts],
    ['a primitive without positions', () => glb((j) => (j.meshes[0].primitives[0].attributes = {})), M.positions],
    ['positions naming a missing accessor', () => glb((j) => (j.meshes[0].primitives[0].attributes.POSITION = 7)), M.positions],
    ['over 200 000 vertices', () => glb((j) => { j.accessors[0].count = 200_001; delete j.accessors[0].bufferView; }), M.vertices],
    ['a node with two parents', () => glb((j) => (j.nodes = [{ children: [2] }, { children: [2] }, {}])), M.tree],
    ['a negative child', () => glb((j) => (j.nodes = [{ children: [-1] }])), M.tree],
    ['a missing child', () => glb((j) => (j.nodes = [{ children: [5] }])), M.nodePaths],
    ['a cycle', () => glb((j) => (j.nodes = [{ children: [1] }, { children: [0] }])), M.nodePaths],
    ['a self child', () => glb((j) => (j.nodes = [{ children: [0] }])), M.nodePaths],
    ['65 levels', () => glb((j) => (j.nodes = Array.from({ length: 65 }, (_, i) => (i < 64 ? { children: [i + 1] } : {})))), M.nodePaths],
    ['two buffers', () => glb((j) => j.buffers.push({ byteLength: 4 })), M.buffers],
    ['a buffer longer than the binary chunk', () => glb((j) => (j.buffers[0].byteLength = 40)), M.buffers],
    ['a buffer without a binary chunk', () => glb(() => {}, null), M.buffers],
    ['600 001 values', () => glb((j) => j.accessors.push({ count: 600_001, type: 'SCALAR', componentType: 5126 })), M.accessorCount],
    ['a fractional count', () => glb((j) => j.accessors.push({ count: 1.5, type: 'SCALAR', componentType: 5126 })), M.accessorCount],
    ['a sparse accessor', () => glb((j) => (j.accessors[0].sparse = { count: 1 })), M.sparse],
    ['an unknown type', () => glb((j) => j.accessors.push({ count: 1, type: 'VEC5', componentType: 5126 })), M.accessorType],
    ['over 128 MiB decoded', () => glb((j) => { for (let i = 0; i < 4; i++) j.accessors.push({ count: 600_000, type: 'MAT4', componentType: 5126 }); }), M.decoded],
    ['a view past its buffer', () => glb((j) => (j.bufferViews[0].byteLength = 40)), M.chunkLength],
    ['a view into a missing buffer', () => glb((j) => (j.bufferViews[0].buffer = 1)), M.chunkLength],
    ['an accessor past its view', () => glb((j) => (j.accessors[0].count = 4)), M.chunkLength],
    ['an accessor offset past its view', () => glb((j) => (j.accessors[0].byteOffset = 4)), M.chunkLength],
    ['an accessor on a missing view', () => glb((j) => (j.accessors[0].bufferView = 3)), M.chunkLength],
  ];
  it.each(cases)('refuses %s', (_name, make, message) => {
    expect(() => inspectGlb(make())).toThrow(message);
  });

  it('reports the first rule that fails, in the order of the rules', () => {
    // External data and too many nodes at once: the earlier rule wins.
    expect(() => inspectGlb(glb((j) => { j.buffers[0].uri = 'x.bin'; j.nodes = Array.from({ length: 600 }, () => ({})); }))).toThrow(M.external);
  });

  it('accepts material extensions, 32 levels of nesting and a 64-level chain', () => {
    expect(() => inspectGlb(glb((j) => {
      j.materials[0].extensions = { KHR_materials_emissive_strength: { emissiveStrength: 2 } };
      j.extensionsUsed = ['KHR_materials_emissive_strength'];
    }))).not.toThrow();
    expect(() => inspectGlb(glb((j) => (j.extras = nested(30))))).not.toThrow();
    expect(() => inspectGlb(glb((j) => (j.nodes = Array.from({ length: 64 }, (_, i) => (i < 63 ? { children: [i + 1], mesh: 0 } : {})))))).not.toThrow();
  });

  it('accepts strided views that hold their last element exactly', () => {
    const bin = new Uint8Array(48);
    expect(() => inspectGlb(glb((j) => {
      j.bufferViews[0] = { buffer: 0, byteLength: 48, byteStride: 16 };
      j.buffers[0].byteLength = 48;
    }, bin))).not.toThrow();
    expect(() => inspectGlb(glb((j) => {
      j.bufferViews[0] = { buffer: 0, byteLength: 44, byteStride: 16 };
      j.buffers[0].byteLength = 48;
      j.accessors[0].count = 4;
    }, bin))).toThrow(M.chunkLength);
  });
});

describe('sanitizeGlb', () => {
  const read = (bytes: Uint8Array) => inspectGlb(bytes);

  it('leaves a plain grey model with no textures, extensions or cameras', () => {
    const out = read(sanitizeGlb(glb((j) => {
      j.images = [{ bufferView: 0, mimeType: 'image/png' }];
      j.textures = [{ source: 0, sampler: 0 }];
      j.samplers = [{}];
      j.cameras = [{ type: 'perspective', perspective: { yfov: 1, znear: 0.1 } }];
      j.animations = [];
      j.nodes[0].camera = 0;
      j.materials = [{ pbrMetallicRoughness: { baseColorTexture: { index: 0 } }, extensions: { KHR_materials_emissive_strength: {} } }, {}];
      j.meshes[0].primitives[0].material = 1;
      j.meshes[0].primitives[0].targets = [{ POSITION: 0 }];
      j.meshes[0].weights = [0.5];
      j.extensionsUsed = ['KHR_materials_emissive_strength'];
    })));
    const json = out.json as Json;
    for (const key of ['images', 'textures', 'samplers', 'cameras', 'animations', 'extensionsUsed']) expect(json[key]).toBeUndefined();
    expect(json.materials).toEqual([{ pbrMetallicRoughness: { baseColorFactor: [0.88, 0.9, 0.91, 1], metallicFactor: 0, roughnessFactor: 0.72 } }]);
    expect(json.meshes[0].primitives[0]).toEqual({ attributes: { POSITION: 0 }, material: 0 });
    expect(json.nodes[0].camera).toBeUndefined();
    expect(Array.from(out.bin!)).toEqual(Array.from(triangle().bin));
  });

  it('keeps only the default scene', () => {
    const json = read(sanitizeGlb(glb((j) => {
      j.scenes = [{ nodes: [] }, { nodes: [0], name: 'chosen' }];
      j.scene = 1;
    }))).json as Json;
    expect(json.scenes).toEqual([{ nodes: [0], name: 'chosen' }]);
    expect(json.scene).toBe(0);
  });

  it('refuses skinned models and anything inspectGlb refuses', () => {
    expect(() => sanitizeGlb(glb((j) => (j.nodes[0].skin = 0)))).toThrow(M.skin);
    expect(() => sanitizeGlb(glb((j) => (j.buffers[0].uri = 'x.bin')))).toThrow(M.external);
  });
});

describe('base64', () => {
  it('round-trips any bytes, also past one block', () => {
    for (const length of [0, 1, 2, 3, 32767, 32768, 32769, 100_000]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 7919) & 0xff);
      const text = toBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(Buffer.from(fromBase64(text)).equals(Buffer.from(bytes))).toBe(true);
    }
    expect(toBase64(new TextEncoder().encode('glTF?'))).toBe('Z2xURj8=');
  });
});
