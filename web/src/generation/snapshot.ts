// Generation snapshots as the interface reads them back from the workspace
// (history records, the cleanup backup, task snapshots) and the stand-in for a
// task that has none.
//
//   const snapshot = readGenerationSnapshot(record.generation); // undefined when unusable
//   const stand = fallbackSnapshot({ model, prompt }, 'image');

import { isInteger, isObject, type JsonObject } from '../lib/values';
import { cutText } from '../lib/text';

export type MediaType = 'image' | 'video';

export interface VideoParameters {
  method: 'text' | 'first_last' | 'omni';
  durationSeconds: number;
  generateAudio: boolean;
  catalogMode: string;
}

export interface GenerationSnapshot {
  model: string;
  prompt: string;
  brief: string;
  negative: string;
  aspect: string;
  resolution: string;
  standardName: string;
  standardVersion: number;
  standardId?: string;
  mediaType?: MediaType;
  referencePaths?: string[];
  useReferenceImages?: boolean;
  standardRules?: string[];
  count?: number;
  videoParameters?: VideoParameters;
}

const cut = (value: unknown, limit: number) => (typeof value === 'string' ? cutText(value, limit) : '');

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** A drive path, a UNC path or a POSIX absolute path, without control characters. */
export function isAbsoluteLocalPath(value: unknown): value is string {
  if (typeof value !== 'string' || value.length === 0 || value.length > 4096 || CONTROL.test(value)) return false;
  return /^[A-Za-z]:[\\/]/.test(value) || /^\\\\[^\\]+\\/.test(value) || (value.startsWith('/') && !value.startsWith('//'));
}

function readVideoParameters(value: unknown): VideoParameters | undefined {
  if (!isObject(value)) return undefined;
  const { method, durationSeconds, generateAudio, catalogMode } = value;
  if (method !== 'text' && method !== 'first_last' && method !== 'omni') return undefined;
  if (!isInteger(durationSeconds) || !(durationSeconds === -1 || (durationSeconds >= 1 && durationSeconds <= 120))) return undefined;
  if (typeof generateAudio !== 'boolean' || typeof catalogMode !== 'string') return undefined;
  return { method, durationSeconds, generateAudio, catalogMode: cutText(catalogMode, 200) };
}

export function readGenerationSnapshot(value: unknown): GenerationSnapshot | undefined {
  if (!isObject(value) || typeof value.model !== 'string' || typeof value.prompt !== 'string') return undefined;
  const version = value.standardVersion;
  const snapshot: GenerationSnapshot = {
    model: cutText(value.model, 200),
    prompt: cut(value.prompt, 20000),
    brief: cut(value.brief, 20000),
    negative: cut(value.negative, 20000),
    aspect: cut(value.aspect, 32),
    resolution: cut(value.resolution, 32),
    standardName: cut(value.standardName, 200),
    standardVersion: isInteger(version) && version >= 0 && version <= 1_000_000 ? version : 0,
  };
  if (typeof value.standardId === 'string') snapshot.standardId = cutText(value.standardId, 200);
  if (value.mediaType === 'image' || value.mediaType === 'video') snapshot.mediaType = value.mediaType;
  const video = readVideoParameters(value.videoParameters);
  if (Array.isArray(value.referencePaths)) {
    const stored = value.referencePaths.slice(0, 100);
    const kept = stored.filter(isAbsoluteLocalPath);
    const firstLastBroken = video?.method === 'first_last' && (value.referencePaths.length > 2 || kept.length !== stored.length);
    if (!firstLastBroken) snapshot.referencePaths = kept;
  }
  if (typeof value.useReferenceImages === 'boolean') snapshot.useReferenceImages = value.useReferenceImages;
  if (Array.isArray(value.standardRules)) {
    snapshot.standardRules = value.standardRules
      .filter((rule): rule is string => typeof rule === 'string')
      .slice(0, 100)
      .map((rule) => cutText(rule, 4000));
  }
  if (isInteger(value.count) && value.count >= 1 && value.count <= 8) snapshot.count = value.count;
  if (video) snapshot.videoParameters = video;
  return snapshot;
}

/** For a task that came without a snapshot. */
export function fallbackSnapshot(task: JsonObject, mediaType: MediaType): GenerationSnapshot {
  return {
    model: typeof task.model === 'string' ? task.model : '',
    prompt: typeof task.prompt === 'string' ? task.prompt : '',
    brief: '',
    negative: '',
    aspect: '',
    resolution: '',
    standardName: '未指定',
    standardVersion: 1,
    mediaType,
  };
}
