// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { StandardRecord } from '../../standards/records';
import { CANCELLED_NOTICE, LearningController } from './controller';
import { INCOMPLETE_REPLY, type LearningRecord } from './learning';
import { LEARNED_AT, learningRecord, learningStandard } from './testFixtures';

const NOW = LEARNED_AT;
const standard = (id: string, name: string, rules: string[], status = 'active') => learningStandard(id, name, rules, { status });
const record = (id: string, extra: Partial<LearningRecord> = {}) => learningRecord(id, { standardName: undefined, ...extra });

type Reply = unknown | Error | Promise<unknown>;

function setup(options: { records: LearningRecord[]; standards: StandardRecord[]; replies?: Reply[]; saveFails?: boolean }) {
  let standards = options.standards;
  const calls: { imageSources: string[]; brief: string; prompt: string; rules: string[]; name: string }[] = [];
  const saved: StandardRecord[][] = [];
  const notices: [string, string][] = [];
  const replies = [...(options.replies ?? [])];
  const learning = new LearningController({
    records: () => options.records,
    standards: () => standards,
    analyze: async (imageSources, brief, prompt, rules, name) => {
      calls.push({ imageSources, brief, prompt, rules, name });
      const reply = replies.shift() ?? { summary: '总结', suggestions: [] };
      if (reply instanceof Error) throw reply;
      return reply;
    },
    changeStandards: async (list) => {
      if (options.saveFails) throw new Error('磁盘已满');
      saved.push(list);
      standards = list;
    },
    notify: (kind, text) => notices.push([kind, text]),
    now: () => NOW,
  });
  return { learning, calls, saved, notices, state: () => learning.getState() };
}

const A = standard('std-a', '电商主图', ['白底']);
const B = standard('std-b', '海报', ['大标题']);

describe('choosing', () => {
  it('enters with no choice, counts each change, refuses a fifth and ineligible records', () => {
    const records = [...['1', '2', '3', '4', '5'].map((id) => record(id)), record('v', { mediaType: 'video' })];
    const { learning, state } = setup({ records, standards: [A] });
    learning.enter();
    expect(state()).toMatchObject({ on: true, phase: 'idle', chosen: [], message: '请选择要提炼规范的作品' });
    learning.toggle('v');
    expect(state().chosen).toEqual([]);
    for (const id of ['1', '2', '3', '4']) learning.toggle(id);
    expect(state().message).toBe('已选 4 / 4');
    learning.toggle('5');
    expect(state()).toMatchObject({ chosen: ['1', '2', '3', '4'], message: '单次最多选择 4 张优秀作品' });
    learning.toggle('2');
    expect(state()).toMatchObject({ chosen: ['1', '3', '4'], message: '已选 3 / 4' });
  });

  it('a record whose thumbnail failed cannot be chosen and leaves the choice', () => {
    const { learning, state } = setup({ records: [record('1'), record('2')], standards: [A] });
    learning.enter();
    learning.toggle('1');
    learning.thumbnailFailed('1');
    learning.thumbnailFailed('2');
    learning.toggle('2');
    expect(state().chosen).toEqual([]);
  });

  it('starting when the chosen records are gone asks for a choice', async () => {
    const records = [record('1')];
    const { learning, state, calls } = setup({ records, standards: [A] });
    learning.enter();
    learning.toggle('1');
    records.pop();
    await learning.start();
    expect(state()).toMatchObject({ phase: 'idle', chosen: [], message: '请先选择要学习的图片。' });
    expect(calls).toEqual([]);
  });
});

describe('the analysis and the review', () => {
  it('four records of two standards: two calls in the order of their first records, then one version each on confirming', async () => {
    const records = [record('1', { standardId: 'std-b' }), record('2', { standardId: 'std-a' }), record('3', { standardId: 'std-b' }), record('4', { standardId: 'std-a' })];
    const { learning, state, calls, saved, notices } = setup({
      records,
      standards: [A, B],
      replies: [
        { summary: '海报规律', suggestions: ['标题占画面上方三分之一', '大标题'], notes: '注意留白' },
        { summary: '主图规律', suggestions: ['主体占画面百分之七十'] },
      ],
    });
    learning.enter();
    for (const id of ['1', '2', '3', '4']) learning.toggle(id);
    await learning.start();
    expect(calls).toEqual([
      { imageSources: ['/out/1.png', '/out/3.png'], brief: '需求 1；需求 3', prompt: '提示词 1\n\n提示词 3', rules: ['大标题'], name: '海报' },
      { imageSources: ['/out/2.png', '/out/4.png'], brief: '需求 2；需求 4', prompt: '提示词 2\n\n提示词 4', rules: ['白底'], name: '电商主图' },
    ]);
    expect(state()).toMatchObject({ phase: 'review', dialogOpen: true, message: '学习建议已生成' });
    expect(state().edits).toEqual([['标题占画面上方三分之一', '大标题'], ['主体占画面百分之七十']]);
    expect(saved).toEqual([]);

    learning.editSuggestion(1, 0, '主体占画面约百分之七十');
    learning.addSuggestion(1);
    learning.editSuggestion(1, 1, '背景使用浅灰渐变色');
    await learning.confirm();
    expect(saved).toHaveLength(1);
    const [a, b] = saved[0]!;
    expect(b).toMatchObject({ id: 'std-b', version: 2, rules: ['大标题', '标题占画面上方三分之一'] });
    expect(a).toMatchObject({ id: 'std-a', version: 2, rules: ['白底', '主体占画面约百分之七十', '背景使用浅灰渐变色'] });
    expect(notices).toEqual([['success', '深度学习完成：已更新 2 个规范。']]);
    expect(state()).toMatchObject({ on: false, chosen: [], groups: [], edits: [], targetId: '', message: '' });
  });

  it('an orphan group asks for a target, refuses none and an archived one, then analyses with the target', async () => {
    const OLD = standard('std-old', '旧规范', ['旧'], 'archived');
    const { learning, state, calls, notices } = setup({ records: [record('1', { standardName: '早已删除' })], standards: [A, OLD] });
    learning.enter();
    learning.toggle('1');
    await learning.start();
    expect(state()).toMatchObject({ phase: 'pick-target', dialogOpen: true, message: '部分图片未关联规范，请选择目标规范' });
    expect(state().groups.map((g) => [g.standardId, g.standardName, g.imageCount])).toEqual([['', '早已删除', 1]]);
    await learning.continueWithTarget();
    learning.chooseTarget('std-old');
    await learning.continueWithTarget();
    expect(notices).toEqual([
      ['warning', '请选择目标规范。'],
      ['error', '目标规范不存在，请重新选择。'],
    ]);
    expect(calls).toEqual([]);
    learning.chooseTarget('std-a');
    await learning.continueWithTarget();
    expect(calls.map((c) => [c.name, c.rules])).toEqual([['电商主图', ['白底']]]);
    expect(state()).toMatchObject({ phase: 'review' });
    expect(state().groups[0]).toMatchObject({ standardId: 'std-a', standardName: '电商主图' });
  });

  it('a group with an empty summary shows the incomplete-reply error and contributes nothing', async () => {
    const records = [record('1', { standardId: 'std-a' }), record('2', { standardId: 'std-b' })];
    const { learning, state, saved, notices } = setup({
      records,
      standards: [A, B],
      replies: [{ summary: '', suggestions: ['不该写入的规则'] }, { summary: '好', suggestions: ['标题使用粗体无衬线字'] }],
    });
    learning.enter();
    learning.toggle('1');
    learning.toggle('2');
    await learning.start();
    expect(state().groups.map((g) => g.error)).toEqual([INCOMPLETE_REPLY, '']);
    expect(state().edits).toEqual([[], ['标题使用粗体无衬线字']]);
    await learning.confirm();
    expect(saved[0]!.map((s) => s.rules)).toEqual([['白底'], ['大标题', '标题使用粗体无衬线字']]);
    expect(notices).toEqual([['success', '深度学习完成：已更新 1 个规范。']]);
  });

  it.each([
    { name: 'every error names 502 or 格式异常', errors: [new Error('深度学习服务返回 HTTP 502 Bad Gateway'), new Error('响应格式异常')], notice: 'AI 服务返回格式异常，请稍后重试。' },
    { name: 'other errors', errors: [new Error('深度学习服务返回 HTTP 502'), new Error('深度学习请求失败：超时')], notice: '所有规范组分析均失败，请检查网络后重试。' },
  ])('all groups failed ($name): phase failed, nothing to write', async ({ errors, notice }) => {
    const { learning, state, notices, saved } = setup({ records: [record('1', { standardId: 'std-a' }), record('2', { standardId: 'std-b' })], standards: [A, B], replies: errors });
    learning.enter();
    learning.toggle('1');
    learning.toggle('2');
    await learning.start();
    expect(state()).toMatchObject({ on: true, phase: 'failed', message: '深度学习分析失败', dialogOpen: false });
    expect(notices).toEqual([['error', notice]]);
    await learning.confirm();
    expect(saved).toEqual([]);
  });

  it('cancelling the review writes nothing and says so; the bar\'s cancel says nothing', async () => {
    const { learning, state, notices, saved } = setup({ records: [record('1', { standardId: 'std-a' })], standards: [A], replies: [{ summary: '好', suggestions: ['新规则'] }] });
    learning.enter();
    learning.toggle('1');
    await learning.start();
    learning.cancelWithNotice();
    expect(state().on).toBe(false);
    expect(notices).toEqual([['info', CANCELLED_NOTICE]]);
    learning.enter();
    learning.end();
    expect(notices).toHaveLength(1);
    expect(saved).toEqual([]);
  });

  it('an answer that arrives after learning was cancelled is dropped', async () => {
    let answer!: (v: unknown) => void;
    const { learning, state, notices } = setup({
      records: [record('1', { standardId: 'std-a' })],
      standards: [A],
      replies: [new Promise((resolve) => (answer = resolve))],
    });
    learning.enter();
    learning.toggle('1');
    const running = learning.start();
    await Promise.resolve();
    expect(state()).toMatchObject({ phase: 'analyzing', message: '正在使用视觉模型分析第 1/1 组（电商主图，1 张图片）…' });
    expect(state().groups[0]!.busy).toBe(true);
    learning.end();
    answer({ summary: '迟到的结果', suggestions: ['x'] });
    await running;
    expect(state()).toMatchObject({ on: false, phase: 'idle', groups: [] });
    expect(notices).toEqual([]);
  });

  it('a failed save is reported instead of the success notice', async () => {
    const { learning, notices } = setup({ records: [record('1', { standardId: 'std-a' })], standards: [A], replies: [{ summary: '好', suggestions: ['新规则足够长'] }], saveFails: true });
    learning.enter();
    learning.toggle('1');
    await learning.start();
    await learning.confirm();
    expect(notices).toEqual([['error', '保存本地工作区失败：磁盘已满']]);
  });
});
