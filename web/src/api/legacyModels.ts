import type { Sha256Hex } from '../lib/services';

export const LEGACY_PREFIX = 'qz-';
export const LEGACY_DIGEST_PREFIX = 'qz-legacy-';
export const RESELECT_MODEL_MESSAGE = '请重新选择模型';

export type ModelMapping = (id: string) => string;

interface ModelLike {
  id?: unknown;
}

/** Maps "qz-legacy-" + sha256(id) back to id; any other "qz-" id to the empty text. */
export async function buildLegacyModelMap(models: readonly ModelLike[] | undefined, sha256: Sha256Hex): Promise<ModelMapping> {
  const ids = (models ?? [])
    .map((model) => model?.id)
    .filter((id): id is string => typeof id === 'string' && !id.startsWith(LEGACY_PREFIX));
  const digests = await Promise.all(ids.map((id) => sha256(id)));
  const table = new Map<string, string>();
  digests.forEach((digest, i) => table.set(`${LEGACY_DIGEST_PREFIX}${digest}`, ids[i]!));
  return (id: string) => (id.startsWith(LEGACY_PREFIX) ? (table.get(id) ?? '') : id);
}

/**
 * The value with every legacy model id mapped. Copies only the objects and
 * lists on the way to a changed id: a reply without one (a long workspace
 * document, say) comes back as it is, without a copy.
 */
export function mapLegacyModels<T>(value: T, mapping: ModelMapping): T {
  if (Array.isArray(value)) {
    let out: unknown[] | null = null;
    value.forEach((item, i) => {
      const next = mapLegacyModels(item, mapping);
      if (next !== item) (out ??= value.slice())[i] = next;
    });
    return (out ?? value) as T;
  }
  if (value === null || typeof value !== 'object') return value;
  const source = value as Record<string, unknown>;
  let out: Record<string, unknown> | null = null;
  for (const key of Object.keys(source)) {
    const member = source[key];
    const next = key === 'model' && typeof member === 'string' ? mapping(member) : mapLegacyModels(member, mapping);
    if (next !== member) (out ??= { ...source })[key] = next;
  }
  const before = source.model;
  if (typeof before === 'string' && before.startsWith(LEGACY_PREFIX) && (out ?? source).model === '') {
    (out ??= { ...source }).modelReselectionRequired = true;
  }
  return (out ?? source) as T;
}

export function needsModelReselection(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  return Boolean(record.modelReselectionRequired) && record.model === '';
}

/** Guards every call that sends a model to the gateway. */
export function requireCurrentModel(model: unknown): string {
  if (typeof model !== 'string' || model.length === 0 || model.startsWith(LEGACY_PREFIX)) {
    throw new Error(RESELECT_MODEL_MESSAGE);
  }
  return model;
}
