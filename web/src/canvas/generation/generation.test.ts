import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import type { StandardRecord } from '../../pages/standards/records';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { PreviewLoader, previewSizeFor, type Preview } from './previewLoader';
import {
  batchReadiness, classifyWriteError, composeGenerateRequest, countStandardInputs, helpWriteButtonMode, helpWriteContext, nodeReadiness,
  PRODUCT_PHOTO_TEXT, runWithConcurrency,
} from './rules';

const n = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data }, ...extra,
});
const e = (source: string, target: string, kind: string): CanvasEdge => ({ id: `${source}>${target}`, source, target, data: { kind } });
const model: CatalogModel = {
  id: 'm', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 12 }],
  capabilities: { supportsImageReferences: true, maxImageReferences: 3 },
};
const unpriced: CatalogModel = { ...model, id: 'u', prices: [] };
const models = [model, unpriced];
const standard = (over: Partial<StandardRecord> = {}): StandardRecord => ({
  id: 's1', name: '主图', version: 2, status: 'active', updatedAt: '', rules: [' 白底 ', ''], versions: [], tags: [],
  images: [{ id: 'a', localPath: '/std/a.png', role: 'style', title: 't', note: 'n', enabled: true, sortOrder: 0 }], ...over,
});
const gen = (data: Record<string, unknown> = {}) => n('g', 'generate', { prompt: '一双鞋', model: 'm', aspect: '1:1', resolution: '2K', count: 2, ...data });
const pic = (id: string, path = `/${id}.png`, data: Record<string, unknown> = {}) => n(id, 'image', { localPath: path, ...data });

describe('readiness', () => {
  const chain = (hwData: Record<string, unknown> = {}) => {
    const nodes = [pic('p'), n('s', 'standard', { standardId: 's1', targetLength: 500 }), n('h', 'helpwrite', { prompt: '写好的', ...hwData }), gen({ prompt: '' })];
    const edges = [e('p', 's', 'image_input'), e('s', 'h', 'standard_context'), e('h', 'g', 'prompt')];
    return { nodes, edges };
  };
  it('is ready with its images and credits', () => {
    expect(nodeReadiness([gen()], [], 'g', models, [], true)).toEqual({ ready: true, reason: '准备就绪', targetIds: ['g'], images: 2, credits: 24 });
  });
  it.each([
    ['a missing node', [gen()], [], 'x', true, '节点已移除', []],
    ['a text node', [n('t', 'text')], [], 't', true, '请选择图片生成节点', ['t']],
    ['a busy node', [gen({ status: 'pending_confirmation' })], [], 'g', true, '任务正在处理或结果待确认', ['g']],
    ['a catalogue not ready', [gen()], [], 'g', false, '等待模型目录同步后核对参数和价格', ['g']],
    ['an empty text source', [n('t', 'text', { text: ' ' }), gen()], [e('t', 'g', 'prompt')], 'g', true, '请先在生图节点里填写画面描述。', ['t']],
    ['an unreadable reference', [n('r', 'image'), gen()], [e('r', 'g', 'reference')], 'g', true, '参考图没有可用的图片文件，请先在源素材节点导入或生成图片。', ['r']],
    ['an unknown aspect', [gen({ aspect: '9:16' })], [], 'g', true, '生图参数不支持，请检查模型、画幅和清晰度后重试。', ['g']],
    ['a model gone', [gen({ model: 'gone' })], [], 'g', true, '当前没有可用模型，或所选模型已下线。', ['g']],
    ['too many references', [...['a', 'b', 'c', 'd'].map((id) => pic(id)), gen()], ['a', 'b', 'c', 'd'].map((id) => e(id, 'g', 'reference')), 'g', true, '参考图数量超过当前模型上限，请删除多余引用或切换模型。', ['g']],
    ['no price', [gen({ model: 'u' })], [], 'g', true, '当前参数暂未定价，请调整参数', ['g']],
  ] as const)('refuses %s', (_name, nodes, edges, id, catalogReady, reason, targets) => {
    expect(nodeReadiness([...nodes], [...edges], id, models, [], catalogReady)).toMatchObject({ ready: false, reason, targetIds: targets });
  });

  it('refuses a generate node whose help-write inputs changed since writing, pointing at the help-write node', () => {
    const { nodes, edges } = chain();
    const context = helpWriteContext(nodes, edges, 'h', [standard()]);
    if (!context.ok) throw new Error(context.reason);
    const written = nodes.map((x) => (x.id === 'h' ? { ...x, data: { ...x.data, inputSignature: context.context.signature } } : x));
    expect(nodeReadiness(written, edges, 'g', models, [standard()], true).ready).toBe(true);
    expect(nodeReadiness(written, edges, 'g', models, [standard({ version: 3 })], true)).toMatchObject({
      ready: false, reason: '图片、规范、字数或变化程度已变化，请重新帮写', targetIds: ['h'],
    });
  });

  it('skips busy or written help-write nodes unless rerun', () => {
    const { nodes, edges } = chain();
    expect(nodeReadiness(nodes, edges, 'h', models, [standard()], true).reason).toBe('已有提示词，需明确选择重新帮写');
    expect(nodeReadiness(nodes, edges, 'h', models, [standard()], true, true)).toMatchObject({ ready: true, targetIds: [] });
    expect(nodeReadiness(chain({ status: 'unknown' }).nodes, edges, 'h', models, [standard()], true, true).reason).toBe('任务正在处理或结果未知');
    expect(nodeReadiness(nodes, edges, 'h', models, [standard({ status: 'archived' })], true, true)).toMatchObject({ reason: '请选择可用规范', targetIds: ['s'] });
  });

  it('sums the ready ones of a selection', () => {
    const nodes = [gen({}), { ...gen({ model: 'u' }), id: 'g2' }, n('t', 'text')].map((x) => ({ ...x, selected: true }));
    const out = batchReadiness(nodes, [], 'generate', models, [], true);
    expect(out).toMatchObject({ runnableIds: ['g'], totalImages: 2, totalCredits: 24 });
    expect(out.skipped).toEqual([{ id: 'g2', reason: '当前参数暂未定价，请调整参数', targetIds: ['g2'] }]);
  });
});

describe('help-write signature', () => {
  const build = (order: string[], sData: Record<string, unknown> = {}) => {
    const nodes = [pic('p1'), pic('p2'), n('s', 'standard', { standardId: 's1', targetLength: 480, ...sData }), n('h', 'helpwrite')];
    const edges = [...order.map((id) => e(id, 's', 'image_input')), e('s', 'h', 'standard_context')];
    return { nodes, edges };
  };
  const sig = (order = ['p1', 'p2'], sData: Record<string, unknown> = {}, std = standard()) => {
    const { nodes, edges } = build(order, sData);
    const out = helpWriteContext(nodes, edges, 'h', [std]);
    if (!out.ok) throw new Error(out.reason);
    return out.context;
  };
  it('composes the writing input and rounds the length', () => {
    const c = sig();
    expect(c).toMatchObject({ sourcePaths: ['/p1.png', '/p2.png'], referencePaths: ['/p1.png', '/p2.png', '/std/a.png'], targetLength: 500, rules: ['白底'] });
    expect(c.input.description).toBe('根据参考图与规范写一组可用于图片生成的提示词。');
  });
  it('stays the same for the same inputs and changes with each of them', () => {
    const same = sig().signature;
    expect(sig().signature).toBe(same);
    for (const other of [
      sig(['p2', 'p1']), sig(undefined, { targetLength: 800 }), sig(undefined, { temperature: 0.3 }),
      sig(undefined, {}, standard({ version: 3 })), sig(undefined, {}, standard({ rules: ['黑底'] })),
    ]) expect(other.signature).not.toBe(same);
  });
  it.each([
    ['no standard', (nodes: CanvasNode[], edges: CanvasEdge[]) => ({ nodes, edges: edges.filter((x) => x.data?.kind !== 'standard_context') }), '请先连接规范节点'],
    ['no pictures', (nodes: CanvasNode[], edges: CanvasEdge[]) => ({ nodes, edges: edges.filter((x) => x.data?.kind !== 'image_input') }), '请先给规范节点连接图片'],
    ['a picture without a file', (nodes: CanvasNode[], edges: CanvasEdge[]) => ({ nodes: nodes.map((x) => (x.id === 'p1' ? pic('p1', '') : x)), edges }), '所连接图片没有可用的本地文件'],
  ])('fails with %s', (_name, change, reason) => {
    const built = build(['p1', 'p2']);
    const { nodes, edges } = change(built.nodes, built.edges);
    expect(helpWriteContext(nodes, edges, 'h', [standard()])).toEqual({ ok: false, reason });
  });
});

describe('3D product references', () => {
  const cam = (x: number) => ({ position: [x, 1, 1], target: [0, 0, 0], fov: 40, frame: [3, 2] });
  const view = (id: string, x: number, mode?: string) =>
    pic(id, `/${id}.png`, { modelView: { modelId: 'w', camera: cam(x), referenceMode: mode, referencePaths: ['/photo.png'] } });
  it('divides the work between the views and the photos', () => {
    const nodes = [view('v1', 1, 'depth'), pic('photo'), view('v2', 1), gen({ prompt: '放在桌上' })];
    const edges = ['v1', 'photo', 'v2'].map((id) => e(id, 'g', 'reference'));
    const out = composeGenerateRequest(nodes, edges, 'g', models);
    expect(out.ok && out.request.prompt).toBe(
      `产品参考分工：图1是深度图，仅控制视角、朝向、构图、透视与遮挡；图3是白模，仅控制视角、朝向、构图、透视与遮挡。图2${PRODUCT_PHOTO_TEXT}\n画面要求：放在桌上`,
    );
    expect(out.ok && out.request).toMatchObject({ referencePaths: ['/v1.png', '/photo.png', '/v2.png'], useReferenceImages: true, credits: 12, count: 2 });
  });
  it.each([
    ['two cameras', [view('v1', 1), view('v2', 2), pic('photo')], ['v1', 'v2', 'photo'], '3D参考图的产品或视角不一致，请保留同一构图的白模、深度图或线稿。'],
    ['no product photo', [view('v1', 1)], ['v1'], '请同时连接原产品实拍照片，用于保留产品结构与细节。'],
  ])('refuses %s', (_name, refs, order, reason) => {
    const nodes = [...refs, gen()];
    const edges = order.map((id) => e(id, 'g', 'reference'));
    expect(nodeReadiness(nodes, edges, 'g', models, [], true).reason).toBe(reason);
  });
});

describe('help-write states and errors', () => {
  it.each([
    [{ status: 'running', prompt: 'x' }, 'busy'], [{ status: 'unknown' }, 'confirm_unknown'], [{ prompt: ' x ' }, 'overwrite'], [{ prompt: ' ' }, 'run'],
  ])('button mode of %o is %s', (data, mode) => {
    expect(helpWriteButtonMode(data)).toBe(mode);
  });
  it.each([
    ['请求超时', 'unknown'], ['network error', 'unknown'], ['连接失败：超时', 'failed'], ['HTTP 502 timeout', 'failed'], ['结果尚未确认', 'unknown'], ['额度不足', 'failed'],
  ])('%s leaves the node %s', (message, status) => {
    const out = classifyWriteError(new Error(message));
    expect(out.status).toBe(status);
    expect(out.errorText).toBe(status === 'unknown' ? `${message} 结果尚未确认，请确认后重试。` : message);
  });
  it('runs at most the limit at once and collects failures', async () => {
    let running = 0;
    let peak = 0;
    const failures = await runWithConcurrency([1, 2, 3, 4, 5], 2, async (id) => {
      running += 1;
      peak = Math.max(peak, running);
      await Promise.resolve();
      running -= 1;
      if (id % 2 === 0) throw new Error(`bad ${id}`);
    });
    expect(peak).toBe(2);
    expect(failures.map((f) => f.id)).toEqual([2, 4]);
  });
  it('counts standard inputs without videos', () => {
    const nodes = [pic('a'), pic('b', '/a.png'), pic('c', ''), pic('v', '/v.mp4', { mediaKind: 'video' }), n('s', 'standard')];
    const edges = ['a', 'b', 'c', 'v'].map((id) => e(id, 's', 'image_input'));
    expect(countStandardInputs(nodes, edges).get('s')).toEqual({ connected: 3, usable: 1, missing: 1 });
  });
});

describe('preview loader', () => {
  const setup = () => {
    const calls: { path: string; size: number; priority: boolean; resolve: (p: Preview) => void; reject: (e: Error) => void }[] = [];
    let now = 0;
    const loader = new PreviewLoader({
      getImagePreview: (args) => new Promise((resolve, reject) => calls.push({ ...args, resolve, reject })),
      now: () => now,
    });
    return { loader, calls, tick: (ms: number) => (now += ms) };
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('keeps four in flight, puts priority first and drops requests nobody waits for', async () => {
    const { loader, calls } = setup();
    const got: string[] = [];
    for (const p of ['a', 'b', 'c', 'd', 'e']) loader.requestPreview(p, 256, false, (x) => got.push(x?.path ?? 'none'));
    const withdraw = loader.requestPreview('f', 256, false, () => got.push('f'));
    loader.requestPreview('g', 256, true, (x) => got.push(x?.path ?? 'none'));
    loader.requestPreview('e', 256, true, () => undefined);
    withdraw();
    expect(calls.map((c) => c.path)).toEqual(['a', 'b', 'c', 'd']);
    calls[0]!.resolve({ path: '/p/a' });
    calls[1]!.reject(new Error('x'));
    await settle();
    expect(calls.map((c) => c.path)).toEqual(['a', 'b', 'c', 'd', 'e', 'g']);
    expect(calls[4]!.priority).toBe(true);
    calls.slice(2).forEach((c) => c.resolve({ path: `/p/${c.path}` }));
    await settle();
    expect(calls).toHaveLength(6);
    expect(got).toEqual(['/p/a', 'none', '/p/c', '/p/d', '/p/e', '/p/g']);
    expect(loader.activeRequests).toBe(0);
  });

  it('answers a repeat within 5 s from the cache and asks again after', async () => {
    const { loader, calls, tick } = setup();
    loader.requestPreview('a', 512, false, () => undefined);
    calls[0]!.resolve({ path: '/p/a' });
    await settle();
    const got: unknown[] = [];
    tick(4999);
    loader.requestPreview('a', 512, false, (p) => got.push(p));
    expect(got).toEqual([{ path: '/p/a' }]);
    expect(calls).toHaveLength(1);
    tick(1);
    loader.requestPreview('a', 512, false, () => undefined);
    expect(calls).toHaveLength(2);
  });

  it('keeps the 600 newest previews', async () => {
    const { loader, calls } = setup();
    for (let i = 0; i < 601; i++) {
      loader.requestPreview(`p${i}`, 256, false, () => undefined);
      calls[i]!.resolve({ path: `/x/${i}` });
      await settle();
    }
    expect(loader.cachedCount).toBe(600);
    loader.requestPreview('p0', 256, false, () => undefined);
    expect(calls).toHaveLength(602);
  });

  it.each([
    [300, 512, 512], [100, 512, 256], [600, 512, 1024], [500, null, 512], [2000, null, 1024],
  ])('needs %i with %s in use: %i', (need, current, size) => {
    expect(previewSizeFor(need, current)).toBe(size);
  });
});
