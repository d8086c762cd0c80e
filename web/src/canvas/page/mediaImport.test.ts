import { describe, expect, it } from 'vitest';
import type { CanvasNode, IdSource } from '../nodes';
import {
  applyPreparedMedia, dropPoint, gridCount, importedNodes, isProjectBundle, isVideoItem, mediaPasteOutcome, prepareMedia, replaceNotice, splitSource, splitTileNodes,
  supportedFiles,
} from './mediaImport';

let counter = 0;
const ids: IdSource = { v4: () => `id-${++counter}`, now: () => 0, random: () => 0.5 };
const n = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data }, ...extra,
});

describe('files and drops', () => {
  it.each([
    [{ mediaKind: 'video' }, true], [{ mediaKind: 'image', localPath: '/a.mp4' }, false], [{ localPath: '/a.MOV' }, true], [{ name: 'x.mp4' }, true], [{ localPath: '/a.png' }, false],
  ])('%o is a video: %s', (item, video) => {
    expect(isVideoItem(item)).toBe(video);
  });
  it('takes the supported files and counts the others', () => {
    expect(supportedFiles(['/a.png', '/b.JPG', '/c.pdf', '/d.webp', '/e.mov', '/f'])).toEqual({
      accepted: ['/a.png', '/b.JPG', '/d.webp', '/e.mov'], notice: '不支持 2 个文件，仅支持 PNG、JPEG、WebP、MP4、MOV。',
    });
    expect(supportedFiles(['/a.png']).notice).toBe('');
  });
  it.each([['/p/x.lumidra-project', true], ['/p/x.lumidra-project/', true], ['C:\\x.lumidra-project\\', true], ['/p/x.png', false]])('%s is a bundle: %s', (p, bundle) => {
    expect(isProjectBundle(p)).toBe(bundle);
  });
  it.each([
    [{ x: 400, y: 200 }, 2, null, { x: 200, y: 100 }],
    [{ x: 400, y: 200 }, 0, null, { x: 400, y: 200 }],
    [{ x: 400, y: 200 }, 2, { scale: 2, offsetLeft: 10, offsetTop: 5 }, { x: 110, y: 55 }],
  ])('drop %o at ratio %s and viewport %o lands at %o', (position, ratio, viewport, point) => {
    expect(dropPoint(position, ratio, viewport)).toEqual(point);
  });
  it('lays imported items side by side, snapped', () => {
    const out = importedNodes([{ width: 100, height: 100 }, { width: 1000, height: 500 }, {}], { x: 10, y: 10 }, false, ids);
    expect(out.map((x) => [x.position.x, x.width])).toEqual([[10, 240], [274, 320], [618, 240]]);
    expect(importedNodes([{}], { x: 10, y: 10 }, true, ids)[0]!.position).toEqual({ x: 0, y: 0 });
  });
});

describe('paste outcomes', () => {
  const view = n('v', 'image', { modelView: { modelId: 'm' } });
  it.each([
    ['nothing on the clipboard', [], undefined, 'empty'],
    ['no target', [{ mediaKind: 'image' }], undefined, 'create'],
    ['a picture onto a 3D view', [{ mediaKind: 'image' }], view, 'blocked'],
    ['a video onto a 3D view', [{ mediaKind: 'video' }], view, 'replace'],
    ['a picture onto a picture', [{ mediaKind: 'image' }], n('i', 'image'), 'replace'],
  ] as const)('%s: %s', (_name, items, target, outcome) => {
    expect(mediaPasteOutcome(items, target)).toBe(outcome);
  });
  it.each([
    [[{ mediaKind: 'image' }, {}], '剪贴板有 2 项，已用第 1 项替换'],
    [[{ mediaKind: 'video' }], '已替换为剪贴板视频，连线保持不变 · Ctrl+Z 可撤销'],
    [[{ mediaKind: 'image' }], '已替换为剪贴板图片，连线保持不变 · Ctrl+Z 可撤销'],
  ])('notice for %o', (items, text) => {
    expect(replaceNotice(items)).toBe(text);
  });
});

describe('media into nodes', () => {
  const services = {
    probeVideo: async (address: string) => ({ width: 640, height: 360, durationSeconds: 3, thumbnail: `thumb:${address}` }),
    measure: async () => ({ width: 300, height: 600 }),
    toAssetUrl: (p: string) => `asset:${p}`,
    toMediaUrl: (p: string) => `media:${p}`,
  };
  it('marks an oversized video without probing, probes others and measures pictures', async () => {
    expect(await prepareMedia({ mediaKind: 'video', localPath: '/big.mp4', sizeBytes: 60_000_000 }, services)).toMatchObject({ mediaError: '参考视频太大，请压缩到 50 MB 以内。' });
    expect(await prepareMedia({ localPath: '/a.mp4' }, services)).toMatchObject({ mediaKind: 'video', durationSeconds: 3, thumbnail: 'thumb:media:/a.mp4' });
    expect(await prepareMedia({ localPath: '/a.png' }, services)).toMatchObject({ width: 300, height: 600 });
    const failing = { ...services, probeVideo: async () => Promise.reject(new Error('读取视频信息超时，请重新导入。')) };
    expect(await prepareMedia({ localPath: '/a.mp4' }, failing)).toMatchObject({ mediaError: '读取视频信息超时，请重新导入。' });
  });
  it('fills a default-sized node with the medium frame, keeps a locked frame', () => {
    const nodes = [n('a', 'image', {}, { width: 240, height: 240 }), n('b', 'image', { locked: true }, { width: 240, height: 240 })];
    const item = { localPath: '/a.png', width: 300, height: 600 };
    const out = applyPreparedMedia(applyPreparedMedia(nodes, 'a', item), 'b', item);
    expect(out[0]).toMatchObject({ width: 180, height: 352, data: { localPath: '/a.png', url: '', mediaKind: 'image' } });
    expect(out[1]).toMatchObject({ width: 240, height: 240 });
  });
});

describe('grid split', () => {
  it.each([['12', 8], ['abc', 1], ['0', 1], ['3', 3], [5.7, 5]])('count %j is %i', (v, count) => {
    expect(gridCount(v)).toBe(count);
  });
  it.each([
    [n('g', 'generate'), ''], [n('g', 'generate', { localPath: '/r.png' }), '/r.png'], [n('i', 'image', { mediaKind: 'video', localPath: '/v.mp4' }), ''],
    [n('i', 'image', { asset: { localPath: '/a.png' } }), '/a.png'],
  ])('source of %o is %j', (node, path) => {
    expect(splitSource(node)).toBe(path);
  });
  it('places 2 x 3 tiles in rows right of the node inside one group', () => {
    const source = n('s', 'image', {}, { position: { x: 100, y: 50 }, width: 300 });
    const tiles = [0, 1].flatMap((row) => [0, 1, 2].map((column) => ({ row, column, width: 100, height: 100, localPath: `/t${row}${column}.png` })));
    const out = splitTileNodes(source, tiles, 2, 3, ids);
    expect(out[0]).toMatchObject({ type: 'group', data: { name: '2 × 3 切图' } });
    expect(out.slice(1).map((x) => [x.position.x, x.position.y])).toEqual([
      [500, 50], [764, 50], [1028, 50], [500, 314], [764, 314], [1028, 314],
    ]);
    expect(splitTileNodes(source, tiles.slice(0, 1), 1, 1, ids)).toHaveLength(1);
  });
});
