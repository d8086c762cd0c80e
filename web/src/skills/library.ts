// The skills page's rules that hold no view: the list filter, unpublished
// changes, the export name, the test feedback for the assistant, and applying
// and undoing the assistant's draft changes.

import { DRAFT_KEYS, editSkillDraft, publishedRevision, publishSkill, SkillDocumentError, type SkillDraft, type SkillRecord } from './documents';

export type SkillFilter = 'active' | 'draft' | 'published' | 'archived' | 'all';

export function filterSkills(skills: readonly SkillRecord[], search: string, filter: SkillFilter): SkillRecord[] {
  const needle = search.trim().toLowerCase();
  return skills.filter((skill) => {
    if (filter === 'active' ? skill.status === 'archived' : filter !== 'all' && skill.status !== filter) return false;
    return !needle || `${skill.draft.name} ${skill.draft.description}`.toLowerCase().includes(needle);
  });
}

const draftJson = (value: SkillDraft) => JSON.stringify(DRAFT_KEYS.map((key) => value[key]));

export function hasUnpublishedChanges(skill: SkillRecord): boolean {
  const revision = publishedRevision(skill);
  return !revision || draftJson(skill.draft) !== draftJson(revision);
}

export function statusText(skill: SkillRecord): string {
  if (skill.status === 'archived') return '已归档';
  if (skill.publishedVersion === 0) return '新技能';
  return hasUnpublishedChanges(skill) ? `v${skill.publishedVersion} · 有未发布修改` : '';
}

export const exportFileName = (name: string): string => `${name.replace(/[\\/:*?"<>|]/g, '-')}.md`;
export const exportsJson = (path: string): boolean => /\.json$/i.test(path);

const CUT_MARK = '\n[内容过长，已截取]';
const cutWithMark = (text: string, n: number) => (text.length <= n ? text : `${text.slice(0, n - 14)}${CUT_MARK}`);

export interface TestResult {
  skillId: string;
  skill: SkillDraft;
  brief: string;
  result: unknown;
}

export function testFeedbackBrief(test: TestResult): string {
  return [
    '以下是用户正在反馈的一次已完成试运行，请根据实际结果改进当前技能。测试后用户可能已修改草稿；不要覆盖无关修改。',
    `测试时技能：${test.skill.name}`,
    `测试需求：\n${cutWithMark(test.brief, 10_000)}`,
    `实际结果（媒体计划不等于已生成媒体）：\n${cutWithMark(JSON.stringify(test.result, null, 2) ?? '', 11_000)}`,
    `测试时指令：\n${cutWithMark(test.skill.instructions, 2_000)}`,
  ].join('\n\n');
}

export interface AiUndo {
  id: string;
  before: SkillDraft;
  applied: SkillDraft;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The assistant's change, published at once: refused when the skill moved on
 * since it was proposed. Returns the new skill and the undo record, if any.
 */
export function applyAiDraft(skill: SkillRecord | undefined, proposedFor: SkillDraft, change: Partial<SkillDraft>, now: string): { skill: SkillRecord; undo: AiUndo | null } {
  if (!skill || skill.status === 'archived' || !same(skill.draft, proposedFor)) throw new SkillDocumentError('技能状态已改变，请重新提出需求');
  const before = skill.draft;
  const published = publishSkill(editSkillDraft(skill, change, now), now);
  const undoable = before.name.trim() !== '' && before.instructions.trim() !== '';
  return { skill: published, undo: undoable ? { id: skill.id, before, applied: published.draft } : null };
}

/** Fields still as the assistant left them go back; fields edited since stay. */
export function undoAiDraft(skill: SkillRecord | undefined, undo: AiUndo, now: string): { skill: SkillRecord; keptEdits: boolean } {
  if (!skill || skill.status === 'archived') throw new SkillDocumentError('技能状态已改变，无法撤销');
  const change: Partial<Record<(typeof DRAFT_KEYS)[number], unknown>> = {};
  let keptEdits = false;
  for (const key of DRAFT_KEYS) {
    if (same(undo.before[key], undo.applied[key])) continue;
    if (same(skill.draft[key], undo.applied[key])) change[key] = undo.before[key];
    else keptEdits = true;
  }
  let next = editSkillDraft(skill, change as Partial<SkillDraft>, now);
  if (next.draft.name.trim() && next.draft.instructions.trim()) next = publishSkill(next, now);
  return { skill: next, keptEdits };
}

export interface StandardLike {
  id: string;
  name: string;
  version: number;
  rules: string[];
  status?: string;
}

/** The rules of a skill's standards, as planning and test runs read them. */
export function standardsText(ids: readonly string[], standards: readonly StandardLike[]): string {
  return ids
    .map((id) => {
      const standard = standards.find((s) => s.id === id);
      if (!standard) throw new SkillDocumentError('技能引用的规范已不存在，请在助手中调整技能。');
      return `${standard.name} v${standard.version}\n${standard.rules.join('\n')}`;
    })
    .join('\n\n');
}
