import { describe, expect, it, vi } from 'vitest';
import { type CanvasEdge, type CanvasNode, createCanvasNode } from '../canvas/nodes';
import { systemClock } from '../lib/services';
import { Model3dController, type Model3dEngineParts, readSubmitFailure } from './controllerLogic';
import { MODEL3D_MESSAGES as M } from './jobs';
import { applyModel3dJobChange, createModel3dNodeFromAsset, createModel3dViewNodes, stackImageNodes } from './model3dNodes';

const CATALOGUE = {
  items: [
    { id: '11111111-1111-4111-8111-111111111111', name: 'Sol 2', model: 'vendor/sol-2', isDefault: false },
    { id: '22222222-2222-4222-8222-222222222222', name: 'Other', model: 'other', isDefault: true },
  ],
  pipelineVersions: [1, 2],
  recipeSchemaVersions: [1, 2],
  divuvModelId: null,
};
const RECIPE = { schemaVersion: 2, title: '杯子', units: 'normalized', parts: [] };

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

function setup(options: { photos?: number; persist?: () => Promise<void>; replies?: Record<string, Reply[]> } = {}) {
  const model = createCanvasNode('model3d', { x: 0, y: 0 });
  model.id = 'm';
  let nodes: CanvasNode[] = [model];
  const edges: CanvasEdge[] = [];
  for (let i = 0; i < (options.photos ?? 2); i++) {
    const image = createCanvasNode('image', { x: -300, y: i * 250 });
    image.id = `img${i}`;
    image.data.localPath = `/home/u/.lumidra/assets/p${i}.png`;
    nodes.push(image);
    edges.push({ id: `e${i}`, source: image.id, target: 'm', data: { kind: 'reference' } });
  }
  const calls: Array<[string, Record<string, unknown>]> = [];
  const queues: Record<string, Reply[]> = { list_model3d_models: Array(10).fill(CATALOGUE), ...options.replies };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const queue = queues[command];
    if (!queue || queue.length === 0) throw new Error(`unexpected ${command}`);
    const reply = queue.shift();
    const value = typeof reply === 'function' ? (reply as (a: Record<string, unknown>) => unknown)(args) : reply;
    if (value instanceof Error) throw value;
    return value;
  });
  const engine: Model3dEngineParts = {
    buildRecipeScene: vi.fn(() => ({ scene: true })),
    exportModelGlb: vi.fn(async () => new Uint8Array([1, 2, 3])),
    toBase64: () => 'AQID',
    fromBase64: () => new Uint8Array([1, 2, 3]),
    loadModelGlb: vi.fn(async () => ({ scene: true })),
    disposeModel: vi.fn(),
  };
  let n = 0;
  const persist = vi.fn(options.persist ?? (async () => undefined));
  const controller = new Model3dController({
    invoke,
    graph: {
      getNodes: () => nodes,
      getEdges: () => edges,
      setNodes: (update) => {
        nodes = update(nodes);
      },
    },
    persist,
    loadEngine: async () => engine,
    pickGlb: async () => '/home/u/model.glb',
    uuid: { v4: () => `aaaaaaaa-aaaa-4aaa-8aaa-${String(++n).padStart(12, '0')}` },
    clock: { ...systemClock, setInterval: () => 0 as never, clearInterval: () => undefined },
  });
  controller.mount();
  const data = () => nodes.find((x) => x.id === 'm')!.data;
  return { controller, calls, data, persist, engine, queues, setNodes: (f: (n: CanvasNode[]) => CanvasNode[]) => (nodes = f(nodes)) };
}

const submitted = (calls: Array<[string, unknown]>) => calls.filter(([c]) => c === 'submit_model3d_job').length;

describe('generating a white model', () => {
  it('saves the request id before submitting, then saves the model when the job succeeds', async () => {
    const t = setup({
      replies: {
        submit_model3d_job: [(a: Record<string, unknown>) => ({ id: 'job-1', requestId: a.requestId, status: 'running', phase: 'modeling' })],
        get_model3d_job: [{ id: 'job-1', status: 'succeeded', recipe: RECIPE, modelId: 'x', modelName: 'Sol 2' }],
        save_model3d_asset: [{ id: 'asset-1', name: '杯子', localPath: '/a/model.glb', previewPath: '', recipePath: '/a/recipe.model3d', context: { jobId: 'job-1' } }],
      },
    });
    const order: string[] = [];
    t.persist.mockImplementation(async () => {
      order.push(`persist:${t.data().status}`);
    });
    await t.controller.run('m', 'generate');
    expect(order[0]).toBe('persist:queued');
    const submit = t.calls.find(([c]) => c === 'submit_model3d_job')![1];
    expect(submit).toMatchObject({ referencePaths: ['/home/u/.lumidra/assets/p0.png', '/home/u/.lumidra/assets/p1.png'], modelId: CATALOGUE.items[0]!.id, recipeSchemaVersion: 2, pipelineVersion: 2, useDivuv: false });
    expect(submit.requestId).toBe(t.data().requestId);
    expect(t.data()).toMatchObject({ status: 'running', jobId: 'job-1', phase: 'modeling' });
    await t.controller.poll('m');
    expect(t.data()).toMatchObject({ status: 'succeeded', phase: 'complete', lastModelName: 'Sol 2' });
    expect((t.data().asset as { id: string }).id).toBe('asset-1');
    expect(t.engine.disposeModel).toHaveBeenCalled();
  });

  it('submits nothing when the project cannot be saved', async () => {
    const t = setup({ persist: async () => Promise.reject(new Error('disk full')) });
    await t.controller.run('m', 'generate');
    expect(submitted(t.calls)).toBe(0);
    expect(t.data()).toMatchObject({ status: 'failed', requestId: '', errorText: M.saveBeforeSubmit });
  });

  it.each([
    [0, M.photos],
    [7, M.photos],
  ])('refuses %i photos', async (photos, text) => {
    const t = setup({ photos });
    await t.controller.run('m', 'generate');
    expect(submitted(t.calls)).toBe(0);
    expect(t.data().errorText).toBe(text);
  });

  it('turns an unclear receipt into a pending job that is found by its request id, never submitted twice', async () => {
    const t = setup({
      replies: {
        submit_model3d_job: [new Error('提交3D建模失败：HTTP 502')],
        get_model3d_job: [(a: Record<string, unknown>) => (a.byRequest ? new Error('查询建模任务返回 HTTP 404，请核对原任务。') : new Error('no'))],
      },
    });
    await t.controller.run('m', 'generate');
    const requestId = t.data().requestId;
    expect(t.data()).toMatchObject({ status: 'pending_confirmation', errorText: '提交未取得有效回执（HTTP 502），结果不明。请检查网络后点击“查询原任务”，勿重复生成。' });
    expect(requestId).not.toBe('');
    await t.controller.run('m', 'generate');
    expect(submitted(t.calls)).toBe(1);
    await t.controller.poll('m');
    expect(t.calls.at(-1)).toEqual(['get_model3d_job', { id: requestId, byRequest: true }]);
    expect(t.data()).toMatchObject({ status: 'failed', requestId: '', errorText: M.notRegistered });
  });

  it('keeps a job pending when an error merely contains the digits 404', async () => {
    const t = setup({ replies: { submit_model3d_job: [new Error('连接中断')], get_model3d_job: [new Error('暂时无法查询原建模任务：127.0.0.1:40404 size 404')] } });
    await t.controller.run('m', 'generate');
    await t.controller.poll('m');
    expect(t.data()).toMatchObject({ status: 'pending_confirmation', errorText: M.queryFailed });
    expect(t.data().requestId).not.toBe('');
  });

  it('reuses a finished analysis only for the same photos, instructions and analysis model', async () => {
    const job = (a: Record<string, unknown>) => ({ id: 'job', requestId: a.requestId, status: 'failed', phase: 'structure_error', analysisReady: true, errorText: '结构核对未通过' });
    const t = setup({ replies: { submit_model3d_job: [job, job, job] } });
    await t.controller.run('m', 'generate');
    t.setNodes((nodes) => nodes.map((n) => (n.id === 'm' ? { ...n, data: { ...n.data, status: 'failed' } } : n)));
    await t.controller.run('m', 'generate');
    expect(t.calls.filter(([c]) => c === 'submit_model3d_job')[1]![1].analysisJobId).toBe('job');
    t.setNodes((nodes) => nodes.map((n) => (n.id === 'm' ? { ...n, data: { ...n.data, status: 'failed', instructions: '保留开口' } } : n)));
    await t.controller.run('m', 'generate');
    expect(t.calls.filter(([c]) => c === 'submit_model3d_job')[2]![1].analysisJobId).toBeUndefined();
  });

  it('drops a late answer for a node that was deleted meanwhile', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const t = setup({ replies: { submit_model3d_job: [() => new Promise((r) => (answer = r))] } });
    const running = t.controller.run('m', 'generate');
    await vi.waitFor(() => expect(submitted(t.calls)).toBe(1));
    t.setNodes((nodes) => nodes.filter((n) => n.id !== 'm'));
    answer({ id: 'job', status: 'running' });
    await running;
    expect(t.persist).toHaveBeenCalledTimes(1);
  });

  it('keeps a succeeded job running while the project cannot be saved, and completes it on a later poll', async () => {
    let failSaves = false;
    const t = setup({
      persist: async () => {
        if (failSaves) throw new Error('read-only');
      },
      replies: {
        submit_model3d_job: [{ id: 'job', status: 'running' }],
        get_model3d_job: [
          { id: 'job', status: 'succeeded', recipe: RECIPE },
          { id: 'job', status: 'succeeded', recipe: RECIPE },
        ],
        save_model3d_asset: [{ id: 'a', name: 'a', localPath: '/a', previewPath: '', recipePath: '', context: { jobId: 'job' } }],
      },
    });
    await t.controller.run('m', 'generate');
    failSaves = true;
    await t.controller.poll('m');
    expect(t.data()).toMatchObject({ status: 'running', phase: 'saving', errorText: M.resultSave });
    failSaves = false;
    await t.controller.poll('m');
    expect(t.data()).toMatchObject({ status: 'succeeded', errorText: '' });
    // The model named by its job is saved once.
    expect(t.calls.filter(([c]) => c === 'save_model3d_asset')).toHaveLength(1);
  });
});

describe('other actions', () => {
  it('imports a GLB, proves it loads and marks the node succeeded', async () => {
    const t = setup({
      replies: {
        import_model3d_asset: [{ id: 'imp', name: 'x', localPath: '/x/model.glb', previewPath: '', recipePath: '' }],
        read_model3d_asset: ['AQID'],
      },
    });
    await t.controller.run('m', 'import');
    expect(t.engine.loadModelGlb).toHaveBeenCalled();
    expect(t.data()).toMatchObject({ status: 'succeeded', phase: 'complete', jobId: null, referencePaths: [] });
  });

  it('does nothing but generate and query while the canvas is inactive', async () => {
    const t = setup({ replies: { import_model3d_asset: [] } });
    t.controller.setActive(false);
    await t.controller.run('m', 'import');
    expect(t.calls.some(([c]) => c === 'import_model3d_asset')).toBe(false);
  });

  it('ends a pending job and reports the change', async () => {
    const t = setup({ replies: { submit_model3d_job: [new Error('HTTP 500')], get_model3d_job: [{ id: 'job', status: 'pending_confirmation' }], end_model3d_job: [{ id: 'job', status: 'failed', phase: 'abandoned', errorText: '待核对任务已结束' }] } });
    await t.controller.run('m', 'generate');
    await t.controller.poll('m');
    await t.controller.run('m', 'end');
    expect(t.controller.getState().endConfirmNodeId).toBe('m');
    await t.controller.confirmEnd();
    expect(t.data()).toMatchObject({ status: 'failed', errorText: '待核对任务已结束' });
    expect(t.controller.getState().endConfirmNodeId).toBeNull();
  });
});

describe('readSubmitFailure', () => {
  it.each([
    ['HTTP 409', { status: 'failed', requestId: '', errorText: '账号还有3D任务进行中或待核对，请先处理原任务（HTTP 409）。' }],
    ['HTTP 502 Bad Gateway', { status: 'pending_confirmation', errorText: '提交未取得有效回执（HTTP 502），结果不明。请检查网络后点击“查询原任务”，勿重复生成。' }],
    ['网络中断', { status: 'pending_confirmation', errorText: '提交未取得有效回执，结果不明。请检查网络后点击“查询原任务”，勿重复生成。' }],
    ['HTTP 200 but no body', { status: 'pending_confirmation', errorText: '提交未取得有效回执，结果不明。请检查网络后点击“查询原任务”，勿重复生成。' }],
  ])('%s', (text, patch) => {
    expect(readSubmitFailure(new Error(text))).toEqual(patch);
  });
});

describe('canvas helpers', () => {
  it('makes a view node that remembers its composition, and a generator wired to the photos', () => {
    let n = 0;
    const { nodes, edges } = createModel3dViewNodes(
      {
        asset: { id: 'a', name: 'a', localPath: '/a/model.glb', previewPath: '', recipePath: '' },
        camera: { position: [1, 2, 3] },
        image: { localPath: '/v.png', width: 1600, height: 1200 },
        mode: 'depth',
        photos: ['/p1.png', '/p2.png'],
        position: { x: 100, y: 50 },
        makeGenerator: true,
        now: '2026-12-17T00:00:00Z',
      },
      { next: () => `id${++n}` },
    );
    expect(nodes.map((x) => x.type)).toEqual(['image', 'generate', 'image', 'image']);
    expect(nodes[0]!.data.modelView).toMatchObject({ modelId: 'a', modelPath: '/a/model.glb', referenceMode: 'depth', referencePaths: ['/p1.png', '/p2.png'] });
    expect(nodes[1]!.position.x).toBe(100 + nodes[0]!.width! + 24);
    expect(nodes[1]!.data.prompt).toBe('根据产品实拍照片，生成当前构图和视角的真实产品图。');
    expect(edges.every((e) => e.target === nodes[1]!.id && e.data?.kind === 'reference')).toBe(true);
    const stacked = stackImageNodes(nodes);
    const images = stacked.filter((x) => x.type === 'image');
    for (let i = 1; i < images.length; i++) expect(images[i]!.position.y).toBeGreaterThanOrEqual(images[i - 1]!.position.y + images[i - 1]!.height! + 24);
  });

  it('reuses only finished white models and copies what it takes', () => {
    const asset = { id: 'a', name: 'a', localPath: '/a', previewPath: '', recipePath: '' };
    expect(() => createModel3dNodeFromAsset(asset, { x: 0, y: 0 }, [], { id: 'j', status: 'running' }, null, null)).toThrow(M.reuseUnfinished);
    const node = createModel3dNodeFromAsset(asset, { x: 0, y: 0 }, Array(8).fill('/p'), { id: 'j', status: 'succeeded', modelName: 'Sol' }, null, { fov: 40 });
    expect(node.data).toMatchObject({ status: 'succeeded', jobId: 'j', lastModelName: 'Sol', referencePaths: Array(6).fill('/p'), camera: { fov: 40 } });
    expect(node.data.asset).not.toBe(asset);
  });

  it('applies a job change from the records and unblocks nodes a 409 held', () => {
    const held = createCanvasNode('model3d', { x: 0, y: 0 });
    held.data = { ...held.data, status: 'failed', errorText: '账号还有3D任务进行中或待核对，请先处理原任务（HTTP 409）。' };
    const owner = createCanvasNode('model3d', { x: 0, y: 0 });
    owner.data = { ...owner.data, jobId: 'job', status: 'pending_confirmation' };
    const [a, b] = applyModel3dJobChange([held, owner], { id: 'job', status: 'failed', phase: 'abandoned', errorText: '已结束' });
    expect(a!.data).toMatchObject({ status: 'idle', errorText: '' });
    expect(b!.data).toMatchObject({ status: 'failed', errorText: '已结束' });
    expect(applyModel3dJobChange([owner], { id: 'job', status: 'succeeded' })[0]).toBe(owner);
  });
});
