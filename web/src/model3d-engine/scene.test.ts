import { BoxGeometry, BufferAttribute, BufferGeometry, Group, Mesh, MeshStandardMaterial, SkinnedMesh, SphereGeometry } from 'three';
import { describe, expect, it, vi } from 'vitest';
import { GLB_MESSAGES, inspectGlb, writeGlb } from './glb';
import { checkModelScene, disposeModel, exportModelGlb, loadModelGlb, SCENE_MESSAGES as S } from './scene';

const meshOf = (geometry: BufferGeometry) => new Mesh(geometry, new MeshStandardMaterial({ color: 0xff0000 }));
const vertices = (scene: { traverse: Group['traverse'] }) => {
  let n = 0;
  scene.traverse((o) => {
    if ((o as Mesh).isMesh) n += (o as Mesh).geometry.getAttribute('position').count;
  });
  return n;
};

describe('checkModelScene', () => {
  const flat = (values: number[]) => {
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(new Float32Array(values), 3));
    return g;
  };
  const cases: Array<[string, () => Group, string]> = [
    ['a mesh without positions', () => new Group().add(meshOf(new BufferGeometry())), S.tooLarge],
    ['over 200 000 vertices', () => new Group().add(meshOf(flat(new Array(200_001 * 3).fill(0)))), S.tooLarge],
    ['a NaN coordinate', () => new Group().add(meshOf(flat([0, 0, 0, 1, NaN, 0, 0, 1, 0]))), S.badCoordinates],
    ['a skinned mesh', () => new Group().add(new SkinnedMesh(new BoxGeometry(), new MeshStandardMaterial())), S.skinned],
    ['no vertices', () => new Group(), S.degenerate],
    ['a point-sized model', () => new Group().add(meshOf(flat([0, 0, 0, 0, 0, 0, 0, 0, 0]))), S.degenerate],
    ['a model 20 km across', () => new Group().add(meshOf(new BoxGeometry(20_000, 1, 1))), S.degenerate],
  ];
  it.each(cases)('refuses %s', (_name, make, message) => {
    expect(() => checkModelScene(make())).toThrow(message);
  });
  it('accepts an ordinary model', () => {
    expect(() => checkModelScene(new Group().add(meshOf(new BoxGeometry(1, 2, 3))))).not.toThrow();
  });
});

describe('GLB round trip', () => {
  it('exports a checked GLB and loads it back as a plain grey model', async () => {
    const scene = new Group();
    scene.add(meshOf(new BoxGeometry(1, 1, 1)));
    const hidden = meshOf(new SphereGeometry(1, 8, 6));
    hidden.visible = false;
    scene.add(hidden);
    const bytes = await exportModelGlb(scene);
    expect(() => inspectGlb(bytes)).not.toThrow();
    const loaded = await loadModelGlb(bytes);
    expect(vertices(loaded)).toBe(24);
    const materials: MeshStandardMaterial[] = [];
    loaded.traverse((o) => {
      if ((o as Mesh).isMesh) materials.push((o as Mesh).material as MeshStandardMaterial);
    });
    expect(materials[0]!.color.getHex()).not.toBe(0xff0000);
    expect(materials[0]!.roughness).toBeCloseTo(0.72);
    expect(materials[0]!.metalness).toBe(0);
    disposeModel(loaded);
  });

  it('turns a hostile GLB into a load failure, never a throw from inside the loader', async () => {
    // Passes every byte check, but names a primitive mode the loader does not know.
    const bin = new Uint8Array(48);
    new Float32Array(bin.buffer, 0, 9).set([0, 0, 0, 1, 0, 0, 0, 1, 0]);
    new Uint32Array(bin.buffer, 36, 3).set([0, 1, 2]);
    const json = {
      asset: { version: '2.0' },
      scenes: [{ nodes: [0] }],
      nodes: [{ mesh: 0 }],
      meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1, mode: 99 }] }],
      accessors: [
        { bufferView: 0, componentType: 5126, count: 3, type: 'VEC3' },
        { bufferView: 1, componentType: 5125, count: 3, type: 'SCALAR' },
      ],
      bufferViews: [{ buffer: 0, byteLength: 36 }, { buffer: 0, byteOffset: 36, byteLength: 12 }],
      buffers: [{ byteLength: 48 }],
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const outcome = await loadModelGlb(writeGlb(json, bin)).then(
      (scene) => ({ scene }),
      (reason: unknown) => ({ reason }),
    );
    warn.mockRestore();
    error.mockRestore();
    // The loader's own words stay out of the message.
    expect('reason' in outcome && outcome.reason instanceof Error && outcome.reason.message).toBe(S.unreadable);
  });

  it.each([
    ['no scene at all', { asset: { version: '2.0' } }],
    ['an empty list of scenes', { asset: { version: '2.0' }, scenes: [] }],
    ['a scene index past the list', { asset: { version: '2.0' }, scene: 3, scenes: [{ nodes: [] }] }],
  ])('a GLB with %s loads as nothing to show', async (_name, json) => {
    await expect(loadModelGlb(writeGlb(json, null))).rejects.toThrow(new Error(S.degenerate));
  });

  it('refuses files the checks refuse before three.js sees them', async () => {
    await expect(loadModelGlb(new Uint8Array(10))).rejects.toThrow(GLB_MESSAGES.size);
  });
});
