import { describe, expect, it, vi } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { ACTION_FUNCTION_NAMES, CanvasActionsHolder, type CanvasActionFunctions, type CanvasActionsData } from './CanvasActions';
import { NodeActionsCache } from './NodeActionsCache';
import { assignFrameRole, patchNodeData, promptInfo, referencePreviews, writePrompt } from './nodeEdits';

const n = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data }, ...extra,
});
const e = (source: string, target: string, kind: string, data: Record<string, unknown> = {}): CanvasEdge => ({
  id: `${source}>${target}`, source, target, data: { kind, ...data },
});

const noop = () => undefined;
const functions = (over: Partial<CanvasActionFunctions> = {}): CanvasActionFunctions =>
  ({ ...Object.fromEntries(ACTION_FUNCTION_NAMES.map((k) => [k, noop])), ...over }) as CanvasActionFunctions;
const baseData = (): CanvasActionsData => ({
  catalogModels: [], videoCatalogModels: [], catalogState: 'ready', taskStates: new Map(), taskPollError: '', downloadRetries: new Map(),
  standards: [], standardInputs: new Map(), importingNodeId: null, dropVideoNodeId: null, activeComposerNodeId: null,
  singleSelectedNodeId: null, settings: null, lowDetail: false,
});

describe('actions object', () => {
  it('keeps function identities and forwards to the newest implementation', () => {
    const first = vi.fn();
    const second = vi.fn();
    const holder = new CanvasActionsHolder(functions());
    const data = baseData();
    const a = holder.update(data, functions({ notify: first }));
    const b = holder.update(data, functions({ notify: second }));
    expect(b).toBe(a);
    b.notify('x');
    expect(second).toHaveBeenCalledWith('x');
    expect(first).not.toHaveBeenCalled();
    const c = holder.update({ ...data, lowDetail: true }, functions());
    expect(c).not.toBe(a);
    expect(c.notify).toBe(a.notify);
  });
});

describe('per-node views', () => {
  // a -> g1 -> g2, and g3 alone
  const nodes = [n('a', 'image'), n('g1', 'generate', { taskId: 't1' }), n('g2', 'generate', { taskId: 't2' }), n('g3', 'generate', { taskId: 't3' })];
  const edges = [e('a', 'g1', 'reference'), e('g1', 'g2', 'reference')];
  const setup = () => {
    const holder = new CanvasActionsHolder(functions());
    const cache = new NodeActionsCache();
    const renders: string[] = [];
    for (const node of nodes) cache.subscribe(node.id, () => renders.push(node.id));
    const run = (data: CanvasActionsData, list = nodes, expanded: ReadonlySet<string> = new Set()) => {
      cache.sync(holder.update(data, functions()), list, edges, expanded);
      cache.flush();
      const out = [...renders].sort();
      renders.length = 0;
      return out;
    };
    return { cache, run };
  };

  it('re-renders only the nodes a change reaches', () => {
    const { cache, run } = setup();
    const data = baseData();
    expect(run(data)).toEqual(['a', 'g1', 'g2', 'g3']);
    const g1 = cache.get('g1');
    expect(run(data)).toEqual([]);
    const states = new Map([['t3', { status: 'running' }]]);
    expect(run({ ...data, taskStates: states })).toEqual(['g3']);
    // a view read after later changes: the same while unchanged, the latest where changed
    expect(cache.get('g1')).toBe(g1);
    expect(cache.get('g3')!.taskStates).toBe(states);
    expect(cache.get('g3')).toBe(cache.get('g3'));
    expect(run({ ...data, taskStates: new Map([...states, ['t9', { status: 'running' }]]) })).toEqual([]);
    const changed = nodes.map((x) => (x.id === 'g1' ? { ...x, data: { ...x.data, prompt: 'p' } } : x));
    expect(run({ ...data, taskStates: new Map(states) }, changed)).toEqual(['g1', 'g2']);
    expect(run({ ...data, catalogModels: [] }, changed)).toEqual(['a', 'g1', 'g2', 'g3']);
  });

  it('gives the settings overlay and the flags to their node alone', () => {
    const { cache, run } = setup();
    const data = baseData();
    run(data);
    expect(run({ ...data, settings: { nodeId: 'g2', kind: 'model' }, singleSelectedNodeId: 'g2', activeComposerNodeId: 'g2' })).toEqual(['g2']);
    expect(cache.get('g2')!.settings).toEqual({ nodeId: 'g2', kind: 'model' });
    expect(cache.get('g1')!.settings).toBeNull();
    expect(cache.get('g1')!.activeComposerNodeId).toBeNull();
    expect(cache.get('g2')!.singleSelectedNodeId).toBe('g2');
  });

  it('a change reaches every node downstream of it, through a diamond and along a long chain, and nothing else', () => {
    const cache = new NodeActionsCache();
    const holder = new CanvasActionsHolder(functions());
    const data = baseData();
    const changedBy = (list: CanvasNode[], links: CanvasEdge[]) => {
      const heard = new Set<string>();
      for (const x of list) cache.subscribe(x.id, () => heard.add(x.id));
      cache.sync(holder.update(data, functions()), list, links, new Set());
      cache.flush();
      return [...heard].sort();
    };
    const withText = (list: CanvasNode[], id: string) => list.map((x) => (x.id === id ? { ...x, data: { ...x.data, text: 'changed' } } : x));
    // a -> b -> d, a -> c -> d, and e alone
    const diamond = ['a', 'b', 'c', 'd', 'e'].map((id) => n(id, 'text'));
    const links = [e('a', 'b', 'prompt'), e('a', 'c', 'prompt'), e('b', 'd', 'prompt'), e('c', 'd', 'prompt')];
    changedBy(diamond, links);
    const second = withText(diamond, 'c');
    expect(changedBy(second, links)).toEqual(['c', 'd']);
    const third = withText(second, 'a');
    expect(changedBy(third, links)).toEqual(['a', 'b', 'c', 'd']);
    const relinked = links.map((x) => (x.id === 'b>d' ? { ...x, data: { kind: 'prompt', label: 'x' } } : x));
    expect(changedBy(third, relinked)).toEqual(['d']);

    const chain = Array.from({ length: 2000 }, (_, i) => n(`k${i}`, 'text'));
    const steps = chain.slice(1).map((x, i) => e(`k${i}`, x.id, 'prompt'));
    changedBy(chain, steps);
    const tail = withText(chain, 'k1999');
    expect(changedBy(tail, steps)).toEqual(['k1999']);
    expect(changedBy(withText(tail, 'k1000'), steps)).toHaveLength(1000);
  });

  it('drops removed nodes and tells their listeners once', () => {
    const { cache, run } = setup();
    const data = baseData();
    run(data);
    expect(run(data, nodes.slice(0, 3))).toEqual(['g3']);
    expect(cache.get('g3')).toBeUndefined();
  });
});

describe('node edits', () => {
  it('unlocks the node and a locked group holding it', () => {
    const nodes = [n('G', 'group', { locked: true, memberIds: ['x'] }), n('H', 'group', { locked: true, memberIds: [] }), n('x', 'text', { locked: true })];
    const out = patchNodeData(nodes, 'x', { locked: undefined });
    expect(out.map((x) => 'locked' in x.data)).toEqual([false, true, false]);
  });
  it('resizes a generate node to a changed aspect', () => {
    const out = patchNodeData([n('g', 'generate', { aspect: '1:1' }, { width: 320, height: 320, measured: { width: 1, height: 1 } })], 'g', { aspect: '16:9' });
    expect(out[0]).toMatchObject({ width: 320, height: 180, data: { aspect: '16:9' } });
    expect(out[0]!.measured).toBeUndefined();
  });
  it.each([
    ['first', '原首帧已改为参考，请检查素材组合。', ['first', 'reference']],
    ['last', '', ['last', 'first']],
  ] as const)('moves the %s role with notice %j', (role, notice, roles) => {
    const edges = [e('i1', 'v', 'reference', { frameRole: 'last' }), e('i2', 'v', 'reference', { frameRole: 'first' })];
    const out = assignFrameRole(edges, 'v', 'i1>v', role);
    expect(out.notice).toBe(notice);
    expect(out.edges.map((x) => x.data?.frameRole)).toEqual(roles);
  });
  it('reads and writes the prompt through a text node', () => {
    const nodes = [n('t', 'text', { text: 'from text' }), n('g', 'generate', { prompt: 'own' }), n('h', 'generate', { prompt: 'own h' })];
    const edges = [e('t', 'g', 'prompt')];
    expect(promptInfo(nodes, edges, 'g')).toEqual({ text: 'from text', viaTextNode: true, sourceNodeId: 't' });
    expect(promptInfo(nodes, edges, 'h')).toEqual({ text: 'own h', viaTextNode: false });
    const written = writePrompt(nodes, edges, 'g', 'new');
    expect([written[0]!.data.text, written[1]!.data.prompt]).toEqual(['new', 'own']);
  });
});

describe('reference previews', () => {
  const addr = { toAssetUrl: (p: string) => `asset:${p}`, toMediaUrl: (p: string) => `media:${p}` };
  it('lists standard inputs behind the help-write source first, then own references, with their labels', () => {
    const nodes = [
      n('si', 'image', { asset: { name: 'shoe.png', localPath: '/s.png', thumbnail: '' } }),
      n('sv', 'image', { mediaKind: 'video', localPath: '/v.mp4' }),
      n('sg', 'generate', { localPath: '/g.png' }),
      n('s', 'standard'), n('h', 'helpwrite'), n('g', 'generate'),
      n('ri', 'image', { url: 'https://x/u.png' }),
      n('rv', 'image', { mediaKind: 'video', asset: { name: 'clip.mp4' } }),
      n('rg', 'generate', { localPath: '/r.png' }),
      n('none', 'image'),
    ];
    const edges = [
      e('si', 's', 'image_input'), e('sv', 's', 'image_input'), e('sg', 's', 'image_input'), e('s', 'h', 'standard_context'), e('h', 'g', 'prompt'),
      e('ri', 'g', 'reference'), e('rv', 'g', 'reference'), e('rg', 'g', 'reference'), e('none', 'g', 'reference'),
    ];
    const out = referencePreviews(nodes, edges, 'g', addr);
    expect(out.map((p) => [p.sourceNodeId, p.label, p.readOnly, p.mediaType])).toEqual([
      ['si', '规范输入：shoe.png', true, 'image'],
      ['sv', '规范输入：视频素材', true, 'video'],
      ['sg', '规范输入：生成结果', true, 'image'],
      ['ri', '已引用素材', false, 'image'],
      ['rg', '已引用生成结果', false, 'image'],
    ]);
    expect(out[0]).toMatchObject({ src: 'asset:/s.png', original: 'asset:/s.png', localPath: '/s.png' });
    expect(out[1]).toMatchObject({ src: 'media:/v.mp4' });
    expect(out[3]).toMatchObject({ src: 'https://x/u.png', original: 'https://x/u.png' });
  });
});
