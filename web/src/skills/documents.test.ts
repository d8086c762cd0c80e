import { describe, expect, it } from 'vitest';
import {
  appendSessionMessage,
  canonicalJson,
  checkExecutionPlan,
  checkSkillDraft,
  createSession,
  createSkill,
  duplicateSkill,
  editSkillDraft,
  isLocalPath,
  publishSkill,
  restoreSkillVersion,
  toggleArchive,
} from './documents';
import { checkSkillWorkspace } from './workspaceCheck';
import { T0, publishedSkill, run, workspace } from './testRecords';

type Mutable = Record<string, any>;

const damaged = (change: (doc: Mutable) => void): Mutable => {
  const doc = workspace() as unknown as Mutable;
  change(doc);
  return doc;
};

const messageOfCheck = (value: unknown): string => {
  try {
    checkSkillWorkspace(value);
    return 'ok';
  } catch (error) {
    return (error as Error).message;
  }
};

describe('checkSkillWorkspace', () => {
  it('reads null as the empty document and keeps a good one', () => {
    expect(checkSkillWorkspace(null)).toEqual({ schemaVersion: 1, revision: 0, skills: [], sessions: [], runs: [] });
    expect(checkSkillWorkspace(workspace())).toEqual(workspace());
    expect([[], 'doc', 1].map(messageOfCheck)).toEqual(['技能工作区损坏', '技能工作区损坏', '技能工作区损坏']);
  });

  // The first failure in the document's order wins: each row breaks one rule,
  // several rows also break a later one that must not be the one reported.
  it.each<[string, (doc: Mutable) => void, string]>([
    ['schema version 2', (d) => (d.schemaVersion = 2), '技能工作区版本不受支持，请使用对应版本应用'],
    ['negative revision', (d) => (d.revision = -1), '技能工作区损坏，已阻止覆盖'],
    ['runs not an array', (d) => (d.runs = {}), '技能工作区损坏，已阻止覆盖'],
    ['5001 runs', (d) => (d.runs = Array.from({ length: 5001 }, () => ({}))), '技能工作区数量超出限制'],
    ['a skill without id before a broken session', (d) => ((d.skills[0].id = ''), (d.sessions[0].id = '')), '技能工作区损坏'],
    ['a repeated skill id', (d) => d.skills.push(publishedSkill()), '技能工作区损坏'],
    ['an unknown skill status', (d) => (d.skills[0].status = 'gone'), '技能工作区损坏'],
    ['a repeated version', (d) => d.skills[0].revisions.push({ ...d.skills[0].revisions[0] }), '技能版本损坏'],
    ['published 2 with revisions 1 and 3', (d) => d.skills[0].revisions.push({ ...d.skills[0].revisions[0], version: 3 }) && (d.skills[0].publishedVersion = 2), '技能发布版本损坏'],
    ['a name of 101 units in the draft', (d) => (d.skills[0].draft.name = 'x'.repeat(101)), '名称损坏或超过长度限制'],
    ['a name of 100 emoji halves', (d) => (d.skills[0].draft.name = '😀'.repeat(50)), 'ok'],
    ['a standard id of 161', (d) => (d.skills[0].draft.standardIds = ['s'.repeat(161)]), '规范引用损坏'],
    ['a session scope of an unknown kind', (d) => (d.sessions[0].scope.kind = 'team'), '助手会话损坏'],
    ['a session title of 201', (d) => (d.sessions[0].title = 't'.repeat(201)), '会话名称损坏或超过长度限制'],
    ['a repeated message id', (d) => d.sessions[0].messages.push({ ...d.sessions[0].messages[0] }), '助手消息损坏'],
    ['a message role system', (d) => (d.sessions[0].messages[0].role = 'system'), '助手消息损坏'],
    ['a run without snapshot', (d) => delete d.runs[0].skillSnapshot, '技能运行记录损坏'],
    ['a run version other than the snapshot', (d) => (d.runs[0].skillVersion = 2), '技能运行快照损坏'],
    ['a relative input path', (d) => (d.runs[0].inputPaths = ['a.png']), '本地路径损坏'],
    ['an input path with ..', (d) => (d.runs[0].inputPaths = ['/home/u/../etc/passwd']), '本地路径损坏'],
    ['101 input paths', (d) => (d.runs[0].inputPaths = Array(101).fill('/a')), '运行输入路径损坏'],
    ['a negative budget', (d) => (d.runs[0].budgetCredits = -1), '运行费用损坏'],
    ['an infinite spend', (d) => (d.runs[0].spentCredits = Infinity), '运行费用损坏'],
    ['a note of 12001', (d) => (d.runs[0].materialNotes = ['n'.repeat(12001)]), '材料读取说明损坏'],
    ['error progress done above total', (d) => (d.runs[0].errorProgress = { phase: 'planning', done: 3, total: 2 }), '运行失败位置损坏'],
    ['a batch of seven paths', (d) => (d.runs[0].materialBatches = [{ paths: Array(7).fill('/a'), summary: '' }]), '材料读取缓存损坏'],
    ['a delivery version 0', (d) => (d.runs[0].deliveryTargets = [{ id: 'f', path: '/out', version: 0 }]), '交付版本损坏'],
    ['a plan with a self dependency', (d) => (d.runs[0].plan.steps[0].dependsOn = ['s1']), '执行计划依赖无效'],
    ['a step the plan lacks', (d) => (d.runs[0].steps[1].id = 's9'), '运行步骤损坏'],
    ['steps without a plan', (d) => (d.runs[0].plan = null), '运行步骤损坏'],
    ['one step fewer than the plan', (d) => d.runs[0].steps.pop(), '运行步骤与计划不一致'],
    ['three task ids, one not a UUID', (d) => (d.runs[0].steps[0].taskIds = ['6f1c2a4e-1b2c-4d5e-8f90-123456789abc', 'ABCDEF01-2345-6789-ABCD-EF0123456789', 'x']), '运行任务标识损坏'],
    ['an artifact of another step', (d) => (d.runs[0].steps[0].artifacts = [{ id: 'a', name: 'n', kind: 'text', sourceStepId: 's2' }]), '交付物损坏'],
    ['an artifact format pdf', (d) => (d.runs[0].steps[0].artifacts = [{ id: 'a', name: 'n', kind: 'text', sourceStepId: 's1', format: 'pdf' }]), '交付格式损坏'],
  ])('%s', (_name, change, message) => {
    expect(messageOfCheck(damaged(change))).toBe(message);
  });

  it('rebuilds drafts from their seven keys and keeps other records as they are', () => {
    const doc = damaged((d) => {
      d.skills[0].draft.extra = 'dropped';
      d.skills[0].kept = 'kept';
      d.runs[0].future = { a: 1 };
    }) as unknown;
    const checked = checkSkillWorkspace(doc) as unknown as Mutable;
    expect(checked.skills[0].draft.extra).toBeUndefined();
    expect(checked.skills[0].kept).toBe('kept');
    expect(checked.runs[0].future).toEqual({ a: 1 });
    expect(checked.runs[0]).not.toBe((doc as Mutable).runs[0]);
  });

  it('accepts Windows, UNC and absolute paths and refuses control characters', () => {
    expect(['C:\\a\\b.png', 'd:/x.png', '\\\\server\\share\\a.png', '/home/u/a.png'].map(isLocalPath)).toEqual([true, true, true, true]);
    expect(['\\\\server', 'C:a.png', '/a\nb', '/a/../b', 'x/..'].map(isLocalPath)).toEqual([false, false, false, false, false]);
  });
});

describe('checkExecutionPlan', () => {
  const plan = (steps: unknown[]) => ({ title: 'p', steps });
  const step = (id: string, extra: Mutable = {}) => ({ id, title: id, type: 'image', instruction: 'i', dependsOn: [], ...extra });
  it.each<[string, unknown, string]>([
    ['not an object', 'plan', '执行计划损坏'],
    ['no steps', plan([]), '执行步骤数量必须为 1–24'],
    ['25 steps', plan(Array.from({ length: 25 }, (_, i) => step(`s${i}`))), '执行步骤数量必须为 1–24'],
    ['an unknown tool', plan([step('a', { type: 'audio' })]), '执行计划包含不支持的工具'],
    ['an empty id', plan([step('')]), '步骤标识为空或重复'],
    ['a repeated id', plan([step('a'), step('a')]), '步骤标识为空或重复'],
    ['a format pdf', plan([step('a', { type: 'text', format: 'pdf' })]), '不支持的文字文件格式'],
    ['count 5', plan([step('a', { count: 5 })]), 'count 数量超出范围'],
    ['duration 1.5', plan([step('a', { durationSeconds: 1.5 })]), 'durationSeconds 数量超出范围'],
    ['rows 9 columns 8', plan([step('a', { type: 'split', rows: 9, columns: 8 })]), '每次切图不能超过 64 张'],
    ['self dependency', plan([step('a', { dependsOn: ['a'] })]), '执行计划依赖无效'],
    ['unknown dependency', plan([step('a', { dependsOn: ['b'] })]), '执行计划依赖无效'],
    ['reference to a text step', plan([step('t', { type: 'text' }), step('a', { dependsOn: ['t'], referenceStepIds: ['t'] })]), '参考图必须来自已声明依赖的图片或切图步骤'],
    ['reference not in dependsOn', plan([step('i'), step('a', { referenceStepIds: ['i'] })]), '参考图必须来自已声明依赖的图片或切图步骤'],
    ['a cycle of two', plan([step('a', { dependsOn: ['b'] }), step('b', { dependsOn: ['a'] })]), '执行计划存在循环依赖'],
    ['a title of 201', { title: 'x'.repeat(201), steps: [step('a')] }, '计划名称损坏或超过长度限制'],
  ])('%s', (_name, value, message) => {
    expect(() => checkExecutionPlan(value)).toThrow(message);
  });

  it('rebuilds steps, drops empty reference lists and defaults the summary', () => {
    const checked = checkExecutionPlan(plan([step('a', { type: 'split', rows: 9, junk: 1, referenceStepIds: [] }), step('b', { dependsOn: ['a', 'a'], referenceStepIds: ['a'] })]));
    expect(checked.summary).toBe('');
    expect(checked.steps[0]).toEqual({ id: 'a', title: 'a', type: 'split', instruction: 'i', dependsOn: [], rows: 9 });
    expect(checked.steps[1]!.dependsOn).toEqual(['a']);
    expect(checked.steps[1]!.referenceStepIds).toEqual(['a']);
  });
});

describe('skill operations', () => {
  it('publishes versions in order and refuses blanks in the fixed order', () => {
    const skill = publishedSkill();
    const second = publishSkill(editSkillDraft(skill, { name: '新名' }, T0), T0);
    expect(second.revisions.map((r) => [r.version, r.name])).toEqual([
      [1, '商品主图'],
      [2, '新名'],
    ]);
    const archived = toggleArchive({ ...skill, draft: { ...skill.draft, name: ' ' } }, T0);
    expect(() => publishSkill(archived, T0)).toThrow('请填写技能名称');
    expect(() => publishSkill({ ...skill, draft: { ...skill.draft, instructions: '\n' } }, T0)).toThrow('请填写技能指令');
    expect(() => publishSkill(toggleArchive(skill, T0), T0)).toThrow('请先恢复已归档技能');
    expect(toggleArchive(toggleArchive(skill, T0), T0).status).toBe('published');
    expect(toggleArchive(toggleArchive(createSkill('n', T0), T0), T0).status).toBe('draft');
  });

  it('restores a version into the draft without publishing, and duplicates with a cut name', () => {
    const skill = publishSkill(editSkillDraft(publishedSkill(), { name: '二' }, T0), T0);
    const restored = restoreSkillVersion(skill, 1, '2026-03-02T00:00:00.000Z');
    expect([restored.draft.name, restored.publishedVersion, restored.updatedAt]).toEqual(['商品主图', 2, '2026-03-02T00:00:00.000Z']);
    expect(() => restoreSkillVersion(skill, 9, T0)).toThrow('找不到该技能版本');
    const copy = duplicateSkill(editSkillDraft(skill, { name: 'n'.repeat(100) }, T0), 'copy', T0);
    expect([copy.draft.name.length, copy.status, copy.publishedVersion]).toEqual([97, 'draft', 0]);
    expect(() => editSkillDraft(skill, { instructions: 'x'.repeat(24001) }, T0)).toThrow('指令损坏或超过长度限制');
    expect(checkSkillDraft({ ...skill.draft, standardIds: ['a', 'a', 'b'] }).standardIds).toEqual(['a', 'b']);
  });

  it('names a conversation after its first user message and refuses the 501st', () => {
    let session = createSession({ kind: 'project', id: 'general', label: '通用对话' }, 's', T0);
    expect(session.title).toBe('项目对话');
    session = appendSessionMessage(session, 'user', '  帮我整理一份三十个字以上的商品卖点清单，包括材质、尺寸和适用场景  ', 'm0', T0);
    expect(session.title).toBe('帮我整理一份三十个字以上的商品卖点清单，包括材质、尺寸和适用');
    expect(session.title).toHaveLength(30);
    for (let i = 1; i < 500; i++) session = appendSessionMessage(session, 'assistant', 'a', `m${i}`, T0);
    expect(() => appendSessionMessage(session, 'user', 'b', 'm500', T0)).toThrow('此会话已满，请新建对话；已有记录保留');
    expect(session.messages).toHaveLength(500);
  });
});

describe('canonicalJson', () => {
  it('sorts keys by code unit at every depth and drops undefined members', () => {
    expect(canonicalJson({ b: 1, a: [{ d: undefined, c: 2 }], B: null, é: 0 })).toBe('{"B":null,"a":[{"c":2}],"b":1,"é":0}');
    expect(canonicalJson(run())).toBe(canonicalJson(JSON.parse(JSON.stringify(run()))));
  });
});
