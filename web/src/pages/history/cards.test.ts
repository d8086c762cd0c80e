// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  addToCanvasTitle,
  canvasBlockReason,
  sourceCanvas,
  cardActions,
  cardLine,
  classifyDeliveryError,
  comparisonSources,
  deliveryLines,
  deliverySummary,
  exportBaseName,
  generationFacts,
  projectOptions,
  selectionNotes,
  thumbnailFor,
  toggleSelected,
  viewerSources,
  type RecordFacts,
} from './cards';

const now = Date.parse('2026-12-17T12:00:00Z');
const address = { image: (p: string) => `img:${p}`, video: (p: string) => `vid:${p}` };
const record = (id: string, extra: Partial<RecordFacts> & { sourceTaskId?: string; generation?: unknown } = {}): RecordFacts & { sourceTaskId?: string } => ({
  id,
  status: 'done',
  createdAt: new Date(now - 3 * 3600_000).toISOString(),
  prompt: `提示词 ${id}`,
  standardName: '电商主图',
  standardVersion: 3,
  aspect: '1:1',
  results: [{ index: 0, url: 'https://dl.example.net/a.png', localPath: `/out/${id}.png` }],
  ...extra,
});
const delivery = (steps: Record<string, unknown>) => ({ cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, folder: { status: 'not_requested' }, ...steps });

describe('card actions and delivery labels', () => {
  it.each([
    ['a failed generation', record('a', { status: 'failed', results: [] }), ['reuse', 'details'], ['本机：未请求', '指定目录：未请求', 'Eagle：未请求']],
    ['a failed download with its task', record('b', { results: [], downloadError: '网络中断', sourceTaskId: 't' }), ['retryDownload', 'details'], ['本机：失败', '指定目录：未请求', 'Eagle：未请求']],
    ['a failed download without a task', record('c', { results: [], downloadError: '网络中断' }), ['reuse', 'details'], ['本机：失败', '指定目录：未请求', 'Eagle：未请求']],
    ['a failed folder copy', record('d', { delivery: delivery({ folder: { status: 'failed', error: '磁盘已满' } }) }), ['retryFolder', 'details'], ['本机：已保存', '指定目录：失败', 'Eagle：未请求']],
    [
      'Eagle partly failed',
      record('e', { results: [{ localPath: '/a' }, { localPath: '/b' }], delivery: delivery({ eagleFiles: [{ localPath: '/a', status: 'succeeded' }, { localPath: '/b', status: 'failed' }] }) }),
      ['retryEagle', 'details'],
      ['本机：已保存', '指定目录：未请求', 'Eagle：Eagle 部分失败'],
    ],
    ['an older record saved to Eagle', record('f', { eagleState: 'saved' }), ['reuse', 'details'], ['本机：已保存', '指定目录：未请求', 'Eagle：成功']],
    [
      'an older failed Eagle step (now unknown)',
      record('g', { delivery: delivery({ eagle: { status: 'failed' } }) }),
      ['reuse', 'details'],
      ['本机：已保存', '指定目录：未请求', 'Eagle：结果未知，请先去 Eagle 确认'],
    ],
  ])('%s', (_name, r, actions, summary) => {
    expect(cardActions(r)).toEqual(actions);
    expect(deliverySummary(r)).toEqual(summary);
  });

  it('the details list every step with its error and every Eagle file', () => {
    const r = record('h', { delivery: delivery({ folder: { status: 'unknown', error: '超时' }, eagleFiles: [{ localPath: '/out/h.png', status: 'failed', error: '拒绝' }] }) });
    expect(deliveryLines(r)).toEqual(['云端任务：成功', '下载：成功', '指定目录：结果未知，请检查对应目的地（超时）', 'Eagle 回存：失败（拒绝）', 'Eagle 文件 /out/h.png：失败']);
  });

  it('the card line carries the duration with one decimal when known', () => {
    expect(cardLine(record('i', { durationMs: 12_345 }), now)).toBe('电商主图 · v3 · 1:1 · 1 张 · 3 小时前 · 用时 12.3s');
    expect(cardLine(record('j', { mediaType: 'video', video: {}, results: [] }), now)).toBe('电商主图 · v3 · 1:1 · 视频 · 3 小时前');
  });
});

describe('thumbnails and viewer sources', () => {
  it.each([
    ['local and remote', record('a'), { kind: 'image', src: 'img:/out/a.png', fallback: 'https://dl.example.net/a.png', failure: '图片无法加载' }],
    ['local only', record('b', { results: [{ localPath: '/out/b.png', url: '' }] }), { kind: 'image', src: 'img:/out/b.png', fallback: '', failure: '本地原图不可用' }],
    ['remote only', record('c', { results: [{ url: 'https://dl.example.net/c.png' }] }), { kind: 'image', src: 'https://dl.example.net/c.png', fallback: '', failure: '图片无法加载' }],
    ['failed render', record('d', { status: 'failed', results: [] }), { kind: 'none', src: '', fallback: '', failure: '渲染失败' }],
    ['no picture', record('e', { results: [] }), { kind: 'none', src: '', fallback: '', failure: '无图' }],
    ['a video', record('f', { results: [], video: { localPath: '/out/f.mp4', url: '' } }), { kind: 'video', src: 'vid:/out/f.mp4', fallback: '', failure: '视频无法加载' }],
  ])('%s', (_name, r, thumb) => {
    expect(thumbnailFor(r, address)).toEqual(thumb);
  });

  it('an image record opens every result; the first carries the record line, the others their number', () => {
    const r = record('g', { results: [{ localPath: '/1.png' }, { url: 'https://dl.example.net/2.png' }, { localPath: '' }] });
    expect(viewerSources(r, address, now).map((s) => [s.src, s.label])).toEqual([
      ['img:/1.png', '电商主图 · v3 · 1:1 · 3 小时前'],
      ['https://dl.example.net/2.png', '电商主图 · 结果 2'],
    ]);
  });

  it('the comparison takes every result image of the selected image records, no videos', () => {
    const picked = [record('a'), record('v', { mediaType: 'video', video: { localPath: '/v.mp4' }, results: [] }), record('b', { results: [{ localPath: '/b1' }, { localPath: '/b2' }] })];
    expect(comparisonSources(picked, address, now).map((s) => s.src)).toEqual(['img:/out/a.png', 'img:/b1', 'img:/b2']);
  });
});

describe('selection', () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `r${i}`);
  it.each([
    ['adds a visible record', ['r0'], 'r1', ids(5), ['r0', 'r1']],
    ['removes a selected one', ['r0', 'r1'], 'r0', ids(5), ['r1']],
    ['drops records the filters hide', ['r0', 'r9'], 'r1', ids(5), ['r0', 'r1']],
    ['stops at 20', ids(20), 'r20', ids(30), ids(20)],
    ['a hidden record does not join', [], 'r9', ids(5), []],
  ])('%s', (_name, selected, id, visible, next) => {
    expect(toggleSelected(selected, id, new Set(visible))).toEqual(next);
  });

  it('notes a selected video and the limit', () => {
    expect(selectionNotes([record('v', { mediaType: 'video' })])).toEqual(['比较仅使用图片；视频不能作为图片加入画布。']);
    expect(selectionNotes(Array.from({ length: 20 }, (_, i) => record(`r${i}`)))).toEqual(['已达上限，可取消已选方案后重新选择。']);
  });
});

describe('names and error classes', () => {
  it.each([
    [1, { id: 'a', brief: ' 夏季新品 ', prompt: 'p' }, '1-夏季新品'],
    [2, { id: 'b', brief: '夏季新品' }, '2-夏季新品'],
    [3, { id: 'c', brief: '', prompt: '' }, '3-Lumidra'],
    [4, { id: 'd', prompt: 'x'.repeat(80) }, `4-${'x'.repeat(60)}`],
  ])('export %d of %j is %s', (i, r, name) => {
    expect(exportBaseName(i, r)).toBe(name);
  });

  it.each([
    ['request timed out', 'unknown'],
    ['Timeout after 30s', 'unknown'],
    ['time out', 'unknown'],
    ['deadline has elapsed', 'unknown'],
    ['Connection reset by peer', 'unknown'],
    ['解析 Eagle 响应失败：x', 'unknown'],
    ['连接中断', 'unknown'],
    ['Eagle 拒绝了请求', 'failed'],
    ['file not found', 'failed'],
    ['outtime', 'failed'],
  ])('%s is %s', (error, kind) => {
    expect(classifyDeliveryError(error)).toBe(kind);
  });

  it('the project select lists projects by name and the open one when the list lacks it', () => {
    const listing = { projects: [{ id: 'p1', name: '春季' }, { id: 'p2', name: '' }] };
    expect(projectOptions(listing, null).map((o) => o.label)).toEqual(['全部项目', '春季', 'p2']);
    expect(projectOptions(listing, 'p9').map((o) => [o.value, o.label])).toEqual([['', '全部项目'], ['p9', '当前项目'], ['p1', '春季'], ['p2', 'p2']]);
  });
});

describe('generation facts', () => {
  const snapshot = { model: 'm1', prompt: 'p', brief: '', negative: '', aspect: '3:4', resolution: '2K', standardName: '', standardVersion: 2 };
  it.each([
    ['no snapshot', {}, '生成参数', []],
    [
      'an image snapshot with references',
      { generation: { ...snapshot, useReferenceImages: true, referencePaths: ['/r/a.png'], count: 4 } },
      '生成时的参数',
      [['模型', 'm1'], ['画幅 / 分辨率', '3:4 / 2K'], ['负向提示词', '无'], ['参考素材', '启用 · 1 张'], ['图片数量', '4'], ['原规范', '未指定 · v2']],
    ],
    [
      'an image snapshot, references unknown, count 9 dropped',
      { generation: { ...snapshot, count: 9 } },
      '生成时的参数',
      [['模型', 'm1'], ['画幅 / 分辨率', '3:4 / 2K'], ['负向提示词', '无'], ['参考素材', '未记录是否启用'], ['图片数量', '未记录'], ['原规范', '未指定 · v2']],
    ],
    [
      'a video snapshot',
      { mediaType: 'video', generation: { ...snapshot, useReferenceImages: true, videoParameters: { method: 'first_last', durationSeconds: 5, generateAudio: false, catalogMode: '' } } },
      '生成时的参数',
      [['模型', 'm1'], ['画幅 / 分辨率', '3:4 / 2K'], ['负向提示词', '无'], ['参考素材', '启用 · 原路径未记录'], ['原规范', '未指定 · v2'], ['视频方式', '首尾帧'], ['时长 / 音频', '5 秒 / 不生成音频'], ['模型模式', '未指定']],
    ],
  ])('%s', (_name, extra, title, pairs) => {
    const facts = generationFacts(record('a', extra));
    expect(facts.title).toBe(title);
    expect(facts.pairs).toEqual(pairs);
  });
});

describe('the canvas actions', () => {
  const image = (id: string, localPath = `/out/${id}.png`) => ({ id, createdAt: '', status: 'done', mediaType: 'image', results: [{ index: 0, url: '', localPath }] });
  const clip = { id: 'v', createdAt: '', status: 'done', mediaType: 'video', video: { url: '', localPath: '/v.mp4' } };

  it.each([
    ['no open canvas comes first', [clip], false, true, '请先打开一个画布项目。'],
    ['a video', [image('a'), clip], true, true, '视频不能作为图片加入画布。'],
    ['a record without local images', [image('a'), image('b', '')], true, true, '部分方案没有可用的本地图片，请先完成下载。'],
    ['an addition running', [image('a')], true, true, '正在向画布添加素材，请稍候。'],
    ['nothing blocks', [image('a')], true, false, ''],
  ])('blocking reason: %s', (_name, records, open, adding, reason) => {
    expect(canvasBlockReason(records, open, adding)).toBe(reason);
  });

  it('the details title names the open canvas', () => {
    expect(addToCanvasTitle('海报')).toBe('加入“海报”，每张结果建立一个素材节点');
    expect(addToCanvasTitle('')).toBe('请先打开一个画布项目');
  });

  const links = [
    { taskId: 't1', projectId: 'p1', nodeId: 'n1' },
    { taskId: 't2', projectId: 'p2', nodeId: 'n2' },
  ];
  it.each([
    ['its own project and the task entry\'s node', { id: 'r', sourceTaskId: 't1', projectId: 'p1' }, { projectId: 'p1', nodeId: 'n1' }],
    ['the project of the task entry', { id: 'r', sourceTaskId: 't2' }, { projectId: 'p2', nodeId: 'n2' }],
    ['another project than the entry\'s: no node', { id: 'r', sourceTaskId: 't2', projectId: 'p1' }, { projectId: 'p1', nodeId: null }],
    ['the record id stands in for a missing task id', { id: 't1' }, { projectId: 'p1', nodeId: 'n1' }],
    ['no project at all', { id: 'r', sourceTaskId: 't9' }, null],
  ])('source canvas: %s', (_name, record, expected) => {
    expect(sourceCanvas({ createdAt: '', ...record }, links)).toEqual(expected);
  });
});
