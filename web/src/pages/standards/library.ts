// The standards page's rules that need no screen: naming, tags, the rules
// text, the save-state line, version entries and the import/export texts.

import type { StandardRecord, StandardVersion } from './records';

export const NEW_STANDARD_NAME = '未命名规范';
export const NEW_STANDARD_SOURCE = '人工创建';
export const MAX_TAGS = 20;
export const MAX_TAG_LENGTH = 32;
export const TAG_LIMIT_MESSAGE = '最多填写 20 个标签，每个标签不超过 32 个字。';
export const EXPORT_NOTE = '当前 .lumidra-standard 文件仅包含文字规范，不包含图片规范。';
export const SINGLE_EXTENSION = '.lumidra-standard';
export const PACK_EXTENSION = '.lumidra-standard-pack';
export const FLUSH_DELAY_MS = 1000;

export type StatusFilter = 'all' | 'active' | 'archived';
export type SaveState = 'saved' | 'saving' | 'error';

/** "未命名规范", else "未命名规范（k）" with the smallest free k from 2. */
export function newStandardName(list: readonly StandardRecord[]): string {
  const names = new Set(list.map((s) => s.name));
  if (!names.has(NEW_STANDARD_NAME)) return NEW_STANDARD_NAME;
  for (let k = 2; ; k += 1) {
    const name = `${NEW_STANDARD_NAME}（${k}）`;
    if (!names.has(name)) return name;
  }
}

export function newStandard(id: string, list: readonly StandardRecord[]): StandardRecord {
  return {
    id,
    name: newStandardName(list),
    version: 0,
    status: 'draft',
    updatedAt: '刚刚',
    rules: [],
    versions: [],
    pendingSource: NEW_STANDARD_SOURCE,
    tags: [],
    images: [],
  };
}

/** One rule per line, trimmed, blanks dropped. */
export function rulesFromText(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

export type TagsResult = { ok: true; tags: string[]; changed: boolean } | { ok: false; message: string };

/** The existing tags plus the typed text, split at commas (either width) and line breaks. */
export function addTags(existing: readonly string[], typed: string): TagsResult {
  const seen = new Set<string>();
  const tags: string[] = [];
  for (const piece of [...existing, typed].join('\n').split(/[,，\r\n]/)) {
    const tag = piece.trim();
    if (!tag || seen.has(tag)) continue;
    seen.add(tag);
    tags.push(tag);
  }
  if (tags.length > MAX_TAGS || tags.some((t) => t.length > MAX_TAG_LENGTH)) return { ok: false, message: TAG_LIMIT_MESSAGE };
  const changed = tags.length !== existing.length || tags.some((t, i) => t !== existing[i]);
  return { ok: true, tags, changed };
}

export function filterStandards(list: readonly StandardRecord[], filter: StatusFilter): StandardRecord[] {
  if (filter === 'all') return [...list];
  return list.filter((s) => (filter === 'archived' ? s.status === 'archived' : s.status !== 'archived'));
}

export function saveStateText(standard: StandardRecord, state: SaveState): string {
  if (state === 'error') return '保存失败 · ';
  if (standard.status === 'archived') return `已归档 · v${standard.version}`;
  if (state === 'saving') return '保存中…';
  if (standard.version > 0) return `已保存 · v${standard.version}`;
  return '新规范 · 未保存';
}

const MANUAL_SOURCES = new Set(['正式发布', '人工发布', '历史发布']);

export function versionTime(createdAt: string): string {
  if (!createdAt) return '时间未知';
  const time = Date.parse(createdAt);
  return Number.isFinite(time) ? new Date(time).toLocaleString() : createdAt;
}

export function versionDetail(version: StandardVersion): string {
  const source = MANUAL_SOURCES.has(version.source) ? '人工编辑' : version.source;
  return `${version.rules.length} 条规则 · ${source}`;
}

/** The reason a dropped file list cannot be imported, a note, and the path to use. */
export function droppedImportPath(paths: readonly string[]): { path: string | null; error?: string; note?: string } {
  const first = paths[0];
  if (!first) return { path: null };
  const lower = first.toLowerCase();
  if (!lower.endsWith(SINGLE_EXTENSION) && !lower.endsWith(PACK_EXTENSION)) {
    return { path: null, error: '请拖入 .lumidra-standard 或 .lumidra-standard-pack 文件。' };
  }
  return paths.length > 1 ? { path: first, note: '本次仅导入第一个文件，请逐个导入其余文件。' } : { path: first };
}

export interface ImportCounts {
  added?: number;
  merged?: number;
  replaced?: number;
  renamed?: number;
}

export function importNotice(counts: ImportCounts, backedUp: boolean): string {
  const parts: string[] = [];
  if (counts.added) parts.push(`新增 ${counts.added}`);
  if (counts.merged) parts.push(`合并 ${counts.merged}`);
  if (counts.replaced) parts.push(`替换 ${counts.replaced}`);
  let text = parts.length ? parts.join('，') : '导入完成';
  if (backedUp) text += '；备份已保存';
  if (counts.renamed) text += `；${counts.renamed} 个名称已自动调整`;
  return `${text}。`;
}

export const exportNotice = (path: string) => `已导出到 ${path}。${EXPORT_NOTE}图片规范不会包含在该文件中。`;

export function deleteConfirmText(name: string, usage: number): string {
  const ask = `确定永久删除“${name}”吗？`;
  return usage > 0 ? `这套规范已被 ${usage} 条生图历史引用。历史记录会保留，但删除后无法继续用它生成或学习。\n\n${ask}` : ask;
}

/** Why AI modification is unavailable, or null when it can run. */
export function aiModifyBlocker(standard: StandardRecord, capability: boolean): string | null {
  if (!capability) return '规范 AI 助手未由管理员启用，无法使用 AI 帮改。';
  if (standard.status === 'archived') return '请先恢复归档';
  if (!standard.rules.some((r) => r.trim())) return '请先填写至少一条规范规则';
  return null;
}

export const sameRules = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((r, i) => r === b[i]);
