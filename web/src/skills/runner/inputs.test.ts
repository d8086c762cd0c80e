import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import { newFolderData } from '../materials';
import { publishedSkill, run, T0 } from '../testRecords';
import { buildConfirmation, cachedBatches, checkRunRoom, collectSkillInputs, inputFingerprint, newRun, sameJsonText } from './inputs';

const skill = publishedSkill();
const skillNode = (extra: Record<string, unknown> = {}) => ({ id: 'n', data: { kind: 'skill', skillId: skill.id, skillVersion: 1, snapshot: skill.revisions[0], brief: '要三张', runId: '', ...extra } });
const input = (id: string, data: Record<string, unknown>) => ({ id, data });
const into = (source: string, kind = 'skill_input') => ({ source, target: 'n', data: { kind } });
const material = { id: 'm', name: 'a.docx', relativePath: 'a.docx', localPath: '/m/a.docx', kind: 'document', sizeBytes: 1, status: 'ready' as const, note: '' };
const standards = [{ id: 'std', name: '品牌', version: 2, rules: ['留白', '无水印'] }];

describe('collectSkillInputs', () => {
  it('gathers the brief, texts, standards, images and folder materials in edge order', () => {
    const nodes = [
      skillNode(),
      input('t', { kind: 'text', text: '参考文案' }),
      input('s', { kind: 'standard', standardId: 'std' }),
      input('i', { kind: 'image', localPath: '/p/a.png' }),
      input('g', { kind: 'generate', localPath: '/p/a.png' }),
      input('f', { ...newFolderData(), materials: [material] }),
    ];
    const result = collectSkillInputs(nodes, ['t', 's', 'i', 'g', 'f'].map((id) => into(id)), 'n', standards);
    expect(result).toEqual({ brief: '要三张\n\n参考文案\n\n规范：品牌\n留白\n无水印', imagePaths: ['/p/a.png'], materials: [material] });
  });

  it.each<[string, Record<string, unknown> | null, string]>([
    ['a deleted source', null, '连接的输入节点已删除。'],
    ['an empty folder', { ...newFolderData() }, '连接的文件夹还是空的，请先添加材料或完成上游输出。'],
    ['a folder still saving', { ...newFolderData(), status: 'saving' }, '文件夹正在更新，请等待文件准备完成后再运行。'],
    ['a missing standard', { kind: 'standard', standardId: 'gone' }, '连接的规范不存在。'],
    ['an image not downloaded', { kind: 'image', localPath: '' }, '连接的图片尚未下载，请先完成图片输入。'],
  ])('refuses %s', (_name, data, message) => {
    const nodes = data ? [skillNode(), input('x', data)] : [skillNode()];
    expect(() => collectSkillInputs(nodes, [into('x')], 'n', standards)).toThrow(message);
  });

  it('refuses a seventh image before any run exists', () => {
    const images = Array.from({ length: 7 }, (_, i) => input(`i${i}`, { kind: 'image', localPath: `/p/${i}.png` }));
    expect(() => collectSkillInputs([skillNode(), ...images], images.map((n) => into(n.id)), 'n', standards)).toThrow('技能规划最多读取 6 张输入图片。');
  });
});

describe('runs and fingerprints', () => {
  it('changes the fingerprint with an input but not with an unrelated edge', () => {
    const nodes = [skillNode(), input('t', { kind: 'text', text: 'a' })];
    const before = inputFingerprint(nodes, [into('t')], 'n', standards);
    expect(inputFingerprint(nodes, [into('t'), into('t', 'artifact')], 'n', standards)).toBe(before);
    expect(inputFingerprint([skillNode(), input('t', { kind: 'text', text: 'b' })], [into('t')], 'n', standards)).not.toBe(before);
    expect([sameJsonText('{"a":1,"b":2}', '{"b":2,"a":1}'), sameJsonText('{', '{'), sameJsonText('{', '{ ')]).toEqual([true, true, false]);
  });

  it('refuses run 5001, and reuses the readings of the newest run on the same inputs', () => {
    const full = { schemaVersion: 1 as const, revision: 0, skills: [], sessions: [], runs: Array.from({ length: 5000 }, (_, i) => run(`r${i}`)) };
    expect(() => checkRunRoom(full, 'new')).toThrow('技能运行记录已达 5000 条，已有记录保留；本次未开始新的付费读取或生成。');
    const fresh = newRun({ id: 'new', now: T0, projectId: 'p', nodeId: 'n', node: skillNode({ budgetCredits: 12 }).data, brief: 'b', fingerprint: '{"x":1}' });
    expect([fresh.status, fresh.revision, fresh.budgetCredits, fresh.userBrief]).toEqual(['planning', 1, 12, '要三张']);
    const batches = (summary: string) => [{ paths: ['/a.png'], summary }];
    const older = { ...fresh, id: 'o1', createdAt: '2026-01-01T00:00:00.000Z', materialBatches: batches('旧') };
    const newer = { ...fresh, id: 'o2', createdAt: '2026-02-01T00:00:00.000Z', materialBatches: batches('新'), inputFingerprint: '{ "x": 1 }' };
    const otherBrief = { ...fresh, id: 'o3', createdAt: '2026-03-01T00:00:00.000Z', userBrief: '别的', materialBatches: batches('别的') };
    expect(cachedBatches([older, newer, otherBrief], fresh)).toEqual(batches('新'));
  });
});

describe('buildConfirmation', () => {
  const image: CatalogModel = { id: 'img', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 3 } as never] };
  const confirming = () => {
    const r = run('r', { projectId: 'p', nodeId: 'n' });
    r.plan!.steps[1] = { ...r.plan!.steps[1]!, model: 'img', count: 2 };
    const nodes = [skillNode({ runId: 'r' }), input('f', { ...newFolderData(), targetDir: '/out' })];
    const edges = [{ source: 'n', target: 'f', data: { kind: 'artifact' } }];
    r.inputFingerprint = inputFingerprint(nodes, edges, 'n', standards);
    return { r, context: { projectId: 'p', nodes, edges, standards, models: [image] } };
  };

  it('prices the waiting steps and lists deliverables and targets', () => {
    const { r, context } = confirming();
    expect(buildConfirmation(r, context)).toEqual({
      runId: 'r',
      revision: 0,
      actualUsage: false,
      credits: 6,
      targets: [{ id: 'f', path: '/out', version: 1 }],
      deliverables: [{ label: '图片', count: 2 }],
      notes: [],
    });
  });

  it('refuses another project, a moved node, changed inputs and a folder without a place', () => {
    const { r, context } = confirming();
    expect(() => buildConfirmation(r, { ...context, projectId: 'q' })).toThrow('请回到原画布后开始。');
    expect(() => buildConfirmation(r, { ...context, nodes: [skillNode({ runId: 'other' }), context.nodes[1]!] })).toThrow('技能节点已改变，请重新开始。');
    expect(() => buildConfirmation({ ...r, inputFingerprint: 'x' }, context)).toThrow('材料或本次需求已改变，请重新准备运行。');
    expect(() => buildConfirmation(r, { ...context, nodes: [context.nodes[0]!, input('f', { ...newFolderData() })] })).toThrow('请连接交付文件夹，并选择保存位置。');
  });
});
