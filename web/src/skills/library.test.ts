import { describe, expect, it } from 'vitest';
import { createSkill, editSkillDraft, toggleArchive } from './documents';
import { applyAiDraft, exportFileName, exportsJson, filterSkills, hasUnpublishedChanges, statusText, testFeedbackBrief, undoAiDraft } from './library';
import { T0, publishedSkill } from './testRecords';

describe('the library list', () => {
  const skills = [publishedSkill('a', '主图'), toggleArchive(publishedSkill('b', '海报'), T0), createSkill('c', T0)];
  it.each([
    ['active', '', ['a', 'c']],
    ['archived', '', ['b']],
    ['draft', '', ['c']],
    ['all', '海', ['b']],
    ['all', '品牌', []],
    ['active', '未命名', ['c']],
  ] as const)('%s "%s"', (filter, search, ids) => {
    expect(filterSkills(skills, search, filter).map((s) => s.id)).toEqual(ids);
  });

  it('tells unpublished changes apart from a published draft', () => {
    const skill = publishedSkill();
    expect([hasUnpublishedChanges(skill), statusText(skill)]).toEqual([false, '']);
    const edited = editSkillDraft(skill, { description: 'x' }, T0);
    expect([hasUnpublishedChanges(edited), statusText(edited)]).toEqual([true, 'v1 · 有未发布修改']);
    expect(statusText(createSkill('n', T0))).toBe('新技能');
    expect(exportFileName('a/b:c*?"<>|d')).toBe('a-b-c------d.md');
    expect([exportsJson('/x/技能.JSON'), exportsJson('/x/SKILL.md')]).toEqual([true, false]);
  });
});

describe('assistant changes', () => {
  it('publishes an AI change, and undo keeps fields edited by hand since', () => {
    const skill = publishedSkill();
    const { skill: changed, undo } = applyAiDraft(skill, skill.draft, { instructions: 'AI 指令', description: 'AI 用途' }, T0);
    expect(changed.publishedVersion).toBe(2);
    const handEdited = editSkillDraft(changed, { instructions: '手改指令' }, T0);
    const { skill: undone, keptEdits } = undoAiDraft(handEdited, undo!, T0);
    expect([undone.draft.instructions, undone.draft.description, keptEdits, undone.publishedVersion]).toEqual(['手改指令', '', true, 3]);
    expect(undoAiDraft(changed, undo!, T0).keptEdits).toBe(false);
  });

  it('refuses a change proposed for a draft that has moved on', () => {
    const skill = publishedSkill();
    const moved = editSkillDraft(skill, { name: '改名' }, T0);
    expect(() => applyAiDraft(moved, skill.draft, { instructions: 'x' }, T0)).toThrow('技能状态已改变，请重新提出需求');
    expect(() => undoAiDraft(toggleArchive(skill, T0), { id: 's', before: skill.draft, applied: skill.draft }, T0)).toThrow('技能状态已改变，无法撤销');
    expect(applyAiDraft(createSkill('n', T0), createSkill('n', T0).draft, { name: 'n', instructions: 'x' }, T0).undo).toBeNull();
  });

  it('cuts the feedback blocks with a mark', () => {
    const brief = testFeedbackBrief({ skillId: 's', skill: { ...publishedSkill().draft, instructions: 'i'.repeat(3000) }, brief: 'b', result: { content: 'ok' } });
    const blocks = brief.split('\n\n');
    expect(blocks[1]).toBe('测试时技能：商品主图');
    expect(blocks.at(-1)).toBe(`测试时指令：\n${'i'.repeat(1986)}\n[内容过长，已截取]`);
  });
});
