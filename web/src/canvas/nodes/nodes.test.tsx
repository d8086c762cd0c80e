import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { ReactFlowProvider } from '@xyflow/react';
import { useSyncExternalStore } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import type { JsonObject } from '../../lib/values';
import { runnerActions } from '../../testing/nodeActions';
import { composeGenerateRequest } from '../generation/rules';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { memoryRunner } from '../page/runnerPort';
import { dropSlot, moveToSlot, placeComposerDock } from './composerLogic';
import { GenerateNode } from './GenerateNode';
import { NodeDetailDialog, standardStateLine } from './NodeDetailDialog';
import { TextNode, variationText } from './PromptNodes';
import { VideoNode, videoParamsSummary } from './VideoNode';
import { patchNodeData } from '../nodeActions/nodeEdits';

afterEach(cleanup);

const n = (id: string, type: string, data: JsonObject = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, width: 320, height: 320, data: { kind: type, ...data } });
const refEdge = (source: string, target = 'g', data: JsonObject = {}): CanvasEdge => ({ id: `${source}>${target}`, source, target, data: { kind: 'reference', ...data } });
const pic = (id: string) => n(id, 'image', { localPath: `/${id}.png`, asset: { name: `${id}.png` } });
const imageModel: CatalogModel = { id: 'm', name: '图像一号', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } };

/** A node body over an in-memory runner, drawn again on every change, inside a canvas page's frame. */
function mount(kind: 'generate' | 'video', nodes: CanvasNode[], edges: CanvasEdge[], options: { videoModels?: CatalogModel[]; selected?: boolean } = {}) {
  const runner = memoryRunner(nodes, edges);
  const made = runnerActions(runner, {
    catalogModels: [imageModel], videoCatalogModels: options.videoModels ?? [], activeComposerNodeId: options.selected ? null : 'g', singleSelectedNodeId: options.selected ? 'g' : null,
  });
  const Body = kind === 'generate' ? GenerateNode : VideoNode;
  function Shown() {
    useSyncExternalStore(runner.subscribe, runner.getSnapshot);
    const node = runner.nodes.find((x) => x.id === 'g')!;
    return <Body node={node} actions={made.actions} />;
  }
  render(
    <ReactFlowProvider>
      <div className="canvas-page">
        <div className="canvas-flow" />
        <div className="react-flow__node" data-id="g">
          <Shown />
        </div>
      </div>
    </ReactFlowProvider>,
  );
  return { runner, calls: made.calls };
}

describe('the text node zoomed out', () => {
  function mountText(text: string, lowDetail: boolean) {
    const runner = memoryRunner([n('t', 'text', { text })], []);
    const { actions } = runnerActions(runner, { lowDetail });
    function Shown() {
      useSyncExternalStore(runner.subscribe, runner.getSnapshot);
      return <TextNode id="t" data={runner.nodes[0]!.data} actions={actions} />;
    }
    render(<Shown />);
    return runner;
  }

  it('draws its text plain, and becomes the field while it has focus', () => {
    const runner = mountText('第一行\n第二行', true);
    const plain = screen.getByRole('textbox', { name: '文本内容' });
    expect(plain.tagName).toBe('DIV');
    expect(plain.textContent).toBe('第一行\n第二行');
    expect(document.querySelector('textarea')).toBeNull();
    act(() => plain.focus());
    const field = screen.getByRole('textbox', { name: '文本内容' }) as HTMLTextAreaElement;
    expect(field.tagName).toBe('TEXTAREA');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: '改过' } });
    expect(runner.nodes[0]!.data.text).toBe('改过');
    act(() => field.blur());
    expect(screen.getByRole('textbox', { name: '文本内容' }).tagName).toBe('DIV');
    expect(screen.getByRole('textbox', { name: '文本内容' }).textContent).toBe('改过');
  });

  it.each([
    ['zoomed out and empty: the placeholder, drawn plain', true, 'DIV', '提示词、需求或备注'],
    ['at full detail: the field itself', false, 'TEXTAREA', ''],
  ])('%s', (_case, lowDetail, tag, shown) => {
    mountText('', lowDetail);
    const box = screen.getByRole('textbox', { name: '文本内容' });
    expect(box.tagName).toBe(tag);
    expect(box.textContent).toBe(shown);
  });
});

describe('where the composer dock goes', () => {
  const canvas = { width: 1000, height: 800 };
  it.each([
    ['below the body, centred', { left: 400, top: 100, width: 200, height: 200 }, null, 300, { left: 220, top: 314, width: 560, maxHeight: 776 }],
    ['below a strip that reaches lower', { left: 400, top: 100, width: 200, height: 200 }, 360, 300, { left: 220, top: 374, width: 560, maxHeight: 776 }],
    ['above the node when it does not fit below', { left: 400, top: 500, width: 200, height: 200 }, null, 300, { left: 220, top: 186, width: 560, maxHeight: 776 }],
    ['kept 12 px inside at the left', { left: -100, top: 100, width: 200, height: 200 }, null, 300, { left: 12, top: 314, width: 560, maxHeight: 776 }],
  ])('%s', (_name, body, strip, height, place) => {
    expect(placeComposerDock(canvas, body, strip, height)).toEqual(place);
  });
  // when neither below nor above has room: beside the node, never over its head nor the boxes to avoid
  const tools = { left: 12, top: 12, width: 600, height: 40 };
  const lane = { left: 648, top: 500, width: 340, height: 288 };
  it.each([
    ['beside on the right, level with the node', { left: 100, top: 200, width: 200, height: 500 }, 600, {}, { left: 314, top: 188, width: 560, maxHeight: 600 }],
    ['beside on the left when the right has no room', { left: 700, top: 200, width: 200, height: 500 }, 600, {}, { left: 126, top: 188, width: 560, maxHeight: 600 }],
    ['below the top tools, squeezed', { left: 100, top: 30, width: 200, height: 740 }, 760, { obstacles: [tools] }, { left: 314, top: 64, width: 560, maxHeight: 724 }],
    ['below a centred place in the lane: moved clear of it', { left: 700, top: 100, width: 200, height: 300 }, 300, { obstacles: [lane] }, { left: 76, top: 414, width: 560, maxHeight: 776 }],
    ['no side clears the node: under its head', { left: 250, top: 100, width: 500, height: 600 }, 700, { headBottom: 140 }, { left: 428, top: 154, width: 560, maxHeight: 634 }],
  ])('%s', (_name, body, height, avoid, place) => {
    expect(placeComposerDock(canvas, body, null, height, avoid)).toEqual(place);
  });
  it('narrows to the canvas but never below 240 px', () => {
    expect(placeComposerDock({ width: 300, height: 300 }, { left: 0, top: 0, width: 100, height: 100 }, null, 100).width).toBe(276);
    expect(placeComposerDock({ width: 200, height: 150 }, { left: 0, top: 0, width: 100, height: 100 }, null, 100)).toMatchObject({ width: 240, maxHeight: 180 });
  });
});

describe('dropping a dragged card', () => {
  it.each([
    ['before the first', 5, 0],
    ['between', 35, 1],
    ['after the last', 99, 3],
  ])('finds the slot %s', (_name, x, slot) => {
    expect(dropSlot([10, 40, 70], x)).toBe(slot);
  });
  it.each([
    [0, 3, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [1, 2, ['a', 'b', 'c']],
  ])('moves item %i into slot %i', (from, slot, order) => {
    expect(moveToSlot(['a', 'b', 'c'], from, slot)).toEqual(order);
  });
});

describe('the image composer', () => {
  const graph = () => ({ nodes: [pic('a'), pic('b'), pic('c'), n('g', 'generate', { prompt: '', model: 'm', aspect: '1:1', resolution: '2K', count: 1 })], edges: [refEdge('a'), refEdge('b'), refEdge('c')] });
  const requestPaths = (runner: ReturnType<typeof memoryRunner>) => {
    const out = composeGenerateRequest(runner.nodes, runner.edges, 'g', [imageModel]);
    return 'request' in out ? out.request.referencePaths : out;
  };

  it('reorders references with Alt + arrow keys, announces it, and the request follows the new order', () => {
    const { nodes, edges } = graph();
    const { runner } = mount('generate', [...nodes.slice(0, 3), { ...nodes[3]!, data: { ...nodes[3]!.data, prompt: '鞋' } }], edges);
    const dock = screen.getByRole('region', { name: '图片创作坞' });
    fireEvent.keyDown(within(dock).getByRole('button', { name: '查看参考图 1：a.png' }), { key: 'ArrowRight', altKey: true });
    expect(requestPaths(runner)).toEqual(['/b.png', '/a.png', '/c.png']);
    expect(within(dock).getByText('参考图 1 已移到第 2 位，共 3 张')).toBeTruthy();
    // the first card cannot move further left
    fireEvent.keyDown(within(dock).getByRole('button', { name: '查看参考图 1：b.png' }), { key: 'ArrowLeft', altKey: true });
    expect(requestPaths(runner)).toEqual(['/b.png', '/a.png', '/c.png']);
  });

  it('moves a card dragged past its neighbours to the drop slot; a drag cancelled by Esc changes nothing', () => {
    const { nodes, edges } = graph();
    const { runner } = mount('generate', [...nodes.slice(0, 3), { ...nodes[3]!, data: { ...nodes[3]!.data, prompt: '鞋' } }], edges);
    const cards = () => [...document.querySelectorAll<HTMLElement>('.canvas-reference-card')];
    // cards 80 px apart: middles at 40, 120, 200
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const at = cards().indexOf(this);
      return { left: at * 80, width: 72, top: 0, height: 72, right: at * 80 + 72, bottom: 72, x: at * 80, y: 0, toJSON() {} } as DOMRect;
    });
    try {
      const first = cards()[0]!;
      fireEvent.pointerDown(first, { button: 0, clientX: 40, clientY: 30, pointerId: 1 });
      fireEvent.pointerMove(first, { clientX: 42, clientY: 30, pointerId: 1 });
      expect(first.classList.contains('is-dragging')).toBe(false);
      fireEvent.pointerMove(first, { clientX: 230, clientY: 30, pointerId: 1 });
      fireEvent.keyDown(window, { key: 'Escape' });
      fireEvent.pointerUp(first, { clientX: 230, clientY: 30, pointerId: 1 });
      expect(requestPaths(runner)).toEqual(['/a.png', '/b.png', '/c.png']);

      fireEvent.pointerDown(cards()[0]!, { button: 0, clientX: 40, clientY: 30, pointerId: 2 });
      fireEvent.pointerMove(cards()[0]!, { clientX: 160, clientY: 30, pointerId: 2 });
      fireEvent.pointerUp(cards()[0]!, { clientX: 160, clientY: 30, pointerId: 2 });
      expect(requestPaths(runner)).toEqual(['/b.png', '/a.png', '/c.png']);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('holds the generate button with the readiness text until a prompt is written, then runs through the page', () => {
    const { nodes, edges } = graph();
    const { runner, calls } = mount('generate', nodes, edges);
    const run = screen.getByRole('button', { name: '生成图片' }) as HTMLButtonElement;
    expect([run.disabled, run.title]).toEqual([true, '请先在生图节点里填写画面描述。']);
    fireEvent.change(screen.getByRole('textbox', { name: '画面描述' }), { target: { value: '白底运动鞋' } });
    expect(runner.nodes.find((x) => x.id === 'g')!.data.prompt).toBe('白底运动鞋');
    expect([run.disabled, run.title]).toEqual([false, '准备就绪']);
    expect(screen.getByText('约 10 图币')).toBeTruthy();
    fireEvent.click(run);
    expect(calls.generate).toEqual(['g']);
  });

  it('shows a linked help-write prompt read-only and collapsed to its first line', () => {
    const nodes = [n('h', 'helpwrite', { prompt: '\n第一行\n第二行' }), n('g', 'generate', { model: 'm', aspect: '1:1', resolution: '2K' })];
    const { calls } = mount('generate', nodes, [{ id: 'p', source: 'h', target: 'g', data: { kind: 'prompt' } }]);
    expect(screen.getByText('第一行')).toBeTruthy();
    expect(screen.queryByRole('textbox', { name: '画面描述' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '帮写提示词' }));
    expect(calls.toggleLinkedPrompt).toEqual(['g']);
  });
});

describe('the result strip', () => {
  const results = Array.from({ length: 8 }, (_, i) => ({ id: `r${i}`, taskId: `t${i}`, batch: i < 4 ? 1 : 2, state: 'succeeded', url: '', localPath: `/r${i}.png`, createdAt: '' }));
  it('shows five of eight with an older selected result in the fifth place, and selects by the ledger order', () => {
    const { calls } = mount('generate', [n('g', 'generate', { model: 'm', results, selectedResultId: 'r3', localPath: '/r3.png', resultBatch: 2 })], []);
    const strip = screen.getByLabelText('生成结果，共 8 张');
    const picks = within(strip).getAllByRole('button', { name: /设为当前图/ });
    expect(picks.map((b) => b.getAttribute('aria-label'))).toEqual(['结果 1/8，设为当前图', '结果 2/8，设为当前图', '结果 3/8，设为当前图', '结果 4/8，设为当前图', '结果 8/8，设为当前图']);
    expect(picks[4]!.getAttribute('aria-pressed')).toBe('true');
    expect(within(strip).getByRole('button', { name: '展开剩余 3 张结果' }).textContent).toBe('+3');
    // the page picks by the index in the ledger's display order, not in the strip
    fireEvent.click(picks[4]!);
    expect(calls.selectGenerateResult).toEqual([['g', 7]]);
  });
});

describe('the result preview', () => {
  const results = [
    { id: 'r0', taskId: 't0', batch: 1, state: 'succeeded', url: '', localPath: '/r0.png', createdAt: '' },
    { id: 'r1', taskId: 't1', batch: 1, state: 'failed', url: '', localPath: '', createdAt: '' },
    { id: 'r2', taskId: 't2', batch: 1, state: 'succeeded', url: '', localPath: '/r2.png', createdAt: '' },
  ];
  const shown = (selected: boolean) =>
    mount('generate', [pic('a'), n('g', 'generate', { model: 'm', results, selectedResultId: 'r2', localPath: '/r2.png' })], [refEdge('a')], { selected });

  it('zooms with the keys and the bar only while it is the one selected node, and resets', () => {
    shown(true);
    const area = screen.getByRole('button', { name: '放大查看生成结果' });
    fireEvent.keyDown(area, { key: '+' });
    expect(screen.getByText('125%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '放大图片' }));
    expect(screen.getByText('156%')).toBeTruthy();
    fireEvent.keyDown(area, { key: '0' });
    expect(screen.getByText('100%')).toBeTruthy();
    fireEvent.keyDown(area, { key: '-' });
    expect(screen.getByText('100%')).toBeTruthy();
    cleanup();
    shown(false);
    fireEvent.keyDown(screen.getByRole('button', { name: '放大查看生成结果' }), { key: '+' });
    expect(document.querySelector('.canvas-result-hud')).toBeNull();
  });

  it('opens the viewer on the current result, then the other finished results, then the references', () => {
    const { calls } = shown(false);
    fireEvent.keyDown(screen.getByRole('button', { name: '放大查看生成结果' }), { key: 'Enter' });
    const [, , , sources] = calls.openViewer![0] as [string, string, string, { src: string; label: string }[]];
    expect(sources.map((x) => [x.src, x.label])).toEqual([
      ['/asset/%2Fr2.png', '当前结果'],
      ['/asset/%2Fr0.png', '生成结果'],
      ['/asset/%2Fa.png', 'a.png'],
    ]);
  });
});

describe('the video composer input cards', () => {
  const i2v: CatalogModel = { id: 'i2v', name: '首尾帧', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['text', 'i2v'], supportsTextToVideo: true, supportsImageReferences: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] }, prices: [{ quality: '720p:5', credits: 30 }] };
  const omni: CatalogModel = { id: 'omni', name: '全能', mediaType: 'video', status: 'enabled', capabilities: { supportedMethods: ['omni'], supportsImageReferences: true, maxImageReferences: 4, supportsVideoReferences: true, maxVideoReferences: 1, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] }, prices: [{ quality: 'vref1|720p:5', credits: 50 }, { quality: 'vref0|720p:5', credits: 40 }] };
  const vnode = (model: string, data: JsonObject = {}) => n('g', 'video', { model, method: 'text', prompt: '海边', aspect: '16:9', resolution: '720p', durationSeconds: 5, ...data });
  const clip = n('c', 'image', { mediaKind: 'video', localPath: '/c.mp4', durationSeconds: 75, sizeBytes: 1000 });

  it('offers only the add button for text to video', () => {
    mount('video', [vnode('i2v')], [], { videoModels: [i2v] });
    const dock = screen.getByRole('region', { name: '视频创作坞' });
    expect(within(dock).getByRole('button', { name: '+ 添加图片或视频素材（也可以只写文字生成）' })).toBeTruthy();
    expect(within(dock).getByText('约 30 图币')).toBeTruthy();
  });

  it('names first and last frames for a first/last model, without a role choice', () => {
    mount('video', [pic('a'), pic('b'), vnode('i2v', { method: 'first_last' })], [refEdge('a'), refEdge('b')], { videoModels: [i2v] });
    const dock = screen.getByRole('region', { name: '视频创作坞' });
    expect(within(dock).getAllByRole('button', { name: /^定位图/ }).map((b) => b.getAttribute('aria-label'))).toEqual(['定位图1', '定位图2']);
    expect(within(dock).getByText('首帧')).toBeTruthy();
    expect(within(dock).getByText('尾帧')).toBeTruthy();
    expect(within(dock).queryByRole('radiogroup')).toBeNull();
    expect(within(dock).getByRole('button', { name: '添加素材' })).toBeTruthy();
  });

  it('lets an omni model choose a picture role and shows a reference video with its duration and price note', () => {
    const { runner } = mount('video', [pic('a'), clip, vnode('omni', { method: 'omni' })], [refEdge('a'), refEdge('c')], { videoModels: [omni] });
    const dock = screen.getByRole('region', { name: '视频创作坞' });
    const roles = within(dock).getByRole('radiogroup', { name: '图1角色' });
    expect(within(roles).getByRole('radio', { name: '参考' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(within(roles).getByRole('radio', { name: '首帧' }));
    expect(runner.edges.find((e) => e.id === 'a>g')!.data!.frameRole).toBe('first');
    expect(within(dock).getByText('参考视频')).toBeTruthy();
    expect(within(dock).getByText('1:15')).toBeTruthy();
    expect(within(dock).getByText('按本地视频时长预估，最终以服务端报价为准。')).toBeTruthy();
    // mixing a frame role with a reference video blocks the run with the plan's text
    expect(within(dock).getByText('无法生成：首尾帧不能和参考图片、参考视频混用，请调整图片角色。')).toBeTruthy();
  });

  it('removes a card through the page and gives the focus to the add button', async () => {
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      cb(0);
      return 0;
    });
    try {
      const { runner } = mount('video', [pic('a'), vnode('omni', { method: 'omni' })], [refEdge('a')], { videoModels: [omni] });
      fireEvent.click(screen.getByRole('button', { name: '移除图1' }));
      expect(runner.edges).toEqual([]);
      await act(async () => undefined);
      expect(document.activeElement?.textContent).toBe('+ 添加图片或视频素材（也可以只写文字生成）');
    } finally {
      raf.mockRestore();
    }
  });
});

describe('the prompt dialog', () => {
  it('writes the prompt through the page only when an input method has finished composing', () => {
    const runner = memoryRunner([n('h', 'helpwrite', { prompt: '旧' })]);
    const copy = vi.fn();
    function Shown() {
      useSyncExternalStore(runner.subscribe, runner.getSnapshot);
      return <NodeDetailDialog node={runner.nodes[0]!} standards={[]} toAssetUrl={(p) => p} onPrompt={(text) => runner.setNodes((ns) => patchNodeData(ns, 'h', { prompt: text }))} onCopy={copy} onClose={() => undefined} />;
    }
    render(<Shown />);
    const box = screen.getByRole('textbox', { name: '帮写提示词' });
    fireEvent.compositionStart(box);
    fireEvent.change(box, { target: { value: '旧x' } });
    expect(runner.nodes[0]!.data.prompt).toBe('旧');
    fireEvent.compositionEnd(box, { target: { value: '旧鞋' } });
    expect(runner.nodes[0]!.data.prompt).toBe('旧鞋');
    fireEvent.change(box, { target: { value: '' } });
    expect((screen.getByRole('button', { name: '复制提示词' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['active', 3, '已发布 · v3'],
    ['archived', 2, '已归档 · v2'],
    ['draft', 4, '草稿 · 基于 v4'],
    ['draft', 0, '草稿 · 尚未发布'],
  ] as const)('reads a %s standard at version %i as "%s"', (status, version, line) => {
    expect(standardStateLine({ id: 's', name: 'S', version, status, updatedAt: '', rules: [], versions: [], tags: [], images: [] })).toBe(line);
  });
});

describe('texts of the node controls', () => {
  it.each([
    [0.7, true, '默认，0.7，居中'],
    [0.3, false, '0.3，偏稳定'],
    [0.5, false, '0.5，居中'],
    [0.7, false, '0.7，偏多变'],
  ])('variation %f (default %s) reads "%s"', (value, isDefault, text) => {
    expect(variationText(value, isDefault)).toBe(text);
  });
  it.each([
    [{ aspect: '', resolution: '', durationSeconds: -1, generateAudio: false, catalogMode: '' }, false, '比例 · 分辨率 · 智能'],
    [{ aspect: '16:9', resolution: '720p', durationSeconds: 5, generateAudio: true, catalogMode: '' }, true, '16:9 · 720p · 5s · 有音频'],
  ])('summarises video parameters', (params, audio, text) => {
    expect(videoParamsSummary(params, audio)).toBe(text);
  });
});
