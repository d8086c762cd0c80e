// Small readers shared by the document modules: what counts as an object,
// a version-4 UUID, an integer, and a deep copy of plain JSON data.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const UUID_ANY = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const UUID_V1_5 = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export const isUuidV4 = (value: unknown): value is string => typeof value === 'string' && UUID_V4.test(value);
/** Five groups of 8, 4, 4, 4 and 12 hexadecimal digits, either case. */
export const isUuidShape = (value: unknown): value is string => typeof value === 'string' && UUID_ANY.test(value);
/** A UUID of versions 1 to 5 (project ids). */
export const isUuidV1to5 = (value: unknown): value is string => typeof value === 'string' && UUID_V1_5.test(value);

export const isInteger = (value: unknown): value is number => typeof value === 'number' && Number.isInteger(value);
export const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
export const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

/** A deep copy of JSON data (what the documents hold); undefined members are left out, as JSON would. */
export function deepCopy<T>(value: T): T {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    const out = new Array(value.length);
    for (let i = 0; i < value.length; i++) out[i] = deepCopy(value[i]);
    return out as T;
  }
  const source = value as JsonObject;
  const out: JsonObject = {};
  for (const key in source) {
    if (!Object.prototype.hasOwnProperty.call(source, key)) continue;
    const member = source[key];
    if (member !== undefined) out[key] = deepCopy(member);
  }
  return out as T;
}

/** JSON text with object keys sorted at every depth, for comparing documents by content. */
export function canonicalJson(value: unknown): string {
  // The shell hands documents back with their keys sorted: such a value is its own canonical text.
  return inCanonicalOrder(value) ? (JSON.stringify(value) ?? 'null') : sortedJson(value);
}

/**
 * Whether JSON.stringify writes the canonical text of a value: plain objects whose keys come
 * in sorted order, arrays without holes, and texts, numbers, booleans, null or absent members.
 */
function inCanonicalOrder(value: unknown): boolean {
  if (value === null || value === undefined) return true;
  const type = typeof value;
  if (type !== 'object') return type === 'string' || type === 'number' || type === 'boolean';
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) if (!(i in value) || !inCanonicalOrder(value[i])) return false;
    return true;
  }
  const prototype = Object.getPrototypeOf(value);
  if (prototype !== Object.prototype && prototype !== null) return false;
  const source = value as JsonObject;
  const keys = Object.keys(source);
  // Its own keys first: an object out of order is told without walking its members.
  for (let i = 1; i < keys.length; i++) if (!(keys[i - 1]! < keys[i]!)) return false;
  for (const key of keys) if (!inCanonicalOrder(source[key])) return false;
  return true;
}

function sortedJson(value: unknown): string {
  if (value === null || typeof value !== 'object') return JSON.stringify(value) ?? 'null';
  // Built by appending: whole canvases are compared by this text on every save.
  if (Array.isArray(value)) {
    let out = '[';
    for (let i = 0; i < value.length; i++) {
      if (i > 0) out += ',';
      if (i in value) out += value[i] === undefined ? 'null' : canonicalJson(value[i]);
    }
    return `${out}]`;
  }
  const source = value as JsonObject;
  // The default order compares UTF-16 code units, as `<` does on strings.
  const keys = Object.keys(source).sort();
  let out = '{';
  for (const key of keys) {
    const member = source[key];
    if (member === undefined) continue;
    if (out.length > 1) out += ',';
    out += `${JSON.stringify(key)}:${canonicalJson(member)}`;
  }
  return `${out}}`;
}

/** Two JSON texts are the same when equal, or when both parse to the same canonical text. */
export function sameJsonText(a: string | undefined, b: string | undefined): boolean {
  if (a === undefined || b === undefined) return false;
  if (a === b) return true;
  try {
    return canonicalJson(JSON.parse(a)) === canonicalJson(JSON.parse(b));
  } catch {
    return false;
  }
}
