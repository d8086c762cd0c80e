import { describe, expect, it } from 'vitest';
import { normalizeRecipe } from './recipe';
import { adjustRecipePart, isImprovedModel, type PartPatch, partCornerRadius, REFINE_MESSAGES as R, refinedContext, refinedModelName } from './refine';

const recipe = (schemaVersion: 1 | 2, geometry: Record<string, unknown>) =>
  normalizeRecipe({
    schemaVersion,
    title: '盒子',
    units: 'normalized',
    parts: [{ id: 'p', name: '盒体', position: [0, 0, 0], rotation: [0, 0, 0], geometry, evidence: { kind: 'observed', referenceIds: [] } }],
  });

describe('adjustRecipePart', () => {
  it('turns a rounded box into a box at radius 0 and back, within the quarter limit', () => {
    const rounded = recipe(2, { type: 'roundedBox', size: [1, 1, 1], radius: 0.1 });
    expect(adjustRecipePart(rounded, 'p', { radius: 0 }).parts[0]!.geometry).toEqual({ type: 'box', size: [1, 1, 1] });
    const box = recipe(1, { type: 'box', size: [1, 1, 1] });
    const made = adjustRecipePart(box, 'p', { radius: 0.1 });
    expect(made.parts[0]!.geometry).toEqual({ type: 'roundedBox', size: [1, 1, 1], radius: 0.1 });
    expect(made.schemaVersion).toBe(2);
    expect(partCornerRadius(made, 'p')).toBe(0.1);
    expect(() => adjustRecipePart(box, 'p', { radius: 0.3 })).toThrow('三维配方无效：数值超出范围');
  });

  it('bevels and smooths an extrusion, and leaves an unchanged recipe as it was', () => {
    const extrude = recipe(1, { type: 'extrude', depth: 1, points: [[0, 0], [1, 0], [1, 1], [0, 1]] });
    const bevelled = adjustRecipePart(extrude, 'p', { radius: 0.05, smooth: true, sharpIndices: [0] });
    expect(bevelled.parts[0]!.geometry).toMatchObject({ bevel: { radius: 0.05, segments: 4 }, profile: { mode: 'smooth', sharpIndices: [0] } });
    expect(adjustRecipePart(extrude, 'p', { smooth: false }).schemaVersion).toBe(1);
    expect(adjustRecipePart(extrude, 'p', {}).schemaVersion).toBe(1);
  });

  it.each([
    ['a missing part', 'q', { radius: 0 }, R.noPart],
    ['an unknown key', 'p', { depth: 2 }, R.badPatch],
    ['a smooth flag that is text', 'p', { smooth: 'yes' }, R.badSmooth],
    ['sharp indices that are not a list', 'p', { sharpIndices: 1 }, R.badSharp],
    ['smoothing a box', 'p', { smooth: true }, R.noProfile],
    ['a negative radius', 'p', { radius: -1 }, R.badRadius],
  ])('refuses %s', (_name, id, patch, message) => {
    expect(() => adjustRecipePart(recipe(2, { type: 'box', size: [1, 1, 1] }), id, patch as PartPatch)).toThrow(message);
  });

  it('refuses a radius on a part that cannot take one', () => {
    expect(() => adjustRecipePart(recipe(2, { type: 'ellipsoid', size: [1, 1, 1] }), 'p', { radius: 0.1 })).toThrow(R.noRadius);
  });
});

describe('refined copies', () => {
  it('names a refined model with one ending', () => {
    expect(refinedModelName('杯子 · 标准', '精细')).toBe('杯子 · 精细');
    expect(refinedModelName('杯子', '平滑')).toBe('杯子 · 平滑');
    expect([...refinedModelName('杯'.repeat(120), '精细')].length).toBe(95);
  });

  it('links the copy to its source and knows when a model is improved', () => {
    const context = refinedContext({ jobId: 'j' }, 'src', 'fine', false);
    expect(context).toEqual({ jobId: 'j', referencePaths: [], sourceAssetId: 'src', surfaceQuality: 'fine', processingVersion: 1, normalRepair: false });
    expect(isImprovedModel(true, context)).toBe(true);
    expect(isImprovedModel(false, context)).toBe(false);
    expect(isImprovedModel(false, refinedContext(null, 'src', 'standard', true))).toBe(true);
  });
});
