// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DEFAULT_FILTERS, LEGACY_EAGLE_ERROR, deliveryState, filterHistory, historyBadge, nextShownCount, relativeTime, type HistoryView } from './records';

const now = Date.parse('2026-12-17T12:00:00Z');
const ago = (ms: number) => new Date(now - ms).toISOString();
const DAY = 86_400_000;
const image = (id: string, extra: Partial<HistoryView> = {}): HistoryView => ({
  id,
  status: 'done',
  createdAt: ago(3600_000),
  prompt: `提示词 ${id}`,
  results: [{ index: 0, url: '', localPath: `/out/${id}.png` }],
  ...extra,
});

describe('legacy delivery states', () => {
  it.each([
    ['done with local files', image('a'), { cloud: 'succeeded', download: 'succeeded', eagle: 'not_requested' }, '已完成'],
    ['failed generation', image('b', { status: 'failed', results: [] }), { cloud: 'failed', download: 'not_requested', eagle: 'not_requested' }, '生成失败'],
    ['download error', image('c', { results: [], downloadError: '网络中断' }), { cloud: 'succeeded', download: 'failed', eagle: 'not_requested' }, '结果下载失败'],
    ['saved to Eagle', image('d', { eagleState: 'saved' }), { cloud: 'succeeded', download: 'succeeded', eagle: 'succeeded' }, '已完成'],
  ])('%s', (_name, record, steps, badge) => {
    const d = deliveryState(record);
    expect({ cloud: d.cloud.status, download: d.download.status, eagle: d.eagle.status }).toEqual(steps);
    expect(historyBadge(record)).toBe(badge);
  });

  it('a stored delivery without files derives them; an old failed Eagle step becomes unknown with its fixed text', () => {
    const record = image('e', { delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, folder: { status: 'not_requested' }, eagle: { status: 'failed', error: 'x' } } });
    expect(deliveryState(record).eagleFiles).toEqual([{ localPath: '/out/e.png', status: 'unknown', error: LEGACY_EAGLE_ERROR }]);
    expect(historyBadge(record)).toBe('交付结果未知');
  });

  it('an old unknown step keeps its error without addresses, trailing colon or doubled spaces', () => {
    const record = image('f', { delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, eagle: { status: 'unknown', error: '连接  http://127.0.0.1:41595/api 超时：' } } });
    expect(deliveryState(record).eagleFiles[0]).toEqual({ localPath: '/out/f.png', status: 'unknown', error: '连接 超时' });
  });

  it.each([
    [[{ localPath: '/a', status: 'succeeded' }, { localPath: '/b', status: 'failed' }], 'Eagle 部分失败'],
    [[{ localPath: '/a', status: 'failed' }], '交付失败'],
  ])('Eagle files %j read %s', (eagleFiles, badge) => {
    expect(historyBadge(image('g', { delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, eagleFiles } }))).toBe(badge);
  });
});

describe('history filters and paging', () => {
  const records = [
    image('new', { brief: '夏季新品', standardName: '电商主图' }),
    image('week', { createdAt: ago(8 * DAY), excellent: true }),
    image('failed', { status: 'failed', results: [] }),
    image('video', { mediaType: 'video', video: { localPath: '/out/v.mp4' }, results: [] }),
    image('undated', { createdAt: 'not a date', projectId: 'p1' }),
    image('pending', { downloadError: '网络中断', results: [] }),
  ];
  it.each([
    ['', 'all', {}, ['new', 'week', 'failed', 'video', 'undated', 'pending']],
    ['  电商', 'all', {}, ['new']],
    ['夏季', 'all', {}, ['new']],
    ['', 'failed', {}, ['failed']],
    ['', 'pending', {}, ['pending']],
    ['', 'all', { timeRange: '7d' }, ['new', 'failed', 'video', 'pending']],
    ['', 'all', { mediaType: 'video' }, ['video']],
    ['', 'all', { selectedOnly: true }, ['week']],
    ['', 'all', { projectId: 'p1' }, ['undated']],
  ] as const)('query %j, chip %s, filters %j', (query, chip, filters, ids) => {
    expect(filterHistory(records, query, chip, { ...DEFAULT_FILTERS, ...filters }, now).map((r) => r.id)).toEqual(ids);
  });

  it.each([
    [12, 13, 399, 13],
    [12, 30, 400, 24],
    [12, 30, 401, 12],
    [13, 13, 0, 13],
  ])('shown %d of %d at %d px from the end: %d', (shown, total, distance, next) => {
    expect(nextShownCount(shown, total, distance)).toBe(next);
  });

  it.each([
    [30_000, '刚刚'],
    [5 * 60_000, '5 分钟前'],
    [3 * 3600_000, '3 小时前'],
    [DAY + 1, '昨天'],
    [4 * DAY, '4 天前'],
  ])('%d ms ago reads %s', (ms, label) => {
    expect(relativeTime(ago(ms), now)).toBe(label);
  });
});
