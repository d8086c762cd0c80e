import { describe, expect, it, vi } from 'vitest';
import { defaultModel3dCamera } from '../model3d/camera';
import { REFINE_MESSAGES } from '../model3d-engine/refine';
import { saveRefinedModel3d } from './Model3dQualityPanel';

const RECIPE = {
  schemaVersion: 1,
  title: '盒',
  units: 'normalized',
  parts: [{ id: 'p', name: '盒体', position: [0, 0, 0], rotation: [0, 0, 0], geometry: { type: 'box', size: [1, 1, 1] }, evidence: { kind: 'observed', referenceIds: [] } }],
};

function services(recipeText: string | null) {
  const saved: Record<string, unknown>[] = [];
  const engine = {
    buildRecipeScene: vi.fn(() => ({ userData: { limited: false }, traverse: (f: (o: unknown) => void) => f({ isMesh: true, geometry: { getAttribute: () => ({ count: 24 }) } }) })),
    loadModelGlb: vi.fn(async () => ({ traverse: (f: (o: unknown) => void) => f({ isMesh: true, geometry: { getAttribute: () => ({ count: 36 }) } }) })),
    repairSmoothNormals: vi.fn(),
    exportModelGlb: vi.fn(async () => new Uint8Array([1])),
    toBase64: () => 'AQ==',
    fromBase64: () => new Uint8Array([1]),
    disposeModel: vi.fn(),
  };
  return {
    saved,
    engine,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      if (command === 'read_model3d_recipe') return recipeText;
      if (command === 'read_model3d_asset') return 'AQ==';
      if (command === 'save_model3d_asset') {
        saved.push(args);
        return { id: 'new', name: args.name, localPath: '/n', previewPath: '', recipePath: '' };
      }
      throw new Error(command);
    }),
    loadEngine: async () => engine as never,
  };
}

const asset = (recipePath: string) => ({ id: 'src', name: '盒 · 标准', localPath: '/m.glb', recipePath });

describe('saveRefinedModel3d', () => {
  it('rebuilds a recipe model at fine quality, named and linked to its source', async () => {
    const s = services(JSON.stringify(RECIPE));
    const result = await saveRefinedModel3d(asset('/r'), { quality: 'fine' }, defaultModel3dCamera(), { jobId: 'j' }, s);
    expect(s.saved[0]).toMatchObject({ name: '盒 · 精细', context: { jobId: 'j', sourceAssetId: 'src', surfaceQuality: 'fine', normalRepair: false, processingVersion: 1 } });
    expect(JSON.parse(s.saved[0]!.recipe as string).title).toBe('盒');
    expect(result).toMatchObject({ vertices: 24, limited: false });
    expect(s.engine.disposeModel).toHaveBeenCalledOnce();
  });

  it('repairs the normals of a model without recipe, and refuses without the repair', async () => {
    const s = services(null);
    const result = await saveRefinedModel3d(asset(''), { quality: 'fine', repairNormals: true }, defaultModel3dCamera(), null, s);
    expect(s.engine.repairSmoothNormals).toHaveBeenCalled();
    expect(s.saved[0]).toMatchObject({ name: '盒 · 平滑', recipe: undefined, context: { normalRepair: true, referencePaths: [] } });
    expect(result.vertices).toBe(36);
    await expect(saveRefinedModel3d(asset(''), { quality: 'fine' }, defaultModel3dCamera(), null, s)).rejects.toThrow(REFINE_MESSAGES.noRecipe);
  });

  it('refuses a damaged saved recipe, a bad quality and a damaged camera', async () => {
    await expect(saveRefinedModel3d(asset('/r'), { quality: 'fine' }, defaultModel3dCamera(), null, services('{oops'))).rejects.toThrow(REFINE_MESSAGES.badSavedRecipe);
    await expect(saveRefinedModel3d(asset('/r'), { quality: 'best' as never }, defaultModel3dCamera(), null, services('{}'))).rejects.toThrow(REFINE_MESSAGES.badQuality);
    await expect(saveRefinedModel3d(asset('/r'), { quality: 'fine' }, { ...defaultModel3dCamera(), fov: 200 }, null, services('{}'))).rejects.toThrow('3D 相机数据损坏');
  });
});
