// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HistoryRecord } from '../../app/workspace/document';
import { HistoryActions, type HistoryCommands } from './actions';
import type { CanvasPort } from './canvasAdd';

type Call = [string, ...unknown[]];
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Answers = Partial<Record<keyof HistoryCommands, (...args: any[]) => unknown>>;

function setup(records: HistoryRecord[], commands: Answers = {}, options: { outputDir?: string; folder?: string | null; canvas?: CanvasPort } = {}) {
  let history = records;
  const calls: Call[] = [];
  const notices: [string, string][] = [];
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const record = (name: string, answer: (...args: any[]) => unknown) => async (...args: any[]) => {
    calls.push([name, ...args]);
    return answer(...args);
  };
  const client: HistoryCommands = {
    archiveToEagle: record('archive_to_eagle', commands.archiveToEagle ?? (() => [])),
    saveResultsToFolder: record('save_results_to_folder', commands.saveResultsToFolder ?? ((sources) => (sources as string[]).map((s) => `/export/${s}`))),
    resolveResultPaths: record('resolve_result_paths', commands.resolveResultPaths ?? ((sources) => sources)),
    openResultFile: record('open_result_file', commands.openResultFile ?? (() => null)),
    revealResultFile: record('reveal_result_file', commands.revealResultFile ?? (() => null)),
  };
  const actions = new HistoryActions({
    client,
    records: () => history,
    changeHistory: (change) => {
      history = change(history);
    },
    removeRecords: (keep) => {
      history = history.filter(keep);
    },
    retryDownload: async (r) => void calls.push(['retry_download', r.sourceTaskId]),
    outputDir: () => options.outputDir ?? '',
    pickFolder: async () => (options.folder === undefined ? '/export' : options.folder),
    confirm: async () => true,
    notify: (kind, text) => void notices.push([kind, text]),
    canvas: options.canvas,
  });
  return { actions, calls, notices, history: () => history, byId: (id: string) => history.find((r) => r.id === id)! };
}

const rec = (id: string, extra: Record<string, unknown> = {}): HistoryRecord => ({
  id,
  createdAt: '2026-12-17T10:00:00Z',
  status: 'done',
  prompt: `提示词 ${id}`,
  brief: '',
  standardName: '电商主图',
  results: [
    { index: 0, url: '', localPath: `/out/${id}-1.png` },
    { index: 1, url: '', localPath: `/out/${id}-2.png` },
  ],
  ...extra,
});
const delivered = (eagleFiles: unknown[], folder: unknown = { status: 'not_requested' }) => ({
  delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, folder, eagle: { status: 'failed' }, eagleFiles },
});

describe('retrying Eagle', () => {
  it.each([
    [
      'only failed files are sent; the answer replaces them by path',
      [{ localPath: '/out/a-1.png', status: 'unknown' }, { localPath: '/out/a-2.png', status: 'failed', error: 'x' }],
      () => [{ localPath: '/out/a-2.png', status: 'succeeded' }],
      [['/out/a-2.png']],
      ['unknown', 'succeeded'],
      'pending',
      ['warning', 'Eagle 回存结果未知，已停止自动重试，请先在 Eagle 中确认。'],
    ],
    [
      'all succeed',
      [{ localPath: '/out/a-1.png', status: 'succeeded' }, { localPath: '/out/a-2.png', status: 'failed' }],
      () => [{ localPath: '/out/a-2.png', status: 'succeeded' }],
      [['/out/a-2.png']],
      ['succeeded', 'succeeded'],
      'saved',
      ['success', '已重新回存到 Eagle。'],
    ],
    [
      'a timeout leaves the sent files unknown',
      [{ localPath: '/out/a-1.png', status: 'failed' }, { localPath: '/out/a-2.png', status: 'failed' }],
      () => Promise.reject('request timed out'),
      [['/out/a-1.png', '/out/a-2.png']],
      ['unknown', 'unknown'],
      'pending',
      ['warning', 'Eagle 回存结果未知，已停止自动重试，请先在 Eagle 中确认。'],
    ],
    [
      'a refusal leaves them failed',
      [{ localPath: '/out/a-1.png', status: 'succeeded' }, { localPath: '/out/a-2.png', status: 'failed' }],
      () => Promise.reject('Eagle 拒绝了请求'),
      [['/out/a-2.png']],
      ['succeeded', 'failed'],
      'pending',
      ['warning', 'Eagle 仍有部分文件回存失败。'],
    ],
  ])('%s', async (_name, files, answer, sent, after, eagleState, notice) => {
    const t = setup([rec('a', { brief: '  夏季新品主图  ', ...delivered(files) })], { archiveToEagle: answer });
    await t.actions.retryEagle('a');
    expect(t.calls.filter((c) => c[0] === 'archive_to_eagle').map((c) => c[1])).toEqual(sent);
    expect(t.calls.find((c) => c[0] === 'archive_to_eagle')?.slice(2)).toEqual(['夏季新品主图', '电商主图']);
    const d = t.byId('a').delivery as { eagleFiles: { status: string }[]; eagle: { status: string } };
    expect(d.eagleFiles.map((f) => f.status)).toEqual(after);
    expect(t.byId('a').eagleState).toBe(eagleState);
    expect(t.notices).toEqual([notice]);
    expect(t.actions.getSnapshot().running.size).toBe(0);
  });

  it.each([
    ['only unknown files', rec('a', delivered([{ localPath: '/out/a-1.png', status: 'unknown' }])), '没有可安全重试的 Eagle 文件；请先在 Eagle 中确认未知项。'],
    ['no local files', rec('a', { results: [] }), '这条记录没有可回存的本地结果。'],
  ])('refused with %s, nothing sent or changed', async (_name, r, text) => {
    const t = setup([r]);
    await t.actions.retryEagle('a');
    expect(t.calls.filter((c) => c[0] === 'archive_to_eagle')).toEqual([]);
    expect(t.byId('a')).toEqual(r);
    expect(t.notices).toEqual([['warning', text]]);
  });

  it('a record without stored files sends every local file', async () => {
    const t = setup([rec('a', { delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, eagleFiles: [] } })], {
      archiveToEagle: (paths) => (paths as string[]).map((localPath) => ({ localPath, status: 'succeeded' })),
    });
    await t.actions.retryEagle('a');
    expect(t.calls[0]).toEqual(['archive_to_eagle', ['/out/a-1.png', '/out/a-2.png'], '绘枢作品', '电商主图']);
    expect(t.byId('a').eagleState).toBe('saved');
  });
});

describe('local results recovered from the folder copies', () => {
  it('moved files are followed before a retry, in results and Eagle files', async () => {
    const files = [{ localPath: '/out/a-1.png', status: 'failed' }, { localPath: '/out/a-2.png', status: 'succeeded' }];
    const t = setup([rec('a', delivered(files, { status: 'succeeded', paths: ['/copy/1.png', '/copy/2.png'] }))], {
      resolveResultPaths: () => ['/copy/1.png', ''],
    });
    await t.actions.retryEagle('a');
    expect(t.calls[0]).toEqual(['resolve_result_paths', ['/out/a-1.png', '/out/a-2.png'], ['/copy/1.png', '/copy/2.png']]);
    expect(t.calls[1]?.[1]).toEqual(['/copy/1.png']);
    expect((t.byId('a').results as { localPath: string }[]).map((r) => r.localPath)).toEqual(['/copy/1.png', '/out/a-2.png']);
  });

  it('a failed recovery stops the action and changes nothing', async () => {
    const r = rec('a', delivered([{ localPath: '/out/a-1.png', status: 'failed' }], { status: 'succeeded', paths: ['/copy/1.png'] }));
    const t = setup([r], { resolveResultPaths: () => Promise.reject('无法读取') });
    await t.actions.openFile('a');
    expect(t.calls.map((c) => c[0])).toEqual(['resolve_result_paths']);
    expect(t.notices).toEqual([['error', '恢复本地结果失败：无法读取']]);
    expect(t.byId('a')).toEqual(r);
  });
});

describe('folder, download, open', () => {
  const folderFailed = rec('a', { delivery: { cloud: { status: 'succeeded' }, download: { status: 'succeeded' }, folder: { status: 'failed', error: '磁盘已满' } } });
  it.each([
    ['no output folder', '', () => [], ['warning', '请先在创建页选择结果保存目录。'], { status: 'failed', error: '磁盘已满' }],
    ['a copy', '/picked', (s: unknown) => (s as string[]).map((p) => `/picked${p}`), ['success', '已保存到指定目录。'], { status: 'succeeded', paths: ['/picked/out/a-1.png', '/picked/out/a-2.png'] }],
    ['a failure', '/picked', () => Promise.reject('权限不足'), ['error', '保存到指定目录失败：权限不足'], { status: 'failed', error: '权限不足' }],
  ])('retrying the folder copy: %s', async (_name, outputDir, save, notice, folder) => {
    const t = setup([folderFailed], { saveResultsToFolder: save }, { outputDir });
    await t.actions.retryFolder('a');
    expect(t.notices).toEqual([notice]);
    expect((t.byId('a').delivery as { folder: unknown }).folder).toEqual(folder);
  });

  it('a download retry goes to the task finalisation only for a failed download with a task', async () => {
    const t = setup([rec('a', { downloadError: 'x', results: [], sourceTaskId: 't1' }), rec('b', { sourceTaskId: 't2' })]);
    await t.actions.retryDownload('a');
    await t.actions.retryDownload('b');
    expect(t.calls).toEqual([['retry_download', 't1']]);
  });

  it.each([
    ['opens the first local file', rec('a'), () => null, [['open_result_file', '/out/a-1.png']], []],
    ['no local file', rec('a', { results: [] }), () => null, [], [['warning', '这条记录没有可打开的本地结果。']]],
    ['a failure', rec('a'), () => Promise.reject('没有关联的程序'), [['open_result_file', '/out/a-1.png']], [['error', '无法打开结果：没有关联的程序']]],
  ])('open: %s', async (_name, r, open, calls, notices) => {
    const t = setup([r], { openResultFile: open });
    await t.actions.openFile('a');
    expect(t.calls).toEqual(calls);
    expect(t.notices).toEqual(notices);
  });
});

describe('batch export', () => {
  it('numbers the base names, collects failures and marks the copied records', async () => {
    const records = [rec('a', { brief: '同一需求' }), rec('b', { brief: '同一需求' }), rec('c', { results: [] }), rec('d', { brief: '少一张' })];
    const t = setup(records, { saveResultsToFolder: (s, _dir, base) => (base === '4-少一张' ? ['/x'] : (s as string[]).map((p) => `/export${p}`)) });
    await t.actions.exportRecords(['a', 'b', 'c', 'd']);
    expect(t.calls.map((c) => c[3])).toEqual(['1-同一需求', '2-同一需求', '4-少一张']);
    expect(t.notices).toEqual([['warning', '已导出 4 个文件。2 条记录导出失败：第 3 条：本地结果缺失，请先重试下载。；第 4 条：部分文件未能复制，请检查目标目录。']]);
    expect((t.byId('a').delivery as { folder: unknown }).folder).toEqual({ status: 'succeeded', paths: ['/export/out/a-1.png', '/export/out/a-2.png'] });
    expect(t.byId('d').delivery).toBeUndefined();
    expect(t.actions.getSnapshot().batch).toBeNull();
  });

  it('a cancelled folder choice copies nothing; over 20 records are refused', async () => {
    const t = setup([rec('a')], {}, { folder: null });
    await t.actions.exportRecords(['a']);
    await t.actions.exportRecords(Array.from({ length: 21 }, (_, i) => `r${i}`));
    expect(t.calls).toEqual([]);
    expect(t.notices).toEqual([['warning', '一次最多导出 20 条方案，请等待当前操作结束。']]);
  });
});

describe('shortlist and clearing', () => {
  it('marks and unmarks shortlisted records; clear failed keeps the others', async () => {
    const t = setup([rec('a'), rec('b', { status: 'failed' }), rec('c')]);
    await t.actions.setShortlisted(['a', 'c'], true);
    expect(t.history().map((r) => r.excellent)).toEqual([true, undefined, true]);
    expect(await t.actions.clearFailed()).toBe(true);
    expect(t.history().map((r) => r.id)).toEqual(['a', 'c']);
    expect(t.notices).toEqual([['success', '已清除 1 条失败案例。']]);
  });
});

describe('adding to the open canvas', () => {
  const port = (options: { importImages?: CanvasPort['importImages']; saved?: unknown[] } = {}): CanvasPort => ({
    current: () => ({ id: 'p1', name: '海报项目', viewport: { x: 0, y: 0, zoom: 1 } }),
    operationRunning: () => false,
    importImages: options.importImages ?? (async (paths) => paths.map((p) => ({ id: p, localPath: p }))),
    addAndSave: async (_id, nodes) => void options.saved?.push(...nodes),
  });

  it.each([
    ['no project can be opened yet', undefined, ['warning', '请先打开目标项目并等待当前操作结束。']],
    ['the images land on the canvas', port(), ['success', '已向“海报项目”加入 2 张素材图片。']],
    ['a short import fails', port({ importImages: async () => [] }), ['error', '加入画布失败：部分本地图片不可用，请检查文件是否已移动或删除后重试。']],
    ['a failing import', port({ importImages: async () => Promise.reject(new Error('读取参考图信息失败')) }), ['error', '加入画布失败：读取参考图信息失败']],
  ])('%s', async (_name, canvas, notice) => {
    const t = setup([rec('a')], {}, { canvas });
    await t.actions.addToCanvas(['a']);
    expect(t.notices).toEqual([notice]);
    expect(t.actions.getSnapshot().batch).toBeNull();
  });

  it('a video among the records is refused as a warning; a second addition while one runs waits', async () => {
    const saved: unknown[] = [];
    const t = setup([rec('a'), rec('v', { mediaType: 'video', results: [], video: { url: '', localPath: '/v.mp4' } })], {}, { canvas: port({ saved }) });
    await t.actions.addToCanvas(['a', 'v']);
    expect(t.notices).toEqual([['warning', '一次最多加入 20 条图片记录，视频请使用方案继续。']]);
    const first = t.actions.addToCanvas(['a']);
    await t.actions.addToCanvas(['a']);
    await first;
    expect(t.notices.slice(1)).toEqual([
      ['warning', '正在向画布添加素材，请稍候。'],
      ['success', '已向“海报项目”加入 2 张素材图片。'],
    ]);
    expect(saved).toHaveLength(2);
  });
});
