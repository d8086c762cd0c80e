// Small valid records of the skill workspace for the tests.
import { createSkill, publishSkill, type ExecutionPlan, type SkillRecord, type SkillRun, type SkillWorkspace } from './documents';

export const T0 = '2026-03-01T08:00:00.000Z';

export function publishedSkill(id = 'skill-1', name = '商品主图'): SkillRecord {
  const skill = createSkill(id, T0);
  skill.draft = { ...skill.draft, name, instructions: '按品牌规范写三条卖点。' };
  return publishSkill(skill, T0);
}

export const twoStepPlan = (): ExecutionPlan => ({
  title: '主图方案',
  summary: '',
  steps: [
    { id: 's1', title: '卖点', type: 'text', instruction: '写卖点', dependsOn: [] },
    { id: 's2', title: '主图', type: 'image', instruction: '画主图', dependsOn: ['s1'] },
  ],
});

export function run(id = 'run-1', extra: Partial<SkillRun> = {}): SkillRun {
  const skill = publishedSkill();
  return {
    id,
    skillId: skill.id,
    skillVersion: 1,
    skillSnapshot: skill.revisions[0]!,
    title: '商品主图',
    brief: '三张主图',
    inputPaths: ['/home/u/a.png'],
    status: 'ready',
    plan: twoStepPlan(),
    steps: [
      { id: 's1', status: 'waiting', artifacts: [] },
      { id: 's2', status: 'waiting', artifacts: [] },
    ],
    revision: 0,
    createdAt: T0,
    updatedAt: T0,
    ...extra,
  };
}

export function workspace(extra: Partial<SkillWorkspace> = {}): SkillWorkspace {
  return {
    schemaVersion: 1,
    revision: 0,
    skills: [publishedSkill()],
    sessions: [
      {
        id: 'sess-1',
        scope: { kind: 'skill', id: 'skill-1', label: '商品主图' },
        title: '技能搭建',
        messages: [{ id: 'm1', role: 'user', content: '你好', createdAt: T0 }],
        createdAt: T0,
        updatedAt: T0,
      },
    ],
    runs: [run()],
    ...extra,
  };
}
