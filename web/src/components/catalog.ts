export interface CatalogPrice {
  quality?: string;
  credits?: number;
}

export interface CatalogModel {
  id: string;
  name?: string;
  shortName?: string;
  badge?: string;
  mediaType?: string;
  status?: string;
  aspects?: string[];
  imageSizes?: string[];
  prices?: CatalogPrice[];
  capabilities?: {
    supportsImageReferences?: boolean;
    maxImageReferences?: number;
    supportsVideoReferences?: boolean;
    maxVideoReferences?: number;
    generationModes?: string[];
    /** Video models: the methods offered ("text", "i2v", "first_last", "omni", "image_ref"). */
    supportedMethods?: string[];
    supportsTextToVideo?: boolean;
    aspectRatios?: string[];
    resolutions?: string[];
    durationsSeconds?: number[];
    supportsGenerateAudio?: boolean;
  };
  adapter?: string;
  billingMode?: string;
}

export interface CatalogFlags {
  brainPrompt?: boolean;
  visionDescribe?: boolean;
  imageGenerate?: boolean;
  standardsAssistant?: boolean;
  multimodalPromptAuthor?: boolean;
  dynamicVideoBilling?: boolean;
}

export interface CloudCatalog {
  maintenance?: { enabled?: boolean; message?: string };
  flags?: CatalogFlags;
  models?: CatalogModel[];
}

export interface CloudCapabilities extends CatalogFlags {
  model3d?: boolean;
}

export function enabledModels(catalog: CloudCatalog | null | undefined, mediaType = 'image'): CatalogModel[] {
  return (catalog?.models ?? []).filter(
    (model) => model && model.status === 'enabled' && (model.mediaType ?? 'image') === mediaType,
  );
}

export function findModel(catalog: CloudCatalog | null | undefined, id: string): CatalogModel | undefined {
  return (catalog?.models ?? []).find((model) => model?.id === id);
}

export function defaultImageSize(model: CatalogModel | null | undefined): string {
  const sizes = model?.imageSizes ?? [];
  if (model?.id === 'gpt-image-2.5-sunburst' && sizes.includes('max')) return 'max';
  if (sizes.includes('2K')) return '2K';
  return sizes[0] ?? 'default';
}

export function imagePrice(model: CatalogModel | null | undefined, resolution: string): number {
  if (!model) return 0;
  const key = (model.imageSizes ?? []).length === 0 ? 'default' : String(resolution ?? '').toLowerCase();
  const price = (model.prices ?? []).find((p) => String(p?.quality ?? '').toLowerCase() === key);
  const credits = price?.credits;
  return typeof credits === 'number' && Number.isFinite(credits) ? credits : 0;
}

export interface VideoPriceRequest {
  hasVideoReference?: boolean;
  generationMode?: string;
  resolution: string;
  durationSeconds: number;
}

export function videoPrice(
  model: CatalogModel | null | undefined,
  request: VideoPriceRequest,
  capabilities?: { supportsVideoReferences?: boolean },
): number {
  if (!model) return 0;
  let key = '';
  const supportsRefs = (capabilities ?? model.capabilities)?.supportsVideoReferences === true;
  if (supportsRefs) key += request.hasVideoReference ? 'vref1|' : 'vref0|';
  if ((model.capabilities?.generationModes ?? []).length > 0) key += `${request.generationMode ?? ''}:`;
  key += `${request.resolution}:${request.durationSeconds}`;
  const credits = (model.prices ?? []).find((p) => p?.quality === key)?.credits;
  return typeof credits === 'number' && Number.isFinite(credits) && credits > 0 ? credits : 0;
}

/** A catalogue's flags as the capability switches; the 3D switch is kept from before. */
export function catalogFlagsToCapabilities(flags: CatalogFlags, previous?: CloudCapabilities | null): CloudCapabilities {
  return {
    ...(previous?.model3d !== undefined ? { model3d: previous.model3d } : {}),
    brainPrompt: Boolean(flags.brainPrompt),
    visionDescribe: Boolean(flags.visionDescribe),
    imageGenerate: Boolean(flags.imageGenerate),
    standardsAssistant: Boolean(flags.standardsAssistant),
    multimodalPromptAuthor: Boolean(flags.multimodalPromptAuthor),
    dynamicVideoBilling: Boolean(flags.dynamicVideoBilling),
  };
}
