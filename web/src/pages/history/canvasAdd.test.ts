// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HistoryRecord } from '../../app/workspace/document';
import type { CanvasEdge, CanvasNode, IdSource } from '../../canvas/nodes';
import { addRecordsToCanvas, CanvasAddRefusal, importLocalImagesInChunks, SHORT_IMPORT, TOO_MANY_IMAGES, type CanvasPort } from './canvasAdd';

let counter = 0;
const ids: IdSource = { v4: () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`, now: () => 0, random: () => 0.5 };
const paths = (n: number, prefix = '/img') => Array.from({ length: n }, (_, i) => `${prefix}/${i}.png`);
const asset = (p: string, extra: Record<string, unknown> = {}) => ({ id: `a-${p}`, name: p, localPath: `/assets${p}`, ...extra });

function importer(answer: (chunk: string[]) => unknown = (chunk) => chunk.map((p) => asset(p))) {
  const calls: string[][] = [];
  return { calls, run: async (chunk: string[]) => (calls.push(chunk), answer(chunk)) };
}

describe('importLocalImagesInChunks', () => {
  it.each([
    [0, []],
    [12, [12]],
    [13, [12, 1]],
    [160, Array(13).fill(12).concat([4])],
  ])('%i paths are imported in chunks %j, one after the other, in order', async (n, sizes) => {
    const imp = importer();
    const assets = await importLocalImagesInChunks(paths(n), imp.run);
    expect(imp.calls.map((c) => c.length)).toEqual(sizes);
    expect(assets.map((a) => a.name)).toEqual(paths(n));
  });

  it('161 paths fail before anything is imported', async () => {
    const imp = importer();
    await expect(importLocalImagesInChunks(paths(161), imp.run)).rejects.toThrow(TOO_MANY_IMAGES);
    expect(imp.calls).toEqual([]);
  });

  it.each([
    ['a chunk that comes back short', (chunk: string[]) => chunk.slice(1).map((p) => asset(p))],
    ['an asset without a local path', (chunk: string[]) => chunk.map((p, i) => (i === 3 ? { id: 'x' } : asset(p)))],
    ['a reply that is no list', () => null],
  ])('%s fails and stops the import', async (_name, answer) => {
    const imp = importer(answer);
    await expect(importLocalImagesInChunks(paths(30), imp.run)).rejects.toThrow(SHORT_IMPORT);
    expect(imp.calls).toHaveLength(1);
  });
});

const image = (n: number, files: string[], extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id: `r${n}`,
  createdAt: '2026-01-01T00:00:00Z',
  status: 'done',
  mediaType: 'image',
  results: files.map((localPath, index) => ({ index, url: '', localPath })),
  ...extra,
});

function canvas(options: { open?: boolean; busy?: boolean; switchAfterImport?: boolean; viewport?: { x: number; y: number; zoom: number } } = {}) {
  let current = options.open === false ? null : { id: 'p1', name: '海报项目', viewport: options.viewport ?? { x: 0, y: 0, zoom: 1 } };
  const imports: string[][] = [];
  const added: { projectId: string; nodes: CanvasNode[]; edges: CanvasEdge[] }[] = [];
  const port: CanvasPort = {
    current: () => current,
    operationRunning: () => options.busy === true,
    importImages: async (chunk) => {
      imports.push(chunk);
      if (options.switchAfterImport) current = { id: 'p2', name: '另一个', viewport: { x: 0, y: 0, zoom: 1 } };
      return chunk.map((p) => asset(p, { width: 1600, height: 900 }));
    },
    addAndSave: async (projectId, nodes, edges) => void added.push({ projectId, nodes, edges }),
  };
  return { port, imports, added };
}

const same = async (r: HistoryRecord) => r;

describe('addRecordsToCanvas', () => {
  it.each([
    ['no open project', { open: false }, [image(1, ['/a.png'])], '请先打开目标项目并等待当前操作结束。'],
    ['a project operation running', { busy: true }, [image(1, ['/a.png'])], '请先打开目标项目并等待当前操作结束。'],
    ['21 records', {}, Array.from({ length: 21 }, (_, i) => image(i, [`/${i}.png`])), '一次最多加入 20 条图片记录，视频请使用方案继续。'],
    ['a video record', {}, [image(1, ['/a.png']), image(2, [], { mediaType: 'video', video: { url: '', localPath: '/v.mp4' } })], '一次最多加入 20 条图片记录，视频请使用方案继续。'],
    ['records without local images', {}, [image(1, []), image(2, [''])], '这些记录没有可加入画布的本地图片。'],
    ['161 distinct images', {}, Array.from({ length: 17 }, (_, i) => image(i, paths(10, `/r${i}`))).concat([image(99, ['/one-more.png'])]), TOO_MANY_IMAGES],
  ])('%s is refused before anything is imported', async (_name, options, records, message) => {
    const c = canvas(options);
    const refusal = addRecordsToCanvas(records, c.port, same, ids);
    await expect(refusal).rejects.toThrow(message);
    await expect(refusal).rejects.toBeInstanceOf(CanvasAddRefusal);
    expect(c.imports).toEqual([]);
    expect(c.added).toEqual([]);
  });

  it('the open project switched during the import: nothing is added', async () => {
    const c = canvas({ switchAfterImport: true });
    await expect(addRecordsToCanvas([image(1, ['/a.png'])], c.port, same, ids)).rejects.toThrow('当前画布已切换，请在目标画布重新添加。');
    expect(c.added).toEqual([]);
  });

  it('a short import batch fails and adds nothing', async () => {
    const c = canvas();
    c.port.importImages = async (chunk) => chunk.slice(1).map((p) => asset(p));
    await expect(addRecordsToCanvas([image(1, ['/a.png', '/b.png'])], c.port, same, ids)).rejects.toThrow(SHORT_IMPORT);
    expect(c.added).toEqual([]);
  });

  it('distinct images, after recovery, become one selected image node each in a row at ((320 − x)/zoom, (220 − y)/zoom), 24 px apart', async () => {
    const c = canvas({ viewport: { x: -80, y: 20, zoom: 2 } });
    const moved = async (r: HistoryRecord) => (r.id === 'r2' ? image(2, ['/moved/b.png']) : r);
    const result = await addRecordsToCanvas([image(1, ['/a.png', '/b.png']), image(2, ['/b.png']), image(3, ['/a.png'])], c.port, moved, ids);
    expect(result).toEqual({ added: 3, projectName: '海报项目' });
    expect(c.imports).toEqual([['/a.png', '/b.png', '/moved/b.png']]);
    const [{ projectId, nodes }] = c.added as [(typeof c.added)[0]];
    expect(projectId).toBe('p1');
    // 1600 x 900 is wider than 4:3: 312 x 175.5, framed to 320 x 184.
    expect(nodes.map((n) => [n.type, n.position.x, n.position.y, n.width, n.height, n.selected])).toEqual([
      ['image', 200, 100, 320, 184, true],
      ['image', 544, 100, 320, 184, true],
      ['image', 888, 100, 320, 184, true],
    ]);
    expect(nodes[0]!.data).toMatchObject({ kind: 'image', url: '', localPath: '/assets/a.png', asset: { localPath: '/assets/a.png' } });
  });
});
