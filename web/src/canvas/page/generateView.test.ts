import { describe, expect, it } from 'vitest';
import { chooseImageModel, generateStatusLine, helpWriteStatusText, parametersLabel, stripResults } from './generateView';

describe('generate node view', () => {
  it.each([
    [{ status: 'idle' }, 'running', undefined, { text: '生成中', tone: 'busy', busy: true }],
    [{ status: 'running', results: [] }, 'succeeded', undefined, { text: '生成中', busy: true }],
    [{ status: 'pending_confirmation' }, undefined, undefined, { text: '待确认', tone: 'pending' }],
    [{ status: 'succeeded' }, undefined, { paused: true }, { text: '结果下载失败', tone: 'error' }],
    [{ status: 'succeeded' }, undefined, { paused: false }, { text: '下载重试中', tone: 'busy', busy: false }],
    [{ status: 'failed', errorText: '额度不足' }, undefined, undefined, { text: '额度不足', tone: 'error' }],
    [{ status: 'failed' }, undefined, undefined, { text: '生成失败', tone: 'error' }],
    [{ status: 'succeeded' }, undefined, undefined, { text: '已完成', tone: 'success' }],
  ])('%o with task %s and retry %o', (data, task, retry, line) => {
    expect(generateStatusLine(data, task, retry)).toMatchObject(line);
  });
  const results = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `r${i}`, taskId: `t${i}`, batch: i < 4 ? 1 : 2, state: 'succeeded', url: '', localPath: '', createdAt: '' }));
  it('shows five of eight with an older selected result fifth, and all when expanded', () => {
    const data = { results: results(8), selectedResultId: 'r3' };
    const out = stripResults(data);
    expect(out.shown.map((r) => r.id)).toEqual(['r4', 'r5', 'r6', 'r7', 'r3']);
    expect(out.hidden).toBe(3);
    expect(stripResults({ ...data, resultsExpanded: true }).shown).toHaveLength(8);
    expect(stripResults({ results: results(6) }).hidden).toBe(0);
  });
});

describe('choosing an image model', () => {
  const lower = { id: 'b', aspects: ['1:1', '3:4'], imageSizes: ['1k', '2k'] };
  it.each([
    ['keeps a resolution listed in another case, as the new model writes it', { aspect: '3:4', resolution: '2K' }, lower, { model: 'b', aspect: '3:4', resolution: '2k' }, false],
    ['takes the default resolution when the size is missing', { aspect: '3:4', resolution: '4K' }, lower, { model: 'b', aspect: '3:4', resolution: '1k' }, true],
    ['takes the first aspect when the aspect is missing', { aspect: '16:9', resolution: '1k' }, lower, { model: 'b', aspect: '1:1', resolution: '1k' }, true],
    ['writes "default" for a model without sizes', { aspect: '1:1', resolution: 'default' }, { id: 'c', aspects: ['1:1'] }, { model: 'c', aspect: '1:1', resolution: 'default' }, false],
  ])('%s', (_name, data, model, patch, adjusted) => {
    expect(chooseImageModel(data, model)).toEqual({ patch, adjusted });
  });
  it('labels the parameters', () => {
    expect(parametersLabel({ aspect: '', resolution: 'default', count: 2 })).toBe('比例 · 平台默认 · 2张');
    expect(parametersLabel({ aspect: '3:4', resolution: '2K', count: 1 })).toBe('3:4 · 2K · 1张');
  });
});

describe('help-write status', () => {
  const at = Date.parse('2026-01-01T00:00:10Z');
  it.each([
    [{ status: 'running', startedAt: '2026-01-01T00:00:00Z' }, '写词中 · 10 秒'],
    [{ status: 'succeeded', startedAt: '2026-01-01T00:00:00Z', finishedAt: '2026-01-01T00:00:04.9Z' }, '已写词 · 4 秒'],
    [{ status: 'failed', startedAt: '2026-01-01T00:00:00Z' }, '请求失败'],
    // the stored form: milliseconds since the epoch
    [{ status: 'running', startedAt: Date.parse('2026-01-01T00:00:03Z') }, '写词中 · 7 秒'],
    [{ status: 'succeeded', startedAt: Date.parse('2026-01-01T00:00:00Z'), finishedAt: Date.parse('2026-01-01T00:00:02Z') }, '已写词 · 2 秒'],
    [{ status: 'stale' }, '输入已变化，结果过期'],
    [{}, '待写词'],
  ])('%o reads %s', (data, text) => {
    expect(helpWriteStatusText(data, at)).toBe(text);
  });
});
