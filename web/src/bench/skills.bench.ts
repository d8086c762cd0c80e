// The cost of one field edit on the skills page: the store copies the held
// skill workspace, checks it whole and sends it whole. Measured beside
// JSON.stringify of the same document in the same run.
import { bench, describe } from 'vitest';
import { deepCopy } from '../lib/values';
import { canonicalJson, type SkillRun, type SkillWorkspace } from '../skills/documents';
import { checkSkillWorkspace } from '../skills/workspaceCheck';
import { publishedSkill, run, T0 } from '../skills/testRecords';

function nearLimitWorkspace(): SkillWorkspace {
  const skills = Array.from({ length: 200 }, (_, i) => publishedSkill(`skill-${i}`, `技能 ${i}`));
  const sessions = Array.from({ length: 1000 }, (_, i) => ({
    id: `session-${i}`,
    scope: { kind: 'skill' as const, id: `skill-${i % 200}`, label: `技能 ${i % 200}` },
    title: '技能搭建',
    messages: Array.from({ length: 20 }, (_, m) => ({ id: `m${m}`, role: m % 2 ? ('assistant' as const) : ('user' as const), content: '请把卖点写得更具体一些。'.repeat(8), createdAt: T0 })),
    createdAt: T0,
    updatedAt: T0,
  }));
  const steps = Array.from({ length: 24 }, (_, s) => ({ id: `s${s}`, title: `步骤 ${s}`, type: 'text' as const, instruction: '写卖点', dependsOn: s ? [`s${s - 1}`] : [] }));
  const runs: SkillRun[] = Array.from({ length: 2000 }, (_, i) =>
    run(`run-${i}`, {
      plan: { title: '计划', summary: '', steps },
      steps: steps.map((s) => ({
        id: s.id,
        status: 'succeeded',
        artifacts: [{ id: `a-${s.id}`, name: s.title, kind: 'text', sourceStepId: s.id, text: '三条卖点：轻、薄、耐用。', format: 'md' }],
        taskIds: ['6f1c2a4e-1b2c-4d5e-8f90-123456789abc'],
      })),
    }),
  );
  return { schemaVersion: 1, revision: 12, skills, sessions, runs };
}

const held = nearLimitWorkspace();
describe('one field edit on a near-limit skill workspace (1,000 sessions, 2,000 runs of 24 steps)', () => {
  bench('deep copy + checkSkillWorkspace + canonicalJson + JSON.stringify', () => {
    const next = checkSkillWorkspace(deepCopy(held));
    canonicalJson(next);
    JSON.stringify(next);
  });
  bench('checkSkillWorkspace alone', () => {
    checkSkillWorkspace(held);
  });
  bench('reference: JSON.stringify of the same document', () => {
    JSON.stringify(held);
  });
});
