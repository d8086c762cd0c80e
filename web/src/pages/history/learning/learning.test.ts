// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { StandardRecord } from '../../standards/records';
import {
  INCOMPLETE_REPLY,
  applyLearning,
  groupForLearning,
  isLearningEligible,
  learningInput,
  learningNotice,
  mergeLearnedRules,
  readLearningReply,
  type LearningGroup,
  type LearningOutcome,
  type LearningRecord,
} from './learning';
import { LEARNED_AT, learningRecord, learningStandard } from './testFixtures';

const NOW = LEARNED_AT;
const standard = (id: string, name: string, rules: string[], extra: Partial<StandardRecord> = {}) => learningStandard(id, name, rules, { version: 2, ...extra });
const record = (id: string, extra: Partial<LearningRecord> = {}) =>
  learningRecord(id, { results: [{ index: 0, url: `https://dl.example.net/${id}.png`, localPath: `/out/${id}.png` }], ...extra });

const A = standard('std-a', '电商主图', ['白底', '主体居中']);
const B = standard('std-b', '海报', ['大标题']);
const OLD = standard('std-old', '旧规范', ['旧'], { status: 'archived' });

describe('eligibility', () => {
  it.each([
    ['a done image with a local file', record('a'), true],
    ['only a result address', record('b', { results: [{ url: 'https://x/y.png', localPath: '' }] }), true],
    ['a blank first result', record('c', { results: [{ url: ' ', localPath: ' ' }, { url: 'https://x/2.png' }] }), false],
    ['no results', record('d', { results: [] }), false],
    ['failed', record('e', { status: 'failed' }), false],
    ['a download error', record('f', { downloadError: '网络中断' }), false],
    ['a video', record('g', { mediaType: 'video', video: { localPath: '/out/g.mp4' } }), false],
    ['a video by its `video` alone', record('h', { mediaType: undefined, video: { localPath: '/out/h.mp4' } }), false],
  ])('%s', (_name, r, eligible) => expect(isLearningEligible(r)).toBe(eligible));
});

describe('groupForLearning', () => {
  const standards = [A, B, OLD];
  it.each([
    {
      name: 'four records of two standards: two groups in the order of their first records',
      records: [record('1', { standardId: 'std-b' }), record('2', { standardId: 'std-a' }), record('3', { standardId: 'std-b' }), record('4', { standardId: 'std-a' })],
      groups: [['std-b', '海报', ['1', '3']], ['std-a', '电商主图', ['2', '4']]],
    },
    {
      name: 'a record without an id joins the standard it names',
      records: [record('1', { standardId: 'std-a' }), record('2', { standardName: '电商主图' })],
      groups: [['std-a', '电商主图', ['1', '2']]],
    },
    {
      name: 'an unknown id falls back to the name',
      records: [record('1', { standardId: 'gone', standardName: '海报' })],
      groups: [['std-b', '海报', ['1']]],
    },
    {
      name: 'a name no standard has, and no id: an orphan group of that name',
      records: [record('1', { standardName: '已删除的规范' }), record('2', { standardName: '已删除的规范' })],
      groups: [['', '已删除的规范', ['1', '2']]],
    },
    {
      name: 'an archived standard, by id or by name, is no target',
      records: [record('1', { standardId: 'std-old', standardName: '旧规范' })],
      groups: [['', '旧规范', ['1']]],
    },
    {
      name: '"未指定", "未指定规范" and no name are one orphan group "未指定"',
      records: [record('1', { standardName: '未指定' }), record('2', { standardName: '' }), record('3', { standardName: '未指定规范' })],
      groups: [['', '未指定', ['1', '2']], ['', '未指定规范', ['3']]],
    },
    {
      name: 'ineligible records are left out',
      records: [record('1', { standardId: 'std-a', status: 'failed' }), record('2', { standardId: 'std-a' })],
      groups: [['std-a', '电商主图', ['2']]],
    },
  ])('$name', ({ records, groups }) => {
    const got = groupForLearning(records, standards);
    expect(got.map((g) => [g.standardId, g.standardName, g.recordIds])).toEqual(groups);
    for (const g of got) expect(g.imageCount).toBe(g.recordIds.length);
  });

  it("takes the standard's rules at grouping time", () => {
    expect(groupForLearning([record('1', { standardId: 'std-a' })], standards)[0]!.rules).toEqual(['白底', '主体居中']);
  });
});

describe('learningInput', () => {
  it('joins briefs (else prompts) by "；" and prompts by a blank line, the first result of each', () => {
    const input = learningInput([record('1'), record('2', { brief: '', results: [{ url: 'https://x/2.png', localPath: '' }] })]);
    expect(input).toEqual({
      imageSources: ['/out/1.png', 'https://x/2.png'],
      brief: '需求 1；提示词 2',
      prompt: '提示词 1\n\n提示词 2',
    });
  });

  it('cuts the brief to 800 and the prompt to 2000 characters', () => {
    const input = learningInput([record('1', { brief: '需'.repeat(900), prompt: '词'.repeat(1500) }), record('2', { prompt: '词'.repeat(1500) })])!;
    expect(Array.from(input.brief)).toHaveLength(800);
    expect(Array.from(input.prompt)).toHaveLength(2000);
  });

  it('gives nothing without an image source', () => {
    expect(learningInput([record('1', { status: 'failed' }), record('2', { results: [] })])).toBeNull();
  });
});

describe('readLearningReply', () => {
  it.each([
    ['an empty summary', { summary: '', suggestions: ['a'] }],
    ['a blank summary', { summary: '  ', suggestions: ['a'] }],
    ['no summary', { suggestions: ['a'] }],
    ['not an object', null],
  ])('%s is refused', (_name, reply) => expect(readLearningReply(reply)).toEqual({ ok: false, error: INCOMPLETE_REPLY }));

  it('keeps the summary, the text suggestions and the notes', () => {
    expect(readLearningReply({ summary: ' 好 ', suggestions: ['x', 3, 'y'], notes: 'n' })).toEqual({
      ok: true,
      result: { summary: '好', suggestions: ['x', 'y'], notes: 'n' },
    });
  });
});

describe('mergeLearnedRules', () => {
  const rule13 = '主体居中并保留四周留白区域';
  it('the near-duplicate fixture has 13 characters', () => expect(Array.from(rule13)).toHaveLength(13));

  it.each([
    { name: 'equal up to case and outer spaces', existing: ['White Background'], add: ['  white background '], added: [] },
    { name: 'a 13-character rule plus 3 characters is a near duplicate', existing: [rule13], add: [`${rule13}，边缘`], added: [] },
    { name: 'the shorter text inside the longer one from its first h characters', existing: ['暖色调柔和光线'], add: ['采用暖色调柔和光线拍摄'], added: [] },
    { name: 'short rules are compared only for equality', existing: ['白底'], add: ['白底图', '白底'], added: ['白底图'] },
    { name: 'a different rule is added', existing: ['主体居中'], add: ['使用 45 度侧光'], added: ['使用 45 度侧光'] },
    { name: 'added rules join the comparison', existing: [], add: ['使用自然光线照明', '使用自然光线照明。', '  '], added: ['使用自然光线照明'] },
    { name: 'six-character texts differing in the last one: h = 4 is below 5, so both stay', existing: ['一二三四五六'], add: ['一二三四五七'], added: ['一二三四五七'] },
  ])('$name', ({ existing, add, added }) => {
    const got = mergeLearnedRules(existing, add);
    expect(got.added).toEqual(added);
    expect(got.rules).toEqual([...existing, ...added]);
  });
});

const group = (standardId: string, suggestions: string[] | null, extra: Partial<LearningGroup> = {}): LearningGroup => ({
  standardId,
  standardName: standardId,
  rules: [],
  recordIds: ['r1', 'r2'],
  records: [],
  imageCount: 2,
  result: suggestions ? { summary: '总结', suggestions, notes: '' } : null,
  busy: false,
  error: suggestions ? '' : '失败',
  ...extra,
});

describe('applyLearning', () => {
  it('adds the kept lines as one new published version with the learning source', () => {
    const out = applyLearning([A, B], [group('std-a', ['使用 45 度侧光', '白底'])], [['使用 45 度侧光', ' 白底 ', '  ']], NOW);
    const a = out.standards[0]!;
    expect(a).toMatchObject({ version: 3, status: 'active', rules: ['白底', '主体居中', '使用 45 度侧光'], updatedAt: NOW });
    expect(a.pendingSource).toBeUndefined();
    expect(a.versions[0]).toEqual({ version: 3, createdAt: NOW, rules: a.rules, source: '深度学习 2 张图片（豆包视觉分析）' });
    expect(out.standards[1]).toEqual(B);
    expect(out).toMatchObject({ changed: 1, aiSuggestions: 2, duplicates: 1, deleted: 0, notFound: 0 });
  });

  it('two groups writing to one standard give it one new version', () => {
    const out = applyLearning([A], [group('std-a', ['规则甲很长很长']), group('std-a', ['规则乙完全不同'], { imageCount: 1 })], [['规则甲很长很长'], ['规则乙完全不同']], NOW);
    expect(out.changed).toBe(1);
    expect(out.standards[0]).toMatchObject({ version: 3, rules: ['白底', '主体居中', '规则甲很长很长', '规则乙完全不同'] });
    expect(out.standards[0]!.versions[0]!.source).toBe('深度学习 3 张图片（豆包视觉分析）');
  });

  it('a missing or archived standard counts as not found; a failed group adds nothing', () => {
    const out = applyLearning([A, OLD], [group('gone', ['x']), group('std-old', ['y']), group('', ['z']), group('std-a', null)], [['x'], ['y'], ['z'], []], NOW);
    expect(out).toMatchObject({ changed: 0, notFound: 3, aiSuggestions: 3 });
    expect(out.standards).toEqual([A, OLD]);
  });
});

describe('the notice after confirming', () => {
  const outcome = (o: Partial<LearningOutcome>): LearningOutcome => ({ standards: [], changed: 0, aiSuggestions: 0, duplicates: 0, deleted: 0, notFound: 0, ...o });
  it.each([
    [{ changed: 2, notFound: 1 }, 'success', '深度学习完成：已更新 2 个规范。'],
    [{ notFound: 1 }, 'error', '未找到要写入的目标规范，本次未修改规范。'],
    [{ notFound: 2, aiSuggestions: 5 }, 'error', '未找到 2 组的目标规范，AI 有 5 条建议但无法写入。请检查规范是否存在。'],
    [{}, 'info', '本次分析未提炼出可写入规范的新规则，AI 未产出有效建议。'],
    [{ aiSuggestions: 3, deleted: 3, duplicates: 1 }, 'info', '你未保留可写入的规则，因此本次未更新规范。'],
    [{ aiSuggestions: 3, deleted: 1, duplicates: 2 }, 'info', '本次学习结果与现有规范重复：AI 产出 3 条建议，其中 2 条已存在，未新增规则。'],
    [{ aiSuggestions: 3, deleted: 1 }, 'info', '没有需要更新的规范内容。'],
  ] as const)('%j', (o, kind, text) => expect(learningNotice(outcome(o))).toEqual({ kind, text }));

  it('deleting every suggestion writes nothing and says so', () => {
    const out = applyLearning([A], [group('std-a', ['新规则一号很长', '新规则二号很长'])], [[]], NOW);
    expect(out.standards).toEqual([A]);
    expect(learningNotice(out)).toEqual({ kind: 'info', text: '你未保留可写入的规则，因此本次未更新规范。' });
  });

  it('a suggestion equal to a rule up to case and spacing is a duplicate', () => {
    const out = applyLearning([standard('s', 'S', ['Soft Light'])], [group('s', [' soft light'])], [[' soft light']], NOW);
    expect(out.standards[0]!.version).toBe(2);
    expect(learningNotice(out).text).toBe('本次学习结果与现有规范重复：AI 产出 1 条建议，其中 1 条已存在，未新增规则。');
  });
});
