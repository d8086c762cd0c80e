// Local refinement of a white model: part edits on its recipe and the
// naming and linking of the refined copy. Plain data; the saving itself
// needs the commands and the engine (saveRefinedModel3d in the viewer).
import { type Geometry, normalizeRecipe, type Recipe } from './recipe';

export const REFINE_MESSAGES = {
  noPart: '未找到所选部件。',
  badPatch: '不支持的加工参数。',
  badSmooth: '轮廓柔化参数无效。',
  badSharp: '折角参数无效。',
  noProfile: '该部件不支持轮廓柔化。',
  badRadius: '圆角半径无效。',
  noRadius: '该部件不支持圆角。',
  badQuality: '曲面质量无效。',
  badSavedRecipe: '保存的模型配方格式无效。',
  noRecipe: '导入GLB没有原配方，请选择修复平滑。',
} as const;

export interface PartPatch {
  smooth?: unknown;
  sharpIndices?: unknown;
  radius?: unknown;
}

export function partCornerRadius(recipe: Recipe, partId: string): number {
  const geometry = recipe.parts.find((p) => p.id === partId)?.geometry;
  if (geometry?.type === 'roundedBox') return geometry.radius;
  if (geometry?.type === 'extrude') return geometry.bevel?.radius ?? 0;
  return 0;
}

const fail = (message: string): never => {
  throw new Error(message);
};

export function adjustRecipePart(input: Recipe, partId: string, patch: PartPatch): Recipe {
  const recipe = structuredClone(normalizeRecipe(input));
  const part = recipe.parts.find((p) => p.id === partId);
  if (!part) return fail(REFINE_MESSAGES.noPart);
  if (Object.keys(patch).some((k) => k !== 'smooth' && k !== 'sharpIndices' && k !== 'radius')) fail(REFINE_MESSAGES.badPatch);
  if (patch.smooth !== undefined && typeof patch.smooth !== 'boolean') fail(REFINE_MESSAGES.badSmooth);
  if (patch.sharpIndices !== undefined && !Array.isArray(patch.sharpIndices)) fail(REFINE_MESSAGES.badSharp);
  if (Object.keys(patch).length === 0) return recipe;
  let geometry: Geometry = structuredClone(part.geometry);
  if (patch.smooth !== undefined || patch.sharpIndices !== undefined) {
    if (geometry.type !== 'lathe' && geometry.type !== 'extrude') return fail(REFINE_MESSAGES.noProfile);
    const turningOffBare = patch.smooth === false && patch.sharpIndices === undefined && !geometry.profile;
    if (!turningOffBare) {
      const mode = patch.smooth === undefined ? (geometry.profile?.mode ?? 'linear') : patch.smooth ? 'smooth' : 'linear';
      const sharpIndices = (patch.sharpIndices as number[] | undefined) ?? geometry.profile?.sharpIndices ?? [];
      geometry = { ...geometry, profile: { mode, sharpIndices: [...sharpIndices] } };
    }
  }
  if (patch.radius !== undefined) {
    const radius = patch.radius;
    if (typeof radius !== 'number' || !Number.isFinite(radius) || radius < 0) return fail(REFINE_MESSAGES.badRadius);
    if (geometry.type === 'box' || geometry.type === 'roundedBox') {
      geometry = radius === 0 ? { type: 'box', size: geometry.size } : { type: 'roundedBox', size: geometry.size, radius };
    } else if (geometry.type === 'extrude') {
      const { bevel: _old, ...rest } = geometry;
      geometry = radius === 0 ? rest : { ...rest, bevel: { radius, segments: 4 } };
    } else {
      fail(REFINE_MESSAGES.noRadius);
    }
  }
  if (JSON.stringify(geometry) === JSON.stringify(part.geometry)) return recipe;
  part.geometry = geometry;
  recipe.schemaVersion = 2;
  return normalizeRecipe(recipe);
}

const ENDING = / · (标准|精细|平滑)$/;

/** The refined copy's name: one quality ending, never two. */
export function refinedModelName(name: string, ending: '标准' | '精细' | '平滑'): string {
  const base = [...name.replace(ENDING, '')].slice(0, 90).join('');
  return `${base} · ${ending}`;
}

export interface RefinedContext {
  sourceAssetId: string;
  surfaceQuality: 'standard' | 'fine';
  processingVersion: 1;
  normalRepair: boolean;
  referencePaths: string[];
  [key: string]: unknown;
}

export function refinedContext(source: Record<string, unknown> | null | undefined, sourceAssetId: string, quality: 'standard' | 'fine', normalRepair: boolean): RefinedContext {
  const base = source ?? {};
  return {
    ...base,
    referencePaths: Array.isArray(base.referencePaths) ? [...(base.referencePaths as string[])] : [],
    sourceAssetId,
    surfaceQuality: quality,
    processingVersion: 1,
    normalRepair,
  };
}

export function isImprovedModel(hasRecipe: boolean, context: Record<string, unknown> | null | undefined): boolean {
  return hasRecipe ? context?.surfaceQuality === 'fine' : context?.normalRepair === true;
}
