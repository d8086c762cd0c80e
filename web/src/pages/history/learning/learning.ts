// Learning from strong results, without React: which records can be learned
// from, how chosen records group by standard, what one analysis is sent, and
// how the kept suggestions become a new published version of each standard.
//
//   const groups = groupForLearning(chosen, standards);        // orphans have standardId ''
//   const input = learningInput(group.records);                // null: no image source
//   const outcome = applyLearning(standards, groups, edits, nowIso);
//   const notice = learningNotice(outcome);                    // { kind, text }

import { isObject } from '../../../lib/values';
import { editStandard, normalizeStandard, publishStandard, type StandardRecord } from '../../standards/records';
import { recordMediaType, type HistoryView } from '../records';
import type { NoticeKind } from '../../../lib/notifications';

export const MAX_LEARNING_RECORDS = 4;
export const ORPHAN_NAME = '未指定';
const UNNAMED = new Set(['', '未指定', '未指定规范']);
const BRIEF_LIMIT = 800;
const PROMPT_LIMIT = 2000;

export interface LearningRecord extends HistoryView {
  standardId?: unknown;
}

export interface LearningResult {
  summary: string;
  suggestions: string[];
  notes: string;
}

export interface LearningGroup {
  /** Empty for an orphan group, whose records name no standard that exists. */
  standardId: string;
  standardName: string;
  /** The standard's rules when the group was made. */
  rules: string[];
  recordIds: string[];
  records: LearningRecord[];
  imageCount: number;
  result: LearningResult | null;
  busy: boolean;
  error: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const chars = (s: string) => Array.from(s);
const cut = (s: string, n: number) => chars(s).slice(0, n).join('');

function firstResult(record: HistoryView): { localPath: string; url: string } | null {
  const first = Array.isArray(record.results) ? record.results[0] : undefined;
  if (!isObject(first)) return null;
  const localPath = text(first.localPath).trim();
  const url = text(first.url).trim();
  return localPath || url ? { localPath, url } : null;
}

/** A done image record without a download error whose first result has a file or an address. */
export function isLearningEligible(record: HistoryView): boolean {
  return recordMediaType(record) === 'image' && record.status === 'done' && !text(record.downloadError).trim() && firstResult(record) !== null;
}

/** The image one record contributes: its first result's local file, else its address. */
export function learningSource(record: HistoryView): string {
  const first = firstResult(record);
  return first ? first.localPath || first.url : '';
}

/** The brief, else the prompt, of a record (blank when both are). */
export const recordBrief = (record: HistoryView) => text(record.brief).trim() || text(record.prompt).trim();

/** Chosen eligible records by standard: its id when live, else its name when it is a live standard's, else an orphan of that name. */
export function groupForLearning(records: readonly LearningRecord[], standards: readonly StandardRecord[]): LearningGroup[] {
  const live = standards.filter((s) => s.status !== 'archived');
  const groups = new Map<string, LearningGroup>();
  for (const record of records) {
    if (!isLearningEligible(record)) continue;
    const id = text(record.standardId);
    const name = text(record.standardName).trim();
    const standard =
      (id ? live.find((s) => s.id === id) : undefined) ?? (UNNAMED.has(name) ? undefined : live.find((s) => s.name.trim() === name));
    const key = standard ? `standard:${standard.id}` : `orphan:${name || ORPHAN_NAME}`;
    let group = groups.get(key);
    if (!group) {
      group = {
        standardId: standard?.id ?? '',
        standardName: standard?.name ?? (name || ORPHAN_NAME),
        rules: standard ? [...normalizeStandard(standard).rules] : [],
        recordIds: [],
        records: [],
        imageCount: 0,
        result: null,
        busy: false,
        error: '',
      };
      groups.set(key, group);
    }
    group.recordIds.push(record.id);
    group.records.push(record);
    group.imageCount += 1;
  }
  return [...groups.values()];
}

export interface LearningInput {
  imageSources: string[];
  brief: string;
  prompt: string;
}

/** What one analysis is sent; null when no record of the group has an image. */
export function learningInput(records: readonly LearningRecord[]): LearningInput | null {
  const usable = records.filter((r) => r.status !== 'failed' && firstResult(r) !== null).slice(0, MAX_LEARNING_RECORDS);
  const imageSources = usable.map(learningSource).filter(Boolean);
  if (imageSources.length === 0) return null;
  const brief = usable.map(recordBrief).filter(Boolean).join('；');
  const prompt = usable
    .map((r) => text(r.prompt).trim())
    .filter(Boolean)
    .join('\n\n');
  return { imageSources, brief: cut(brief, BRIEF_LIMIT), prompt: cut(prompt, PROMPT_LIMIT) };
}

export const INCOMPLETE_REPLY = 'AI 返回数据不完整，未包含有效分析结果。';

/** The used part of an `analyze_learning` reply; a reply without a summary is refused. */
export function readLearningReply(reply: unknown): { ok: true; result: LearningResult } | { ok: false; error: string } {
  const r = isObject(reply) ? reply : {};
  const summary = text(r.summary).trim();
  if (!summary) return { ok: false, error: INCOMPLETE_REPLY };
  const suggestions = (Array.isArray(r.suggestions) ? r.suggestions : []).filter((s): s is string => typeof s === 'string');
  return { ok: true, result: { summary, suggestions, notes: text(r.notes).trim() } };
}

const comparable = (rule: string) => rule.trim().toLowerCase();

function nearDuplicate(a: string, b: string): boolean {
  const ca = chars(a);
  const cb = chars(b);
  if (ca.length < 6 || cb.length < 6) return false;
  const h = Math.floor(0.8 * Math.min(ca.length, cb.length));
  if (h < 5) return false;
  return a.includes(cb.slice(0, h).join('')) || b.includes(ca.slice(0, h).join(''));
}

/** The rules with the new ones appended, skipping equal and near-equal texts (case and outer spaces ignored). */
export function mergeLearnedRules(existing: readonly string[], additions: readonly string[]): { rules: string[]; added: string[] } {
  const seen = existing.map(comparable);
  const added: string[] = [];
  for (const rule of additions) {
    const t = rule.trim();
    const c = comparable(t);
    if (!c || seen.some((s) => s === c || nearDuplicate(s, c))) continue;
    seen.push(c);
    added.push(t);
  }
  return { rules: [...existing, ...added], added };
}

export interface LearningOutcome {
  standards: StandardRecord[];
  changed: number;
  aiSuggestions: number;
  duplicates: number;
  deleted: number;
  notFound: number;
}

const nonBlank = (lines: readonly string[] | undefined) => (lines ?? []).map((l) => l.trim()).filter(Boolean);

export const learningSourceText = (images: number) => `深度学习 ${images} 张图片（豆包视觉分析）`;

/**
 * The kept suggestions merged into a normalised copy of the standards. A
 * standard that several groups write to gets one new version, not one per group.
 */
export function applyLearning(
  standards: readonly StandardRecord[],
  groups: readonly LearningGroup[],
  edits: readonly (readonly string[])[],
  now: string,
): LearningOutcome {
  const list = standards.map((s) => normalizeStandard(s));
  const outcome: LearningOutcome = { standards: list, changed: 0, aiSuggestions: 0, duplicates: 0, deleted: 0, notFound: 0 };
  const merged = new Map<number, { rules: string[]; images: number }>();
  groups.forEach((group, i) => {
    const kept = nonBlank(edits[i]);
    const ai = nonBlank(group.result?.suggestions);
    outcome.aiSuggestions += ai.length;
    outcome.deleted += Math.max(0, ai.length - kept.length);
    if (kept.length === 0) return;
    const at = group.standardId ? list.findIndex((s) => s.id === group.standardId) : -1;
    // An archived standard cannot be edited: writing would quietly bring it back.
    if (at < 0 || list[at]!.status === 'archived') {
      outcome.notFound += 1;
      return;
    }
    const held = merged.get(at) ?? { rules: list[at]!.rules, images: 0 };
    const { rules, added } = mergeLearnedRules(held.rules, kept);
    outcome.duplicates += kept.length - added.length;
    if (added.length > 0) merged.set(at, { rules, images: held.images + group.imageCount });
  });
  for (const [at, { rules, images }] of merged) {
    const source = learningSourceText(images);
    list[at] = publishStandard(editStandard(list[at], rules, source), source, now);
    outcome.changed += 1;
  }
  return outcome;
}

export interface LearningNotice {
  kind: NoticeKind;
  text: string;
}

/** The one notice after confirming, first match. */
export function learningNotice(o: LearningOutcome): LearningNotice {
  if (o.changed > 0) return { kind: 'success', text: `深度学习完成：已更新 ${o.changed} 个规范。` };
  if (o.notFound > 0 && o.aiSuggestions === 0) return { kind: 'error', text: '未找到要写入的目标规范，本次未修改规范。' };
  if (o.notFound > 0) return { kind: 'error', text: `未找到 ${o.notFound} 组的目标规范，AI 有 ${o.aiSuggestions} 条建议但无法写入。请检查规范是否存在。` };
  if (o.aiSuggestions === 0) return { kind: 'info', text: '本次分析未提炼出可写入规范的新规则，AI 未产出有效建议。' };
  if (o.deleted >= o.aiSuggestions) return { kind: 'info', text: '你未保留可写入的规则，因此本次未更新规范。' };
  if (o.duplicates > 0) return { kind: 'info', text: `本次学习结果与现有规范重复：AI 产出 ${o.aiSuggestions} 条建议，其中 ${o.duplicates} 条已存在，未新增规则。` };
  return { kind: 'info', text: '没有需要更新的规范内容。' };
}

/** The error notice when no group has a result. */
export function analysisFailureNotice(groups: readonly LearningGroup[]): string {
  const malformed = groups.length > 0 && groups.every((g) => g.error.includes('502') || g.error.includes('格式异常'));
  return malformed ? 'AI 服务返回格式异常，请稍后重试。' : '所有规范组分析均失败，请检查网络后重试。';
}

/** The review dialog's first line. */
export function reviewHeading(groups: readonly LearningGroup[]): string {
  const done = groups.filter((g) => g.result !== null).length;
  if (done > 0 && done === groups.length) return '视觉模型分析完成，请确认后写入规范';
  if (done > 0) return '部分规范组分析完成（失败组仅显示错误），请确认后写入规范';
  return '分析完成，请确认后写入规范';
}
