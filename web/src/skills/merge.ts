// Re-applies the changes held in the interface onto a skill workspace that was
// saved elsewhere meanwhile, so that a revision conflict never costs an edit.
// Records are matched by id; a field changed on both sides keeps the stored
// value and the held one is returned as a conflict for the user to take over.

import { canonicalJson, isObject, type JsonObject } from '../lib/values';
import { DRAFT_LABELS, type SkillWorkspace } from './documents';

export type SkillCollection = 'skills' | 'sessions' | 'runs';

export interface SkillConflict {
  collection: SkillCollection;
  id: string;
  /** The record's name as the user knows it. */
  name: string;
  /** The field, in the user's words. */
  field: string;
  /** The held value: text as it is, anything else as JSON. */
  held: string;
}

const same = (a: unknown, b: unknown): boolean => a === b || canonicalJson(a) === canonicalJson(b);

const FIELD_LABELS: Record<string, string> = {
  ...DRAFT_LABELS,
  revisions: '历史版本',
  publishedVersion: '发布版本',
  status: '状态',
  title: '名称',
  plan: '执行计划',
  steps: '运行步骤',
};

function recordName(collection: SkillCollection, record: JsonObject): string {
  if (collection === 'skills') return isObject(record.draft) && typeof record.draft.name === 'string' ? record.draft.name : String(record.id);
  return typeof record.title === 'string' ? record.title : String(record.id);
}

const heldText = (value: unknown): string => (typeof value === 'string' ? value : value === undefined ? '（已删除）' : JSON.stringify(value));

/** Messages of a conversation: the stored ones, then those only the interface holds. */
function mergeMessages(held: unknown, stored: unknown): unknown {
  if (!Array.isArray(held) || !Array.isArray(stored)) return stored;
  const ids = new Set(stored.map((m) => (isObject(m) ? m.id : undefined)));
  return [...stored, ...held.filter((m) => !isObject(m) || !ids.has(m.id))];
}

function mergeRecord(
  collection: SkillCollection,
  base: JsonObject | undefined,
  held: JsonObject,
  stored: JsonObject,
  conflicts: SkillConflict[],
): JsonObject {
  const out: JsonObject = {};
  const name = recordName(collection, stored);
  const report = (field: string, value: unknown) =>
    conflicts.push({ collection, id: String(stored.id), name, field: FIELD_LABELS[field] ?? field, held: heldText(value) });
  const mergeKeys = (b: JsonObject | undefined, h: JsonObject, s: JsonObject, target: JsonObject, nested: boolean) => {
    for (const key of new Set([...Object.keys(s), ...Object.keys(h)])) {
      const bv = b?.[key];
      const hv = h[key];
      const sv = s[key];
      let value: unknown;
      if (same(hv, bv) || same(hv, sv)) value = sv;
      else if (same(sv, bv)) value = hv;
      else if (!nested && collection === 'skills' && key === 'draft' && isObject(hv) && isObject(sv)) {
        const draft: JsonObject = {};
        mergeKeys(isObject(bv) ? bv : undefined, hv, sv, draft, true);
        value = draft;
      } else if (!nested && collection === 'sessions' && key === 'messages') value = mergeMessages(hv, sv);
      else if (key === 'updatedAt' && typeof hv === 'string' && typeof sv === 'string') value = hv > sv ? hv : sv;
      else {
        value = sv;
        report(key, hv);
      }
      if (value !== undefined) target[key] = value;
    }
  };
  mergeKeys(base, held, stored, out, false);
  return out;
}

function mergeCollection(collection: SkillCollection, base: unknown[], held: unknown[], stored: unknown[], conflicts: SkillConflict[]): unknown[] {
  const byId = (list: unknown[]) => new Map(list.filter(isObject).map((r) => [String(r.id), r]));
  const b = byId(base);
  const h = byId(held);
  const s = byId(stored);
  const out: unknown[] = [];
  // Records new on the stored side lead, as new records do.
  for (const [id, record] of s) if (!b.has(id) && !h.has(id)) out.push(record);
  for (const [id, record] of h) {
    const storedRecord = s.get(id);
    const baseRecord = b.get(id);
    if (storedRecord) out.push(mergeRecord(collection, baseRecord, record, storedRecord, conflicts));
    // Deleted elsewhere: it goes unless the interface changed it since.
    else if (!baseRecord || !same(record, baseRecord)) out.push(record);
  }
  for (const [id, record] of s) {
    if (!b.has(id) || h.has(id)) continue;
    // Deleted here but changed elsewhere: the stored record stays, and the deletion is offered.
    if (!same(record, b.get(id))) {
      out.push(record);
      conflicts.push({ collection, id, name: recordName(collection, record), field: '删除', held: '（已删除）' });
    }
  }
  return out;
}

/**
 * `held` laid over `stored`, seen as changes since `base` (the last document
 * the shell acknowledged). The result carries the stored revision.
 */
export function mergeSkillWorkspace(base: SkillWorkspace, held: SkillWorkspace, stored: SkillWorkspace): { workspace: SkillWorkspace; conflicts: SkillConflict[] } {
  const conflicts: SkillConflict[] = [];
  const workspace: SkillWorkspace = { ...stored };
  for (const key of ['skills', 'sessions', 'runs'] as const) {
    (workspace as unknown as JsonObject)[key] = mergeCollection(key, base[key], held[key], stored[key], conflicts);
  }
  return { workspace, conflicts };
}

export function conflictNotice(conflicts: readonly SkillConflict[]): string {
  if (conflicts.length === 0) return '';
  const fields = conflicts.slice(0, 3).map((c) => `「${c.name}」的${c.field}`);
  const more = conflicts.length > 3 ? ` 等 ${conflicts.length} 处` : '';
  return `技能库已在另一处更新，本机修改已合并保存；${fields.join('、')}${more}两处都改过，已保留另一处的内容，本机的内容可在提示中复制。`;
}
