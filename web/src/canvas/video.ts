// The video rules the video node, the canvas page and a continued history
// plan share: which methods a model offers for a number of pictures, and how
// stored settings are brought into a model's range.
//
//   methodsForPictures(model, 2)                       // ["first_last", "omni"]
//   reconcileVideoSettings(node.data, models, 2)       // the changed settings, or null

import type { CatalogModel } from '../components/catalog';

export type VideoMethod = 'text' | 'first_last' | 'omni';

/** Picture references a video model may take at most; a model's own limit only lowers it. */
export const VIDEO_PICTURE_LIMIT = 30;
export const DEFAULT_VIDEO_DURATION = 5;

export interface VideoSettings {
  model: string;
  method: string;
  aspect: string;
  resolution: string;
  durationSeconds: number;
  generateAudio: boolean;
  catalogMode: string;
}

export type VideoParams = Pick<VideoSettings, 'aspect' | 'resolution' | 'durationSeconds' | 'generateAudio' | 'catalogMode'>;

export function isUsableVideoModel(model: CatalogModel | null | undefined): model is CatalogModel {
  return Boolean(model && model.mediaType === 'video' && model.status === 'enabled' && model.capabilities);
}

export function videoMethods(model: CatalogModel | null | undefined): VideoMethod[] {
  if (!isUsableVideoModel(model)) return [];
  const caps = model.capabilities!;
  let raw: unknown[];
  if (Array.isArray(caps.supportedMethods)) raw = caps.supportedMethods;
  else {
    raw = [];
    if (caps.supportsTextToVideo === true) raw.push('text');
    if (caps.supportsImageReferences === true) raw.push('i2v');
  }
  const out: VideoMethod[] = [];
  for (const m of raw) {
    const method = m === 'i2v' ? 'first_last' : m === 'image_ref' ? 'omni' : m;
    if ((method === 'text' || method === 'first_last' || method === 'omni') && !out.includes(method)) out.push(method);
  }
  return out;
}

export const offersOmni = (model: CatalogModel | null | undefined) => videoMethods(model).includes('omni');

/** The model's picture cap: its `maxImageReferences` when a non-negative integer, at most 30. */
export function videoPictureCap(model: CatalogModel | null | undefined): number {
  const cap = model?.capabilities?.maxImageReferences;
  return typeof cap === 'number' && Number.isInteger(cap) && cap >= 0 ? Math.min(cap, VIDEO_PICTURE_LIMIT) : VIDEO_PICTURE_LIMIT;
}

export function methodsForPictures(model: CatalogModel | null | undefined, pictures: number): VideoMethod[] {
  const caps = model?.capabilities;
  const cap = videoPictureCap(model);
  return videoMethods(model).filter((method) => {
    if (method === 'text') return pictures === 0 && caps?.supportsTextToVideo === true;
    if (caps?.supportsImageReferences !== true || pictures < 1) return false;
    return pictures <= (method === 'omni' ? cap : Math.min(cap, 2));
  });
}

export function usableVideoModels(models: readonly CatalogModel[], pictures: number): CatalogModel[] {
  return models.filter((m) => isUsableVideoModel(m) && methodsForPictures(m, pictures).length > 0);
}

export function chooseVideoMethod(current: string, model: CatalogModel | null | undefined, pictures: number): VideoMethod {
  const usable = methodsForPictures(model, pictures);
  if ((usable as string[]).includes(current)) return current as VideoMethod;
  if (pictures > 0) return usable[0] ?? 'text';
  return usable.includes('text') ? 'text' : (usable[0] ?? 'text');
}

const pick = (value: string, listed: readonly string[] | undefined) => {
  const list = Array.isArray(listed) ? listed : [];
  return list.includes(value) ? value : (list[0] ?? '');
};

export function normalizeVideoParams(model: CatalogModel | null | undefined, current: VideoParams): VideoParams {
  const caps = model?.capabilities ?? {};
  const durations = Array.isArray(caps.durationsSeconds) && caps.durationsSeconds.length > 0 ? caps.durationsSeconds : [DEFAULT_VIDEO_DURATION];
  return {
    aspect: pick(current.aspect, caps.aspectRatios),
    resolution: pick(current.resolution, caps.resolutions),
    durationSeconds: durations.includes(current.durationSeconds) ? current.durationSeconds : durations[0]!,
    generateAudio: caps.supportsGenerateAudio === true ? current.generateAudio : false,
    catalogMode: pick(current.catalogMode, caps.generationModes),
  };
}

const SETTING_KEYS: readonly (keyof VideoSettings)[] = ['model', 'method', 'aspect', 'resolution', 'durationSeconds', 'generateAudio', 'catalogMode'];

/**
 * The settings moved onto a usable model (the named one when it can take the
 * pictures, else the first that can), its method and its parameter range;
 * null when nothing changes or no model can take them.
 */
export function reconcileVideoSettings(settings: VideoSettings, models: readonly CatalogModel[], pictures: number): VideoSettings | null {
  const usable = usableVideoModels(models, pictures);
  const model = usable.find((m) => m.id === settings.model) ?? usable[0];
  if (!model) return null;
  const next: VideoSettings = {
    model: model.id,
    method: chooseVideoMethod(settings.method, model, pictures),
    ...normalizeVideoParams(model, settings),
  };
  return SETTING_KEYS.some((k) => next[k] !== settings[k]) ? next : null;
}
