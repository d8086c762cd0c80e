// Standard records (规范): normalising what was stored, drafts, published
// versions (one new version per editing session), restoring an older version,
// archiving, renaming, search, and the reference images with their roles and
// the limit of 8 enabled images. Pure functions over plain records.
//
//   const std = normalizeStandard(stored);
//   const draft = editStandard(std, ['新规则'], '人工编辑');      // status "draft", updatedAt "刚刚"
//   const published = publishStandard(draft, undefined, nowIso);  // version + 1, a snapshot, status "active"
//   const images = addStandardImage(std.images, image);           // { ok, images } | { ok: false, message }
//   const counts = standardUsageCounts(standards, history);       // Map standard id -> history records

import { deepCopy, isInteger, isObject, type JsonObject } from '../../lib/values';

export type StandardStatus = 'draft' | 'active' | 'archived';
export type ImageRole = 'subject' | 'style' | 'composition' | 'negative';

export interface StandardVersion {
  version: number;
  createdAt: string;
  rules: string[];
  source: string;
}

export interface StandardImage {
  id: string;
  localPath: string;
  thumbnail?: string;
  role: ImageRole;
  title: string;
  note: string;
  enabled: boolean;
  sortOrder: number;
}

export interface StandardRecord {
  id: string;
  name: string;
  version: number;
  status: StandardStatus;
  updatedAt: string;
  rules: string[];
  versions: StandardVersion[];
  pendingSource?: string;
  tags: string[];
  images: StandardImage[];
  folderId?: string;
  summary?: unknown;
}

export const MAX_SNAPSHOTS = 3;
export const MAX_ENABLED_IMAGES = 8;
export const DRAFT_TIME = '刚刚';
export const MANUAL_EDIT = '人工编辑';
export const IMAGE_LIMIT_MESSAGE = '每个规范最多启用 8 张参考图，请先停用或删除一张后再继续。';
export const INVALID_IMAGE_MESSAGE = '参考图无效。';
export const ROLE_LABELS: Record<ImageRole, string> = {
  subject: '主体参考',
  style: '风格参考',
  composition: '构图参考',
  negative: '反例参考',
};

const ROLES = new Set<string>(Object.keys(ROLE_LABELS));
const readRole = (value: unknown): ImageRole => (typeof value === 'string' && ROLES.has(value) ? (value as ImageRole) : 'subject');
const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const isPositiveInteger = (value: unknown): value is number => isInteger(value) && value > 0;

export function normalizeRules(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((rule): rule is string => typeof rule === 'string').map((rule) => rule.trim()).filter(Boolean);
}

const textCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Newest first: version, then time, source and rules, each descending. */
export function compareSnapshots(a: StandardVersion, b: StandardVersion): number {
  return (
    b.version - a.version ||
    textCompare(b.createdAt, a.createdAt) ||
    textCompare(b.source, a.source) ||
    textCompare(b.rules.join('\n'), a.rules.join('\n'))
  );
}

function sortSnapshots(list: StandardVersion[]): StandardVersion[] {
  return [...list].sort(compareSnapshots);
}

function readSnapshots(value: unknown): StandardVersion[] {
  if (!Array.isArray(value)) return [];
  const best = new Map<number, StandardVersion>();
  for (const entry of value) {
    if (!isObject(entry) || !isPositiveInteger(entry.version)) continue;
    const snapshot: StandardVersion = {
      version: entry.version,
      createdAt: trimmed(entry.createdAt),
      rules: normalizeRules(entry.rules),
      source: trimmed(entry.source) || '历史发布',
    };
    const held = best.get(snapshot.version);
    if (!held || compareSnapshots(snapshot, held) < 0) best.set(snapshot.version, snapshot);
  }
  return sortSnapshots([...best.values()]);
}

const highestSnapshot = (list: StandardVersion[]) => list.reduce((max, s) => Math.max(max, s.version), 0);

function withSnapshot(list: StandardVersion[], snapshot: StandardVersion): StandardVersion[] {
  return sortSnapshots([...list.filter((s) => s.version !== snapshot.version), snapshot]).slice(0, MAX_SNAPSHOTS);
}

function readTags(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const tag of value) {
    const t = trimmed(tag);
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export function normalizeStandard(stored: unknown): StandardRecord {
  const raw: JsonObject = isObject(stored) ? stored : {};
  const status: StandardStatus = raw.status === 'active' || raw.status === 'archived' ? raw.status : 'draft';
  const rules = normalizeRules(raw.rules);
  const storedVersion = isPositiveInteger(raw.version) ? raw.version : 0;
  let versions = readSnapshots(raw.versions);
  const highest = highestSnapshot(versions);
  const version =
    status === 'active' ? (highest > storedVersion ? highest + 1 : Math.max(storedVersion, 1)) : Math.max(storedVersion, highest);
  const storedUpdatedAt = trimmed(raw.updatedAt);
  if (status === 'active') {
    const existing = versions.find((s) => s.version === version);
    versions = withSnapshot(versions, {
      version,
      createdAt: existing ? existing.createdAt : storedUpdatedAt,
      rules: [...rules],
      source: existing ? existing.source : '正式发布',
    });
  } else {
    versions = versions.slice(0, MAX_SNAPSHOTS);
  }
  const record: StandardRecord = {
    id: typeof raw.id === 'string' ? raw.id : '',
    name: typeof raw.name === 'string' ? raw.name : '',
    version,
    status,
    updatedAt: storedUpdatedAt || versions.find((s) => s.version === version)?.createdAt || DRAFT_TIME,
    rules,
    versions,
    tags: readTags(raw.tags),
    images: normalizeStandardImages(raw.images),
  };
  if (typeof raw.pendingSource === 'string' && raw.pendingSource.trim()) record.pendingSource = raw.pendingSource.trim();
  if (typeof raw.folderId === 'string') record.folderId = raw.folderId;
  if (raw.summary !== undefined) record.summary = deepCopy(raw.summary);
  return record;
}

export function editStandard(standard: unknown, rules: unknown, source: string): StandardRecord {
  const n = normalizeStandard(standard);
  // normalizeStandard already keeps a snapshot of an active record's published rules.
  return { ...n, rules: normalizeRules(rules), status: 'draft', updatedAt: DRAFT_TIME, pendingSource: source.trim() || MANUAL_EDIT };
}

function published(n: StandardRecord, version: number, versions: StandardVersion[], now: string): StandardRecord {
  const { pendingSource: _dropped, ...rest } = n;
  return { ...rest, version, versions, status: 'active', updatedAt: now };
}

export function publishStandard(standard: unknown, source: string | undefined, now: string): StandardRecord {
  const n = normalizeStandard(standard);
  const version = Math.max(n.version, highestSnapshot(n.versions)) + 1;
  const from = (source ?? n.pendingSource ?? MANUAL_EDIT).trim() || MANUAL_EDIT;
  return published(n, version, withSnapshot(n.versions, { version, createdAt: now, rules: [...n.rules], source: from }), now);
}

/** One new version per editing session: later saves of the session rewrite that version. */
export function autoSaveStandard(draft: StandardRecord, sessionPublished: boolean, now: string): StandardRecord {
  if (draft.status !== 'draft') return draft;
  if (!sessionPublished) return publishStandard(draft, undefined, now);
  const n = normalizeStandard(draft);
  const snapshot = { version: n.version, createdAt: now, rules: [...n.rules], source: n.pendingSource || '自动保存' };
  return published(n, n.version, withSnapshot(n.versions, snapshot), now);
}

/** Snapshots below the current version, newest first, at most 2. */
export function restorableVersions(standard: unknown): StandardVersion[] {
  const n = normalizeStandard(standard);
  return n.versions.filter((s) => s.version < n.version).slice(0, 2);
}

/** A draft with the snapshot's rules, or null when that version cannot be restored. */
export function rollbackStandard(standard: unknown, version: number): StandardRecord | null {
  const n = normalizeStandard(standard);
  const snapshot = n.versions.find((s) => s.version === version && s.version < n.version);
  return snapshot ? editStandard(n, snapshot.rules, `回滚自 v${version}`) : null;
}

export function archiveStandard(standard: StandardRecord, now: string): StandardRecord {
  return standard.status === 'active' ? { ...standard, status: 'archived', updatedAt: now } : standard;
}

export function unarchiveStandard(standard: StandardRecord, now: string): StandardRecord {
  if (standard.status !== 'archived') return standard;
  return { ...standard, status: standard.version > 0 ? 'active' : 'draft', updatedAt: now };
}

export type RenameResult = { ok: true; standard: StandardRecord } | { ok: false; message: string };

export function renameStandard(list: readonly StandardRecord[], id: string, name: string): RenameResult {
  const wanted = name.trim();
  if (!wanted) return { ok: false, message: '规范名称不能为空' };
  const lower = wanted.toLocaleLowerCase();
  if (list.some((s) => s.id !== id && s.name.trim().toLocaleLowerCase() === lower)) return { ok: false, message: '规范名称已存在' };
  const target = list.find((s) => s.id === id);
  if (!target) return { ok: false, message: '规范不存在' };
  return { ok: true, standard: { ...editStandard(target, target.rules, MANUAL_EDIT), name: wanted } };
}

/** The list without the standard, and the selection that takes its place. */
export function deleteStandardFromList(list: readonly StandardRecord[], id: string): { list: StandardRecord[]; selectedId: string | null } {
  const index = list.findIndex((s) => s.id === id);
  if (index < 0) return { list: [...list], selectedId: null };
  const next = list.filter((s) => s.id !== id);
  return { list: next, selectedId: (next[index] ?? next[index - 1])?.id ?? null };
}

export function searchStandards(list: readonly StandardRecord[], query: string): StandardRecord[] {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return [...list];
  return list.filter((s) => s.name.toLocaleLowerCase().includes(q) || s.tags.some((t) => t.toLocaleLowerCase().includes(q)));
}

export function contentFingerprint(s: StandardRecord): string {
  return JSON.stringify([s.name, s.rules, s.tags, s.images]);
}

/** Standards that can be chosen for generation or learning. */
export const usableStandards = (list: readonly StandardRecord[]) => list.filter((s) => s.status !== 'archived');

// ---- images ----------------------------------------------------------------

function readImage(entry: unknown, index: number): StandardImage | null {
  if (!isObject(entry)) return null;
  const id = trimmed(entry.id);
  const localPath = trimmed(entry.localPath);
  if (!id || !localPath) return null;
  const image: StandardImage = {
    id,
    localPath,
    role: readRole(entry.role),
    title: trimmed(entry.title),
    note: trimmed(entry.note),
    enabled: entry.enabled !== false,
    sortOrder: isInteger(entry.sortOrder) ? entry.sortOrder : index,
  };
  const thumbnail = trimmed(entry.thumbnail);
  if (thumbnail) image.thumbnail = thumbnail;
  return image;
}

export function normalizeStandardImages(value: unknown): StandardImage[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry, index) => readImage(entry, index)).filter((image): image is StandardImage => image !== null);
}

const imageOrder = (a: StandardImage, b: StandardImage) => a.sortOrder - b.sortOrder || textCompare(a.id, b.id);

/** The images prompt writing uses, in order. */
export function enabledStandardImages(images: readonly StandardImage[]): StandardImage[] {
  return images.filter((i) => i.enabled).sort(imageOrder);
}

export function imagesByRole(images: readonly StandardImage[]): Record<ImageRole, StandardImage[]> {
  const groups: Record<ImageRole, StandardImage[]> = { subject: [], style: [], composition: [], negative: [] };
  for (const image of images) groups[image.role].push(image);
  for (const role of Object.keys(groups) as ImageRole[]) groups[role].sort(imageOrder);
  return groups;
}

export type ImagesResult = { ok: true; images: StandardImage[] } | { ok: false; message: string };

const enabledCount = (images: readonly StandardImage[]) => images.filter((i) => i.enabled).length;

export function addStandardImage(
  images: readonly StandardImage[],
  image: JsonObject,
  options: { sortOrder?: number; enabled?: boolean } = {},
): ImagesResult {
  const sortOrder = isInteger(options.sortOrder)
    ? options.sortOrder
    : images.length === 0
      ? 0
      : Math.max(...images.map((i) => i.sortOrder)) + 1;
  const read = readImage({ ...image, sortOrder, enabled: options.enabled !== false }, images.length);
  if (!read) return { ok: false, message: INVALID_IMAGE_MESSAGE };
  if (read.enabled && enabledCount(images) >= MAX_ENABLED_IMAGES) return { ok: false, message: IMAGE_LIMIT_MESSAGE };
  return { ok: true, images: [...images, read] };
}

export const removeStandardImage = (images: readonly StandardImage[], id: string): StandardImage[] => images.filter((i) => i.id !== id);

const patchImage = (images: readonly StandardImage[], id: string, patch: Partial<StandardImage>) =>
  images.map((i) => (i.id === id ? { ...i, ...patch } : i));

export const setStandardImageRole = (images: readonly StandardImage[], id: string, role: string) =>
  patchImage(images, id, { role: readRole(role) });
export const setStandardImageNote = (images: readonly StandardImage[], id: string, note: string) =>
  patchImage(images, id, { note: note.trim() });
export const setStandardImageTitle = (images: readonly StandardImage[], id: string, title: string) =>
  patchImage(images, id, { title: title.trim() });

export function setStandardImageEnabled(images: readonly StandardImage[], id: string, enabled: boolean): ImagesResult {
  const target = images.find((i) => i.id === id);
  if (!target || target.enabled === enabled) return { ok: true, images: [...images] };
  if (enabled && enabledCount(images) >= MAX_ENABLED_IMAGES) return { ok: false, message: IMAGE_LIMIT_MESSAGE };
  return { ok: true, images: patchImage(images, id, { enabled }) };
}

/** Swaps the image's place with its neighbour in its role group; at either end nothing changes. */
export function moveStandardImage(images: readonly StandardImage[], id: string, direction: 'up' | 'down'): StandardImage[] {
  const target = images.find((i) => i.id === id);
  if (!target) return [...images];
  const group = imagesByRole(images)[target.role];
  const at = group.findIndex((i) => i.id === id);
  const neighbour = group[direction === 'up' ? at - 1 : at + 1];
  if (!neighbour) return [...images];
  return images.map((i) =>
    i.id === target.id ? { ...i, sortOrder: neighbour.sortOrder } : i.id === neighbour.id ? { ...i, sortOrder: target.sortOrder } : i,
  );
}

// ---- history links ---------------------------------------------------------

/** Names that belong to exactly one standard, to their ids. */
export function standardIdsByUniqueName(standards: readonly StandardRecord[]): Map<string, string> {
  const counts = new Map<string, number>();
  for (const s of standards) counts.set(s.name, (counts.get(s.name) ?? 0) + 1);
  const out = new Map<string, string>();
  for (const s of standards) if (counts.get(s.name) === 1) out.set(s.name, s.id);
  return out;
}

type HistoryLike = { [key: string]: unknown };

const standardIdOf = (record: HistoryLike, byName: Map<string, string>): string | undefined => {
  if (typeof record.standardId === 'string' && record.standardId) return record.standardId;
  return typeof record.standardName === 'string' ? byName.get(record.standardName) : undefined;
};

export function standardUsageCounts(standards: readonly StandardRecord[], history: readonly HistoryLike[]): Map<string, number> {
  const byName = standardIdsByUniqueName(standards);
  const counts = new Map<string, number>(standards.map((s) => [s.id, 0]));
  for (const record of history) {
    const id = standardIdOf(record, byName);
    if (id !== undefined && counts.has(id)) counts.set(id, counts.get(id)! + 1);
  }
  return counts;
}

/** History records without a `standardId` get it from a unique standard name; unchanged records stay the same objects. */
export function fillHistoryStandardIds<T extends HistoryLike>(history: readonly T[], standards: readonly StandardRecord[]): T[] {
  const byName = standardIdsByUniqueName(standards);
  let changed = false;
  const out = history.map((record) => {
    if (typeof record.standardId === 'string' && record.standardId) return record;
    const id = typeof record.standardName === 'string' ? byName.get(record.standardName) : undefined;
    if (id === undefined) return record;
    changed = true;
    return { ...record, standardId: id };
  });
  return changed ? out : (history as T[]);
}
