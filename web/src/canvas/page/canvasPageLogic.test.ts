import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import { memoryPreferences } from '../../lib/services';
import type { CanvasEdge, CanvasNode, IdSource } from '../nodes';
import {
  buildPresetLayout, contextMenuEntries, fitImageFrames, fitImagesNotice, createDefaults, decorateEdges, isLowDetail, menuModeFor, menuOffers, NodeDecorationCache, presetOrigin, readSnap,
  setLocked, syncRunnerVideoMethods, syncVideoMethods, writeSnap, zoomTier, type ContextMenuInputs,
} from './canvasPageLogic';

let counter = 0;
const ids: IdSource = { v4: () => `id-${++counter}`, now: () => 0, random: () => 0.5 };
const n = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data }, ...extra,
});
const e = (source: string, target: string, data: Record<string, unknown> = { kind: 'reference' }): CanvasEdge => ({ id: `${source}>${target}`, source, target, data });

describe('zoom tiers and low detail', () => {
  it.each([[1.4, 1, false], [1, 1, false], [0.7, 0.5, false], [0.495, 0.33, false], [0.494, 0.33, true], [0.3, 0.25, true], [0.2, 0.2, true], [0.1, 0.2, true]])(
    'zoom %f is tier %f, low detail %s',
    (zoom, tier, low) => {
      expect(zoomTier(zoom)).toBe(tier);
      expect(isLowDetail(zoom)).toBe(low);
    },
  );
  it.each([[undefined, true], ['0', false], ['1', true], ['x', true]])('snap stored as %s is %s', (stored, on) => {
    expect(readSnap(memoryPreferences(stored === undefined ? {} : { 'lumidra.canvasSnap': stored }))).toBe(on);
  });
  it('stores the snap switch', () => {
    const prefs = memoryPreferences();
    writeSnap(prefs, false);
    expect(prefs.dump()).toEqual({ 'lumidra.canvasSnap': '0' });
  });
});

describe('decoration', () => {
  it('classes by state, locks group members and reuses unchanged nodes', () => {
    const cache = new NodeDecorationCache();
    const nodes = [
      n('G', 'group', { locked: true, memberIds: ['a'] }),
      n('a', 'generate', { taskId: 't', status: 'idle' }),
      n('b', 'generate', { status: 'succeeded', results: [] }),
      n('c', 'video', { status: 'pending_confirmation' }),
      n('d', 'video', { status: 'running', phase: 'downloading' }),
    ];
    const states = new Map([['t', { status: 'running' }]]);
    const out = cache.decorate(nodes, { taskStates: states });
    expect(out.map((x) => x.className)).toEqual([
      'canvas-state canvas-state--idle is-locked', 'canvas-state canvas-state--running is-locked', 'canvas-state canvas-state--succeeded',
      'canvas-state canvas-state--unknown', 'canvas-state canvas-state--running',
    ]);
    expect(out.map((x) => x.style?.['--workflow-phase'])).toEqual([undefined, '"执行中"', '"✓ 已完成"', '"待确认"', '"下载中"']);
    expect(out[1]!.data.effectiveLocked).toBe(true);
    expect(out[1]!.draggable).toBe(false);
    expect(cache.decorate(nodes, { taskStates: states })).toBe(out);
    const next = cache.decorate(nodes, { taskStates: new Map([['t', { status: 'succeeded' }]]) });
    expect(next[0]).toBe(out[0]);
    expect(next[1]).not.toBe(out[1]);
  });
  it('marks a running group and workflow steps', () => {
    const out = new NodeDecorationCache().decorate([n('G', 'group'), n('a', 'text')], {
      taskStates: new Map(), runningGroupId: 'G', steps: new Map([['a', { state: 'waiting' }]]),
    });
    expect(out.map((x) => [x.className, x.style?.['--workflow-phase']])).toEqual([
      ['canvas-state canvas-state--running', '"工作流运行中"'],
      ['canvas-state canvas-state--waiting workflow-step workflow-step--waiting', '"等待上游"'],
    ]);
  });
  it('gives the nodes of a canvas drawn in view only their size and connection points unless React Flow has measured them', () => {
    const sized = { width: 240, height: 160 };
    const decorated = (node: CanvasNode, count = 300) => {
      const rest = Array.from({ length: count - 1 }, (_, i) => n(`r${i}`, 'text', {}, sized));
      return new NodeDecorationCache().decorate([node, ...rest], { taskStates: new Map() })[0]!;
    };
    const points = (node: CanvasNode, count = 300) => decorated(node, count).handles;
    const into = { id: 'in', type: 'target', position: 'left', x: -3, y: 77, width: 6, height: 6 };
    const out = { id: 'out', type: 'source', position: 'right', x: 237, y: 77, width: 6, height: 6 };
    expect(points(n('t', 'text', {}, sized))).toEqual([into, out]);
    expect(points(n('i', 'image', {}, sized))).toEqual([out]);
    expect(points(n('m', 'model3d', {}, sized))).toEqual([into]);
    expect(points(n('G', 'group', {}, sized))).toEqual([]);
    expect(points(n('s', 'standard', {}, { width: 260, height: 248 }))).toEqual([{ ...into, y: 121 }, { ...out, x: 257, y: 121 }]);
    // measured by React Flow, or of a size it has to measure, or all drawn anyway: React Flow's own
    expect(points(n('t', 'text', {}, { ...sized, measured: sized }))).toBeUndefined();
    expect(points(n('t', 'text', {}, { width: 240 }))).toBeUndefined();
    expect(points(n('t', 'text', {}, sized), 250)).toBeUndefined();
    expect(decorated(n('t', 'text', {}, sized)).measured).toEqual(sized);
    expect(decorated(n('t', 'text', {}, sized), 250).measured).toBeUndefined();
  });
  it('relates edges upstream of the focus and leaving it', () => {
    const edges = [e('a', 'b'), e('b', 'c'), e('c', 'd'), { id: 'x', source: 'x', target: 'y' }];
    expect(decorateEdges(edges, ['b']).map((x) => x.className)).toEqual(['is-related', 'is-related', 'is-unrelated', 'is-unrelated']);
    const typed = { ...e('a', 'b'), type: 'reference' };
    expect(decorateEdges([typed], [])[0]).toBe(typed);
    const plain = decorateEdges(edges, []);
    expect(plain[3]).toMatchObject({ type: 'reference', data: { kind: 'reference' } });
  });
});

describe('menus', () => {
  const base: ContextMenuInputs = { assistantAvailable: false, hasCopiedNodes: false, runRecordExists: false, readyHelpWrites: 0, readyGenerates: 0, comparableCount: 0 };
  const labels = (menu: CanvasNode[], all: CanvasNode[], over: Partial<ContextMenuInputs> = {}) => contextMenuEntries(menu, all, { ...base, ...over }).map((x) => x.label);
  it('offers the entries of one image node', () => {
    const img = n('i', 'image', { localPath: '/a.png' });
    expect(labels([img], [img], { hasCopiedNodes: true })).toEqual(['切分图片', '原位粘贴已复制节点', '适应图片比例', '锁定节点']);
  });
  it('offers runs, groups and the selection lock with counts', () => {
    const nodes = [n('h', 'helpwrite', { prompt: 'x', status: 'unknown' }), n('g', 'generate', { locked: true })];
    expect(labels(nodes, nodes, { readyHelpWrites: 1, readyGenerates: 0, assistantAvailable: true, comparableCount: 2 })).toEqual([
      '让 AI 处理所选节点', '批量运行帮写（1 可运行）', '重新帮写已选节点', '批量运行生图（0 可运行）', '确认并重试未知结果…', '创建节点组', '比较所选结果',
      '锁定所选节点(2)', '解锁所选节点(2)',
    ]);
  });
  it('offers the group entries, continuing once any run record exists, and no lock entry when all are locked', () => {
    const group = n('G', 'group', { locked: true, memberIds: [] });
    expect(labels([group], [group], { groupId: 'G', runRecordExists: true })).toEqual([
      '继续此工作流', '比较组内结果', '选中组内帮写节点', '选中组内生图节点', '修改组名', '解散节点组', '解锁节点组',
    ]);
  });
  it('unlocks the groups holding unlocked nodes', () => {
    const nodes = [n('G', 'group', { locked: true, memberIds: ['a'] }), n('a', 'text', { locked: true })];
    expect(setLocked(nodes, new Set(['a']), false).map((x) => 'locked' in x.data)).toEqual([false, false]);
    expect(setLocked(nodes, new Set(['a']), true)).toEqual(nodes);
  });
  it.each([['image', 'quote'], ['generate', 'quote'], ['text', 'create'], [undefined, 'create']] as const)('a connection from %s opens %s', (type, mode) => {
    expect(menuModeFor(type)).toBe(mode);
  });
  it('lists kinds per mode', () => {
    expect(menuOffers('quote', 'text')).toBe(false);
    expect(menuOffers('create', 'text')).toBe(true);
    expect(menuOffers('create', 'image')).toBe(false);
  });
});

describe('defaults and presets', () => {
  const image: CatalogModel = { id: 'img', status: 'enabled', aspects: ['3:4', '1:1'], imageSizes: ['1K', '2K'] };
  const refImage: CatalogModel = { id: 'ref', status: 'enabled', aspects: ['1:1'], imageSizes: [], capabilities: { supportsImageReferences: true } };
  const textVideo: CatalogModel = { id: 'tv', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['text'], supportsTextToVideo: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [4, 8] } };
  const flVideo: CatalogModel = { id: 'fl', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['first_last'], supportsImageReferences: true, aspectRatios: ['9:16'], resolutions: ['1080p'] } };
  it('gives new nodes the first usable models', () => {
    expect(createDefaults('generate', [image], [])).toEqual({ model: 'img', aspect: '3:4', resolution: '2K', count: 1 });
    expect(createDefaults('generate', [], [])).toEqual({});
    expect(createDefaults('video', [], [flVideo, textVideo])).toMatchObject({ model: 'tv', aspect: '16:9', resolution: '720p', durationSeconds: 4, method: 'text' });
    expect(createDefaults('video', [], [flVideo])).toMatchObject({ model: '', durationSeconds: 5, method: 'text' });
  });
  it('lays the reference preset out with a model taking references', () => {
    const out = buildPresetLayout('reference-image', { x: 100, y: 50 }, [image, refImage], [], ids);
    expect(out.nodes.map((x) => [x.type, x.position])).toEqual([['image', { x: 100, y: 50 }], ['generate', { x: 520, y: 50 }]]);
    expect(out.nodes[1]!.data).toMatchObject({ model: 'ref', aspect: '1:1', resolution: 'default', count: 1 });
    expect(out.edges[0]).toMatchObject({ source: out.nodes[0]!.id, target: out.nodes[1]!.id, data: { kind: 'reference' } });
  });
  it('lays the first-last video preset out with its frame roles', () => {
    const out = buildPresetLayout('first-last-video', { x: 0, y: 0 }, [], [textVideo, flVideo], ids);
    expect(out.nodes.map((x) => x.position)).toEqual([{ x: 0, y: 0 }, { x: 0, y: 264 }, { x: 420, y: 155 }]);
    expect(out.nodes[2]!.data).toMatchObject({ model: 'fl', method: 'first_last', aspect: '9:16', resolution: '1080p' });
    expect(out.edges.map((x) => x.data?.frameRole)).toEqual(['first', 'last']);
  });
  it('moves the preset origin right of every node', () => {
    expect(presetOrigin({ x: 10, y: 20 }, [n('a', 'text', {}, { position: { x: 300, y: 0 }, width: 200, measured: { width: 250 } })])).toEqual({ x: 650, y: 20 });
  });
  it('keeps a video method in line with its inputs', () => {
    const omni: CatalogModel = { id: 'om', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['omni', 'text'], supportsImageReferences: true, supportsTextToVideo: true } };
    const nodes = [n('i', 'image', { localPath: '/a.png' }), n('v', 'video', { model: 'om', method: 'text' }), n('w', 'video', { model: '', method: 'text' })];
    const out = syncVideoMethods(nodes, [e('i', 'v'), e('i', 'w')], [omni]);
    expect(out.map((x) => x.data.method)).toEqual([undefined, 'omni', 'text']);
    expect(syncVideoMethods(out, [e('i', 'v')], [omni])).toBe(out);
  });
  it('syncs the runner\'s nodes as they are now, keeping a write that landed after the render, and writes nothing when all are in line', () => {
    const omni: CatalogModel = { id: 'om', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['omni', 'text'], supportsImageReferences: true, supportsTextToVideo: true } };
    const rendered = [n('i', 'image', { localPath: '/a.png' }), n('v', 'video', { model: 'om', method: 'text' }), n('g', 'generate')];
    // After the render, a task was accepted into the generation node.
    const runner = { nodes: rendered.map((x) => (x.id === 'g' ? { ...x, data: { ...x.data, taskIds: ['t-1'] } } : x)), edges: [e('i', 'v')], writes: 0,
      setNodes(next: CanvasNode[]) { this.nodes = next; this.writes += 1; } };
    syncRunnerVideoMethods(runner, [omni]);
    expect(runner.nodes.map((x) => [x.id, x.data.method, x.data.taskIds])).toEqual([['i', undefined, undefined], ['v', 'omni', undefined], ['g', undefined, ['t-1']]]);
    syncRunnerVideoMethods(runner, [omni]);
    expect(runner.writes).toBe(1);
  });
});

describe('fit images', () => {
  it('frames unlocked images by their aspect around their centre and counts the locked ones', () => {
    const nodes = [
      n('a', 'image', {}, { position: { x: 0, y: 0 }, width: 240, height: 240 }),
      n('b', 'image', { locked: true }, { position: { x: 0, y: 0 } }),
      n('c', 'text'),
    ];
    const out = fitImageFrames(nodes, new Set(['a', 'b', 'c']), new Map([['a', { width: 300, height: 600 }], ['b', { width: 300, height: 600 }]]));
    expect(out.skipped).toBe(1);
    expect(out.nodes[0]).toMatchObject({ width: 180, height: 352, position: { x: 30, y: -56 } });
    expect(out.nodes[1]).toBe(nodes[1]);
    expect(fitImagesNotice(1)).toBe('适应图片比例 · Ctrl+Z 可撤销 · 跳过 1 个已锁定节点');
    expect(fitImagesNotice(0)).toBe('适应图片比例 · Ctrl+Z 可撤销');
  });
});
