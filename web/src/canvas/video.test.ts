// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../components/catalog';
import { chooseVideoMethod, methodsForPictures, normalizeVideoParams, reconcileVideoSettings, videoMethods, type VideoSettings } from './video';

const video = (id: string, capabilities: CatalogModel['capabilities'], extra: Partial<CatalogModel> = {}): CatalogModel => ({
  id,
  mediaType: 'video',
  status: 'enabled',
  capabilities,
  ...extra,
});

const i2v = video('i2v', { supportedMethods: ['text', 'i2v'], supportsTextToVideo: true, supportsImageReferences: true });
const omni = video('omni', { supportedMethods: ['omni', 'image_ref', 'text'], supportsTextToVideo: true, supportsImageReferences: true, maxImageReferences: 4 });
const flags = video('flags', { supportsTextToVideo: true, supportsImageReferences: true, maxImageReferences: 1 });
const textOnly = video('text', { supportedMethods: ['text'], supportsTextToVideo: true });

describe('video methods', () => {
  it.each([
    ['["text","i2v"] without pictures', i2v, 0, ['text']],
    ['["text","i2v"] with one picture', i2v, 1, ['first_last']],
    ['["text","i2v"] with two pictures', i2v, 2, ['first_last']],
    ['["text","i2v"] with three pictures', i2v, 3, []],
    ['omni (image_ref folded in) with four pictures', omni, 4, ['omni']],
    ['omni beyond its limit of four', omni, 5, []],
    ['flags only, limit 1, one picture', flags, 1, ['first_last']],
    ['flags only, limit 1, two pictures', flags, 2, []],
    ['text only with a picture', textOnly, 1, []],
    ['a disabled model', { ...i2v, status: 'disabled' }, 0, []],
  ])('%s', (_name, model, pictures, expected) => {
    expect(methodsForPictures(model, pictures)).toEqual(expected);
  });

  it('reads i2v as first_last and image_ref as omni, without duplicates', () => {
    expect(videoMethods(omni)).toEqual(['omni', 'text']);
    expect(videoMethods(flags)).toEqual(['text', 'first_last']);
  });

  it.each([
    ['keeps a usable method', 'first_last', i2v, 2, 'first_last'],
    ['pictures: the first usable', 'text', i2v, 1, 'first_last'],
    ['no pictures: text when usable', 'omni', omni, 0, 'text'],
    ['nothing usable: text', 'omni', textOnly, 3, 'text'],
  ])('chooseVideoMethod %s', (_name, current, model, pictures, expected) => {
    expect(chooseVideoMethod(current, model, pictures)).toBe(expected);
  });
});

describe('video parameters', () => {
  const ranged = video('ranged', {
    supportedMethods: ['text', 'omni'],
    supportsTextToVideo: true,
    supportsImageReferences: true,
    aspectRatios: ['16:9', '9:16'],
    resolutions: ['720p', '1080p'],
    durationsSeconds: [5, 10],
    generationModes: ['std', 'pro'],
  });
  const settings: VideoSettings = { model: 'ranged', method: 'text', aspect: '16:9', resolution: '720p', durationSeconds: 5, generateAudio: false, catalogMode: 'std' };

  it('normalises into the model range: first listed, [5] without durations, no audio without support', () => {
    expect(normalizeVideoParams(ranged, { aspect: '1:1', resolution: '4k', durationSeconds: 7, generateAudio: true, catalogMode: 'x' })).toEqual({
      aspect: '16:9',
      resolution: '720p',
      durationSeconds: 5,
      generateAudio: false,
      catalogMode: 'std',
    });
    expect(normalizeVideoParams(textOnly, { aspect: '1:1', resolution: '720p', durationSeconds: 10, generateAudio: true, catalogMode: 'm' })).toEqual({
      aspect: '',
      resolution: '',
      durationSeconds: 5,
      generateAudio: false,
      catalogMode: '',
    });
  });

  it.each([
    ['settings already in range give nothing', settings, [ranged], 0, null],
    ['an out-of-range duration is moved', { ...settings, durationSeconds: 8 }, [ranged], 0, { ...settings, durationSeconds: 5 }],
    ['pictures switch the method', settings, [ranged], 2, { ...settings, method: 'omni' }],
    ['a model that cannot take the pictures gives way to one that can', { ...settings, model: 'text' }, [textOnly, ranged], 1, { ...settings, method: 'omni' }],
    ['no model can take them', settings, [textOnly], 3, null],
  ])('reconcileVideoSettings: %s', (_name, given, models, pictures, expected) => {
    expect(reconcileVideoSettings(given as VideoSettings, models, pictures)).toEqual(expected);
  });
});
