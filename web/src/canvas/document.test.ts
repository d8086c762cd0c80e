// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { checkModel3dCamera, fovForFocalLength, filmSize } from '../model3d/camera';
import { loadCanvasDocument, serializeCanvasDocument, unreadableNodeCount } from './document';
import { applyTaskResult, applyTaskStates, canRemoveResult, deriveGenerateStatus, removeResult, startResultBatch, upsertResult, type LedgerResult } from './ledger';
import { createCanvasEdge, createCanvasNode, edgeKindFor, generateNodeSize, imageNodeSize, measureImageNodes, withAspect, type CanvasNode, type IdSource } from './nodes';

let counter = 0;
const ids: IdSource = { v4: () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`, now: () => 0, random: () => 0.5 };
const node = (id: string, type: string, data: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) => ({
  id,
  type,
  position: { x: 0, y: 0 },
  data: { kind: type, ...data },
  ...extra,
});
const model3d = (data: Record<string, unknown> = {}) =>
  node('m', 'model3d', { instructions: '', referencePaths: [], requestId: '', jobId: null, status: 'idle', asset: null, camera: null, ...data });
const camera = { position: [6, 4, 6], target: [0, 0, 0], focalLength: 50, frame: [3, 2], fov: fovForFocalLength(50, [3, 2]), keepSubjectSize: true };

describe('loading guards', () => {
  it.each([
    ['a newer schema version', { schemaVersion: 7, nodes: [] }, '此画布由更新版本创建，请升级 Lumidra 后打开；已阻止覆盖保存。'],
    ['a skill node whose kind differs', { nodes: [node('s', 'skill', { kind: 'folder' })] }, '技能或交付节点数据损坏，已停止覆盖保存。'],
    ['a skill brief over 24,000 characters', { nodes: [node('s', 'skill', { skillId: '', runId: '', brief: 'x'.repeat(24001), skillVersion: 0, snapshot: null })] }, '技能或交付节点数据损坏，已停止覆盖保存。'],
    ['a materials item without an id', { nodes: [node('f', 'materials', { name: 'n', items: [{ name: 'a' }], status: 'ready', errorText: '' })] }, '技能或交付节点数据损坏，已停止覆盖保存。'],
    ['a model3d node typed otherwise', { nodes: [node('m', 'image', { kind: 'model3d' })] }, '3D 节点类型损坏，已停止覆盖保存。'],
    ['a model3d node with seven photos', { nodes: [model3d({ referencePaths: Array(7).fill('/a.png') })] }, '3D 节点数据损坏，请从项目备份恢复；已停止覆盖保存。'],
    ['a model3d camera whose fov does not fit its lens', { nodes: [model3d({ camera: { ...camera, fov: 40 } })] }, '3D 节点数据损坏，请从项目备份恢复；已停止覆盖保存。'],
    ['a captured view with a damaged camera', { nodes: [node('i', 'image', { modelView: { camera: { ...camera, position: [0, 0] } } })] }, '3D 相机数据损坏，请从项目备份恢复；已停止覆盖保存。'],
  ])('%s stops the load', (_name, stored, message) => {
    expect(() => loadCanvasDocument(stored)).toThrow(message);
  });

  it.each([
    ['version 5', { schemaVersion: 5, nodes: [] }],
    ['no version', { nodes: [] }],
    ['not an object', 'x'],
    ['a model3d node with a valid camera', { nodes: [model3d({ camera })] }],
  ])('%s loads', (_name, stored) => {
    expect(() => loadCanvasDocument(stored)).not.toThrow();
  });
});

describe('loading and saving', () => {
  it('drops malformed nodes, dangling edges and links, a bad viewport; re-points a link to the node holding the task', () => {
    const nodes = [
      node('a', 'generate', { taskId: 't1' }),
      node('b', 'text'),
      node('a', 'text'),
      node('c', 'unknown'),
      { id: 'd', type: 'text', position: { x: Infinity, y: 0 }, data: {} },
    ];
    expect([unreadableNodeCount({ nodes }), unreadableNodeCount({ nodes: nodes.slice(0, 2) }), unreadableNodeCount({})]).toEqual([3, 0, 0]);
    const doc = loadCanvasDocument({
      nodes,
      edges: [{ id: 'e1', source: 'b', target: 'a', data: { kind: 'prompt' } }, { id: 'e2', source: 'b', target: 'gone' }],
      viewport: { x: 1, y: 2, zoom: 5 },
      taskLinks: [{ taskId: 't1', nodeId: 'b' }, { taskId: 't2', nodeId: 'gone' }],
      taskSnapshots: [{ taskId: 't1', snapshot: { model: 'm', prompt: 'p' } }, { taskId: 't3', snapshot: { model: 'm' } }],
    });
    expect(doc.nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect(doc.edges.map((e) => e.id)).toEqual(['e1']);
    expect(doc.viewport).toEqual({ x: 0, y: 0, zoom: 1 });
    expect([...doc.taskLinks]).toEqual([['t1', 'a']]);
    expect([...doc.taskSnapshots.keys()]).toEqual(['t1']);
  });

  it('a task link follows the first generator holding its task as its own, else stays with its node', () => {
    const nodes = [node('x', 'text', { taskId: 't1' }), node('v', 'video', { taskId: 't1' }), node('g', 'generate', { taskId: 't1' }), node('h', 'generate', { taskId: 't2' })];
    const links = [{ taskId: 't1', nodeId: 'h' }, { taskId: 't2', nodeId: 'g' }, { taskId: 't3', nodeId: 'g' }];
    const doc = loadCanvasDocument({ nodes, taskLinks: links });
    expect([...doc.taskLinks]).toEqual([['t1', 'v'], ['t2', 'h'], ['t3', 'g']]);
    const saved = serializeCanvasDocument({ ...doc, taskLinks: new Map([['t1', 'g'], ['t3', 'h']]) });
    expect(saved.taskLinks).toEqual([{ taskId: 't1', nodeId: 'v' }, { taskId: 't3', nodeId: 'h' }]);
  });

  it('a task link whose node was deleted disappears on the next save, and so does its snapshot', () => {
    const doc = loadCanvasDocument({
      nodes: [node('a', 'generate', { taskId: 't1' }), node('b', 'generate', { taskId: 't2' })],
      taskLinks: [{ taskId: 't1', nodeId: 'a' }, { taskId: 't2', nodeId: 'b' }],
      taskSnapshots: [{ taskId: 't1', snapshot: { model: 'm', prompt: '' } }, { taskId: 't2', snapshot: { model: 'm', prompt: '' } }],
    });
    doc.nodes = doc.nodes.filter((n) => n.id !== 'b');
    const saved = serializeCanvasDocument(doc);
    expect(saved.taskLinks).toEqual([{ taskId: 't1', nodeId: 'a' }]);
    expect(saved.taskSnapshots).toEqual([{ taskId: 't1', snapshot: { model: 'm', prompt: '' } }]);
  });

  it('older kinds, statuses that cannot survive a restart and group members are settled on load', () => {
    const doc = loadCanvasDocument({
      nodes: [
        node('m', 'materials', { name: '素材文件夹', items: [item('1'), item('2')], status: 'ready', errorText: '', locked: true }),
        node('h', 'helpwrite', { status: 'running' }),
        node('q', 'helpwrite', { status: 'queued' }),
        node('g', 'group', { name: 'G', memberIds: ['g', 'h', 'gone', 'h', 3] }),
      ],
    });
    const [group, folder, running, queued] = doc.nodes as CanvasNode[];
    expect(group!.id).toBe('g'); // groups first
    expect(group!.data.memberIds).toEqual(['h']);
    expect([folder!.type, folder!.data.kind, folder!.data.name, (folder!.data.materials as unknown[]).length, folder!.data.locked]).toEqual(['folder', 'folder', '文件夹', 2, true]);
    expect([folder!.width, folder!.height]).toEqual([320, 268]);
    expect([running!.data.status, running!.data.errorText]).toEqual(['unknown', '上次写词请求没有确定回执，需人工确认']);
    expect([queued!.data.status, queued!.data.errorText]).toEqual(['failed', '上次排队任务未发送，可重新运行']);
    // The group frame grew to enclose its member (a member of unknown size counts as 240 x 220).
    expect([group!.position, group!.width, group!.height]).toEqual([{ x: -12, y: -44 }, 412, 344]);
  });

  it('a loaded and saved document loads and saves again to the same content', () => {
    const generate = createCanvasNode('generate', { x: 10, y: 20 }, { prompt: 'p', aspect: '3:4' }, ids);
    generate.data.results = [result('t1', 'succeeded', { url: 'u1' }), result('t2', 'failed')];
    generate.data.submittingResults = 2;
    generate.data.deliveryTaskIds = ['t1', 't1', '', 3];
    generate.selected = true;
    const image = createCanvasNode('image', { x: 0, y: 0 }, {}, ids);
    image.data.asset = { id: 'a', thumbnail: 'data:image/png;base64,xx', localPath: '/a.png' };
    const edge = createCanvasEdge({ source: image.id, target: generate.id, sourceKind: 'image', targetKind: 'generate' }, ids);
    const once = serializeCanvasDocument({ nodes: [generate, image], edges: [edge], viewport: { x: 3, y: 4, zoom: 2 }, taskLinks: new Map([['t1', generate.id]]), taskSnapshots: new Map([['t1', { model: 'm', prompt: 'p' }]]) });
    const stored = (once.nodes as Record<string, unknown>[])[0]!;
    expect(Object.keys(stored)).toEqual(['id', 'type', 'position', 'width', 'height', 'data']);
    const data = stored.data as Record<string, unknown>;
    expect([data.submittingResults, data.deliveryTaskIds, data.selectedResultId, data.url]).toEqual([undefined, ['t1'], 't1', 'u1']);
    expect(((once.nodes as Record<string, unknown>[])[1]!.data as { asset: { thumbnail: string } }).asset.thumbnail).toBe('');
    const again = serializeCanvasDocument(loadCanvasDocument(JSON.parse(JSON.stringify(once))));
    expect(again).toEqual(once);
    expect(once.schemaVersion).toBe(6);
  });
});

const item = (id: string) => ({ id, name: id, relativePath: id, note: '', localPath: `/m/${id}`, sizeBytes: 1, kind: 'text', status: 'ready' });
const result = (id: string, state: LedgerResult['state'], extra: Partial<LedgerResult> = {}): LedgerResult => ({
  id,
  taskId: id,
  batch: 1,
  state,
  url: '',
  localPath: `/r/${id}.png`,
  createdAt: '',
  ...extra,
});

describe('the result ledger', () => {
  const full = (states: LedgerResult['state'][]) => ({ kind: 'generate', resultBatch: 1, results: states.map((s, i) => result(`r${i}`, s)) });

  it.each([
    ['drops the first failed result when two are failed', ['succeeded', 'failed', 'running', 'failed', ...Array(8).fill('succeeded')], 'r1'],
    ['drops the first succeeded result that is not selected when none failed', [...Array(12).fill('succeeded')], 'r1'],
  ])('a 13th result %s', (_name, states, dropped) => {
    const data = { ...full(states as LedgerResult['state'][]), selectedResultId: 'r0' };
    const next = upsertResult(data, result('new', 'pending'));
    const ids = (next.results as LedgerResult[]).map((r) => r.id);
    expect(ids).toHaveLength(12);
    expect(ids).not.toContain(dropped);
    expect(ids).toContain('new');
  });

  it('pending, running and unknown results are never trimmed', () => {
    const next = upsertResult(full(Array(12).fill('running')), result('new', 'unknown'));
    expect((next.results as unknown[]).length).toBe(13);
  });

  it('removing the selected result selects the next succeeded one in display order; the last one cannot go', () => {
    const data = { kind: 'generate', resultBatch: 2, selectedResultId: 'b', url: '', localPath: '/r/b.png', results: [result('a', 'succeeded'), result('b', 'succeeded', { batch: 2 }), result('c', 'succeeded', { batch: 2 })] };
    const next = removeResult(data, 'b');
    expect([next.selectedResultId, next.localPath, next.resultsLedgerVersion, next.removedResultIds]).toEqual(['c', '/r/c.png', 1, ['["b",2]']]);
    expect(canRemoveResult({ results: [result('only', 'succeeded')] }, 'only')).toBe(false);
  });

  it('after a removal a late task result does not bring it back, and results of tasks not in the ledger are ignored', () => {
    const data = { kind: 'generate', resultBatch: 1, taskId: 'a', results: [result('a', 'succeeded'), result('b', 'running')] };
    const nodes = [{ ...node('g', 'generate'), data: removeResult({ ...data, selectedResultId: 'a' }, 'a') }] as CanvasNode[];
    const late = applyTaskResult(nodes, [], { generateNodeId: 'g', taskId: 'a', status: 'succeeded', result: { url: 'u', localPath: '/late.png' } }, 'now');
    expect(late).toBe(nodes);
    const stranger = applyTaskResult(nodes, [], { generateNodeId: 'g', taskId: 'zzz', status: 'succeeded', result: { localPath: '/z.png' } }, 'now');
    expect(stranger).toBe(nodes);
    const arrived = applyTaskResult(nodes, [], { generateNodeId: 'g', taskId: 'b', status: 'succeeded', result: { localPath: '/b.png' } }, 'now');
    const results = arrived[0]!.data.results as LedgerResult[];
    expect(results.map((r) => [r.id, r.state])).toEqual([['b', 'succeeded']]);
    expect(arrived[0]!.data.deliveredTaskIds).toEqual(['b']);
  });
});

describe('node records', () => {
  it.each([
    ['image', 'generate', 'reference'],
    ['text', 'generate', 'prompt'],
    ['standard', 'helpwrite', 'standard_context'],
    ['video', 'video', 'reference'],
    ['generate', 'standard', 'image_input'],
    ['folder', 'skill', 'skill_input'],
    ['skill', 'delivery', 'artifact'],
    ['text', 'image', null],
  ])('%s → %s: %s', (source, target, kind) => {
    expect(edgeKindFor(source, target)).toBe(kind);
  });

  it('an unsupported pair cannot be connected; kinds unknown fall back by source', () => {
    expect(() => createCanvasEdge({ source: 'a', target: 'b', sourceKind: 'text', targetKind: 'image' }, ids)).toThrow('不支持的画布连线');
    expect(createCanvasEdge({ source: 'a', target: 'b', sourceKind: 'helpwrite' }, ids).data).toEqual({ kind: 'prompt' });
  });

  it.each([
    ['generate 16:9', () => generateNodeSize('16:9'), { width: 320, height: 180 }],
    ['generate 1 x 4', () => generateNodeSize('1 x 4'), { width: 320, height: 1280 }],
    ['generate nonsense', () => generateNodeSize('wide', -1), { width: 320, height: 320 }],
    ['image square', () => imageNodeSize(100, 100), { width: 240, height: 240 }],
    ['image 4:3', () => imageNodeSize(400, 300), { width: 320, height: 242 }],
    ['image 1:10 (clamped to 1:3)', () => imageNodeSize(100, 1000), { width: 180, height: 524 }],
  ])('%s', (_name, size, want) => {
    expect(size()).toEqual(want);
  });

  it('a request for the older kinds makes a folder; ids fall back without a UUID source', () => {
    expect(createCanvasNode('materials', { x: 0, y: 0 }, {}, ids).type).toBe('folder');
    const fallback = createCanvasNode('text', { x: 0, y: 0 }, {}, { v4: () => { throw new Error('none'); }, now: () => 36 ** 3, random: () => 0.999 });
    expect(fallback.id).toBe('node_1000_zzzzzzzz');
  });
});

describe('3D camera records', () => {
  it.each([
    ['film of 16:9', () => filmSize([16, 9]), [36, 20.25]],
    ['film of 9:16', () => filmSize([9, 16]), [20.25, 36]],
  ])('%s', (_name, run, want) => {
    expect(run()).toEqual(want);
  });

  it.each([
    ['a frame of 1:9', { ...camera, frame: [1, 9], focalLength: undefined }],
    ['a focal length of 20 mm', { ...camera, focalLength: 20 }],
    ['a position outside the bounds', { ...camera, position: [10000, 0, 0] }],
    ['lighting with a basis that is not a unit quaternion', { ...camera, lighting: { version: 1, basis: [1, 1, 0, 0] } }],
  ])('%s is refused', (_name, record) => {
    expect(() => checkModel3dCamera(record)).toThrow('3D 相机数据损坏，请从项目备份恢复；已停止覆盖保存。');
  });
});

describe('measuring image nodes', () => {
  it('sizes each picture (known size, else measured, else 240 x 240) and stacks the image nodes 24 apart', async () => {
    const asked: string[] = [];
    const measure = async (address: string) => {
      asked.push(address);
      return address.includes('wide') ? { width: 400, height: 300 } : undefined;
    };
    const nodes = [
      { ...node('a', 'image', { asset: { id: 'a', localPath: '/p/a.png', width: 100, height: 300 } }) },
      { ...node('b', 'image', { asset: null, localPath: '', url: 'https://cdn/wide.png' }) },
      { ...node('t', 'text'), position: { x: 0, y: 5 } },
      { ...node('c', 'image', { asset: { id: 'c', localPath: '/p/missing.png' } }), position: { x: 0, y: 2000 } },
    ] as CanvasNode[];
    const out = await measureImageNodes(nodes, { measure, toAssetUrl: (p) => `asset://localhost/${encodeURIComponent(p)}` });
    expect(asked).toEqual(['https://cdn/wide.png', 'asset://localhost/%2Fp%2Fmissing.png']);
    expect(out.map((n) => [n.id, n.width, n.height, n.position.y])).toEqual([
      ['a', 180, 524, 0],
      ['b', 320, 242, 548],
      ['t', undefined, undefined, 5],
      ['c', 240, 240, 2000],
    ]);
  });

  it('a new aspect resizes a generation node from its width', () => {
    const g = createCanvasNode('generate', { x: 0, y: 0 }, { aspect: '1:1' }, ids);
    expect([withAspect(g, '16:9').width, withAspect(g, '16:9').height]).toEqual([320, 180]);
  });
});

describe('ledger status and batches', () => {
  it.each([
    ['running wins', ['succeeded', 'running', 'pending'], 'running', ''],
    ['then pending (queued)', ['succeeded', 'pending'], 'queued', ''],
    ['then unknown', ['succeeded', 'unknown'], 'pending_confirmation', ''],
    ['then succeeded', ['failed', 'succeeded'], 'succeeded', ''],
    ['all failed: the first error text', ['failed', 'failed'], 'failed', '超时'],
  ])('%s', (_name, states, status, errorText) => {
    const results = (states as LedgerResult['state'][]).map((s, i) => result(`r${i}`, s, s === 'failed' && i === 1 ? { errorText: '超时' } : {}));
    const older = result('old', 'running', { batch: 0 });
    expect(deriveGenerateStatus({ resultBatch: 1, results: [older, ...results] })).toMatchObject({ status, errorText });
  });

  it('a new batch drops failed results, numbers the batch after all others and waits for submissions', () => {
    const data = startResultBatch({ resultBatch: 1, results: [result('a', 'succeeded', { batch: 4 }), result('b', 'failed')], url: '', localPath: '/r/a.png', deliveryTaskIds: ['x'] });
    expect([data.resultBatch, (data.results as LedgerResult[]).map((r) => r.id), data.selectedResultId, data.status, data.deliveryTaskIds]).toEqual([5, ['a'], 'a', 'queued', []]);
    expect(deriveGenerateStatus({ ...data, submittingResults: 2, errorText: 'x' })).toMatchObject({ status: 'queued', errorText: '' });
  });

  it('polled states reach unsettled results; an unchanged list stays the same list', () => {
    const nodes = [{ ...node('g', 'generate'), data: { kind: 'generate', resultBatch: 1, results: [result('t1', 'pending'), result('t2', 'succeeded')] } }] as CanvasNode[];
    const polled = applyTaskStates(nodes, new Map([['t1', 'pending_confirmation'], ['t2', 'running']]));
    expect([(polled[0]!.data.results as LedgerResult[]).map((r) => r.state), polled[0]!.data.status]).toEqual([['unknown', 'succeeded'], 'pending_confirmation']);
    expect(applyTaskStates(polled, new Map([['t1', 'queued']]))).toBe(polled);
  });
});
