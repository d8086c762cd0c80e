import { BoxGeometry, BufferAttribute, BufferGeometry, Group, Mesh, MeshStandardMaterial, PerspectiveCamera, PlaneGeometry, SphereGeometry } from 'three';
import { describe, expect, it } from 'vitest';
import { buildFeatureEdgeGeometry, checkOverlayGeometry, featureEdgeKeys, modelDepthRange, RENDER_MESSAGES } from './renderings';

describe('feature edges', () => {
  it('finds the 12 edges of a cube and not its face diagonals', () => {
    const box = new BoxGeometry(2, 3, 4);
    expect(featureEdgeKeys(box).keys.size).toBe(12);
    const overlay = buildFeatureEdgeGeometry(box);
    // Every triangle of a cube touches a cube edge; none marks its diagonal.
    expect(overlay.getAttribute('position').count).toBe(36);
    const mask = overlay.getAttribute('featureMask');
    for (let t = 0; t < mask.count; t += 3) expect(mask.getX(t) + mask.getY(t) + mask.getZ(t)).toBe(2);
    // The overlay keeps the model's own coordinates.
    expect(Math.max(...(overlay.getAttribute('position').array as Float32Array))).toBeCloseTo(2);
  });

  it('finds none on a surface whose faces all meet within 10 degrees', () => {
    const gentle = new SphereGeometry(1, 96, 64);
    expect(buildFeatureEdgeGeometry(gentle).getAttribute('position').count).toBe(0);
  });

  it('marks corner weights one-hot per corner', () => {
    const overlay = buildFeatureEdgeGeometry(new BoxGeometry());
    const bary = overlay.getAttribute('barycentric');
    expect([bary.getX(0), bary.getY(1), bary.getZ(2)]).toEqual([1, 1, 1]);
    expect(bary.getY(0) + bary.getZ(0)).toBe(0);
  });

  it('refuses triangle data it cannot draw', () => {
    const bad = new BufferGeometry();
    bad.setAttribute('position', new BufferAttribute(new Float32Array(9), 3));
    bad.setIndex([0, 1, 7]);
    expect(() => checkOverlayGeometry(new Group().add(new Mesh(bad)))).toThrow(RENDER_MESSAGES.badIndex);
    const odd = new BufferGeometry();
    odd.setAttribute('position', new BufferAttribute(new Float32Array(6), 3));
    expect(() => checkOverlayGeometry(new Group().add(new Mesh(odd)))).toThrow(RENDER_MESSAGES.tooManyEdges);
    const big = new SphereGeometry(1, 400, 400);
    const many = new Group();
    for (let i = 0; i < 4; i++) many.add(new Mesh(big.clone()));
    expect(() => checkOverlayGeometry(many)).toThrow(RENDER_MESSAGES.tooManyEdges);
  });
});

describe('modelDepthRange', () => {
  const camera = () => {
    const c = new PerspectiveCamera(40, 1, 0.01, 1000);
    c.position.set(0, 0, 10);
    c.lookAt(0, 0, 0);
    return c;
  };

  it('spans the model from the camera', () => {
    const range = modelDepthRange(new Group().add(new Mesh(new BoxGeometry(2, 2, 2))), camera());
    expect(range.near).toBeCloseTo(9);
    expect(range.far).toBeCloseTo(11);
  });

  it('gives a flat model a depth of at least a thousandth of its diagonal', () => {
    const range = modelDepthRange(new Group().add(new Mesh(new PlaneGeometry(4, 4), new MeshStandardMaterial())), camera());
    expect(range.far - range.near).toBeGreaterThanOrEqual(Math.hypot(4, 4) * 0.001 - 1e-9);
  });

  it('refuses a model without geometry', () => {
    expect(() => modelDepthRange(new Group(), camera())).toThrow(RENDER_MESSAGES.noGeometry);
  });
});
