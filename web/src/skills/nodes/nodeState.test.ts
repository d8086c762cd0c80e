import { describe, expect, it } from 'vitest';
import { createSkill } from '../documents';
import { newFolderData } from '../materials';
import { publishedSkill, run } from '../testRecords';
import { createSkillNodePair, elapsedText, folderView, runProgressView, skillNodeButton, skillStateLine, upgradeOffer } from './nodeState';

const progress = (phase: 'materials' | 'planning' | 'delivering', done: number, total: number, retry = 0) => ({ phase, detail: '读取素材', done, total, retry, startedAt: 5 });

describe('runProgressView', () => {
  it('shows the runner phases with their counts', () => {
    expect(runProgressView(progress('materials', 3, 2, 1), null, false)).toEqual({ label: '正在读取素材', count: '第 2/2 批', ratio: 1, detail: '读取素材 · 重试第 1 次', startedAt: 5, failed: false });
    expect(runProgressView(progress('delivering', 1, 2), null, false)?.count).toBe('1/2 个位置');
    expect(runProgressView(progress('planning', 0, 0), null, false)).toMatchObject({ count: '', ratio: null });
  });

  it('shows an executing run by steps, and failures where they stopped', () => {
    const r = run('r', { startedAt: '2026-03-01T08:00:00.000Z' });
    r.steps[0]!.status = 'running';
    expect(runProgressView(null, r, true)).toMatchObject({ label: '正在生成', count: '0/2 步', detail: '正在：卖点' });
    expect(runProgressView(null, run('r', { status: 'failed', errorProgress: { phase: 'materials', done: 1, total: 3 } }), false)).toMatchObject({ label: '读取素材未完成', count: '第 2/3 批', failed: true });
    expect(runProgressView(null, run('r', { status: 'failed', plan: null, steps: [], errorProgress: { phase: 'planning', done: 0, total: 1 } }), false)).toMatchObject({ label: '制定计划未完成', ratio: 1 });
    expect(runProgressView(null, run('r', { status: 'ready' }), false)).toBeNull();
    expect([elapsedText(59_999), elapsedText(61_000)]).toEqual(['59秒', '1分01秒']);
  });
});

describe('skill node', () => {
  const idle = { running: false, busy: false, waiting: false };
  it.each([
    ['no run', null, idle, '开始'],
    ['running', run(), { ...idle, running: true }, '停止后续'],
    ['succeeded', run('r', { status: 'succeeded' }), idle, '查看结果'],
    ['failed with a plan', run('r', { status: 'failed' }), idle, '重试未完成'],
    ['failed without a plan', run('r', { status: 'failed', plan: null, steps: [] }), idle, '重试'],
    ['running after a restart', run('r', { status: 'running' }), idle, '恢复运行'],
    ['a step unknown', run('r', { status: 'stopped', steps: [{ id: 's1', status: 'unknown', artifacts: [] }, { id: 's2', status: 'waiting', artifacts: [] }] }), idle, '查询结果'],
    ['ready while preparing', run('r', { status: 'ready' }), { ...idle, waiting: true }, '正在准备…'],
  ] as const)('%s → %s', (_name, r, state, label) => {
    expect(skillNodeButton(r, state).label).toBe(label);
  });

  it('shows "待恢复" for a run left running, results of terminal steps, and the upgrade offer', () => {
    expect(skillStateLine(run('r', { status: 'running' }), null, false).text).toBe('待恢复');
    const done = run('r', { status: 'succeeded' });
    done.steps[1]!.artifacts = [{ id: 'a', name: 'n', kind: 'image', sourceStepId: 's2', localPath: '/a.png' }];
    expect(skillStateLine(done, null, false)).toEqual({ text: '已完成', count: '1 项结果' });
    const skill = publishedSkill();
    expect(upgradeOffer({ ...skill, publishedVersion: 2, revisions: [...skill.revisions, { ...skill.revisions[0]!, version: 2 }] }, 1, false)?.version).toBe(2);
    expect(upgradeOffer(skill, 1, false)).toBeNull();
  });

  it('pairs a published skill with a folder 420 to the right', () => {
    let n = 0;
    const ids = { v4: () => `00000000-0000-4000-8000-00000000000${n++}`, now: () => 0, random: () => 0.5 };
    const { nodes, edge } = createSkillNodePair(publishedSkill(), { x: 10, y: 20 }, ids);
    expect(nodes.map((node) => [node.type, node.position.x, node.position.y])).toEqual([
      ['skill', 10, 20],
      ['folder', 430, 20],
    ]);
    expect(nodes[0]!.data).toMatchObject({ skillId: 'skill-1', skillVersion: 1, brief: '', runId: '' });
    expect([edge.source, edge.target, edge.data?.kind]).toEqual([nodes[0]!.id, nodes[1]!.id, 'artifact']);
    expect(() => createSkillNodePair(createSkill('x', 'now'), { x: 0, y: 0 }, ids)).toThrow('请先发布技能版本。');
  });
});

describe('folder node', () => {
  const edges = [
    { id: 'e1', source: 'skill', target: 'f', data: { kind: 'artifact' } },
    { id: 'e2', source: 'f', target: 'next', data: { kind: 'skill_input' } },
  ];
  it('fed by a skill and feeding one shows both roles', () => {
    expect(folderView('f', newFolderData(), edges, false)).toMatchObject({ role: '输出 → 输入', state: '设置输出位置', footer: 'chooseTarget' });
  });
  it('shows a failed delivery with its retry', () => {
    expect(folderView('f', { ...newFolderData(), targetDir: '/out/交付', status: 'failed' }, edges, false)).toMatchObject({ state: '需要处理', footer: 'retryDeliver', description: '交付 · 保存版本 v1' });
    expect(folderView('f', { ...newFolderData(), targetDir: '/out', directory: '/out/v1', status: 'saved' }, edges, false)).toMatchObject({ state: '输出已就绪', footer: 'open' });
    expect(folderView('f', newFolderData(), [], false)).toMatchObject({ role: '输入', state: '添加输入文件', footer: 'addFiles' });
  });
});
