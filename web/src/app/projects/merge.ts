// Merging a project's canvas when the stored project moved on while this
// window saved: a three-way merge of stored JSON, and the step that brings
// the live (editor) nodes up to a merged result without losing what was
// edited during the save.
//
//   const merged = mergeCanvasThreeWay(base, ours, theirs);      // throws the conflict text
//   const node = mergeLiveNodes(liveNode, liveStored, mergedNode);

import { canonicalJson, isObject, type JsonObject } from '../../lib/values';

export const CONFLICT_PREFIX = '项目内容存在并发修改，结果已保留，未覆盖 ';

export class CanvasMergeConflict extends Error {
  constructor(readonly path: string) {
    super(`${CONFLICT_PREFIX}${path || '画布'}`);
  }
}

/** Equality by content; an absent value differs from null. */
const same = (a: unknown, b: unknown): boolean =>
  a === undefined || b === undefined ? a === b : canonicalJson(a) === canonicalJson(b);

/** The key that matches list elements under this path, or null for a list merged as a whole. */
function elementKey(path: string): 'id' | 'taskId' | null {
  if (path.endsWith('.nodes') || path.endsWith('.edges')) return 'id';
  if (path.endsWith('.taskLinks') || path.endsWith('.taskSnapshots')) return 'taskId';
  return null;
}

/** The list as key to element, or null when an element has no usable or unique key. */
function keyed(list: unknown[], key: string): Map<string, unknown> | null {
  const out = new Map<string, unknown>();
  for (const item of list) {
    const id = isObject(item) ? item[key] : undefined;
    if (typeof id !== 'string' || out.has(id)) return null;
    out.set(id, item);
  }
  return out;
}

function orderedKeys(...sources: Iterable<string>[]): string[] {
  const keys = new Set<string>();
  for (const source of sources) for (const key of source) keys.add(key);
  return [...keys];
}

/** `prefer` "ours" settles a conflict with our value instead of failing (the user chose to keep it). */
export function mergeCanvasThreeWay(base: unknown, ours: unknown, theirs: unknown, path = '', prefer?: 'ours'): unknown {
  if (same(ours, base)) return theirs;
  if (same(theirs, base) || same(theirs, ours)) return ours;
  if (isObject(base) && isObject(ours) && isObject(theirs)) {
    const out: JsonObject = {};
    for (const key of orderedKeys(Object.keys(theirs), Object.keys(ours), Object.keys(base))) {
      const merged = mergeCanvasThreeWay(base[key], ours[key], theirs[key], `${path}.${key}`, prefer);
      if (merged !== undefined) out[key] = merged;
    }
    return out;
  }
  const key = elementKey(path);
  if (key && Array.isArray(base) && Array.isArray(ours) && Array.isArray(theirs)) {
    const [b, o, t] = [keyed(base, key), keyed(ours, key), keyed(theirs, key)];
    if (b && o && t) {
      const out: unknown[] = [];
      for (const id of orderedKeys(t.keys(), o.keys(), b.keys())) {
        const merged = mergeCanvasThreeWay(b.get(id), o.get(id), t.get(id), `${path}[${id}]`, prefer);
        if (merged !== undefined) out.push(merged);
      }
      return out;
    }
  }
  if (prefer === 'ours') return ours;
  throw new CanvasMergeConflict(path);
}

/**
 * One live element against a merged result: `savedLive` is the stored form
 * of the live element when the save started. Keys the save did not change
 * keep their live value (also editor-only keys such as `selected`).
 */
export function mergeLiveNodes<T>(live: T, savedLive: unknown, result: unknown): T {
  if (same(savedLive, result)) return live;
  if (isObject(live) && isObject(savedLive) && isObject(result)) {
    const out: JsonObject = { ...live };
    for (const key of orderedKeys(Object.keys(savedLive), Object.keys(result))) {
      if (same(savedLive[key], result[key])) continue;
      if (result[key] === undefined) delete out[key];
      else out[key] = mergeLiveNodes(live[key], savedLive[key], result[key]);
    }
    return out as T;
  }
  return result as T;
}
