import { describe, expect, it } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { RecordSelection } from '../model3d-library-dialog/libraryLogic';
import { addRecordToCanvas, RECORD_CANVAS_MESSAGES, snapshotRecordToCanvas, type RecordCanvasPort } from './recordCanvas';

const selection: RecordSelection = {
  asset: { id: 'm1', name: '产品盒', localPath: '/d/assets/model3d-m1/model.glb', previewPath: '', recipePath: '' },
  referencePaths: ['/p/a.png', '/p/b.png'],
  context: { jobId: 'j1', modelId: 'mdl', modelName: '白模 A' },
  camera: { focalLength: 50 },
  job: { id: 'j1', status: 'succeeded', modelId: 'mdl', modelName: '白模 A', requestId: 'r1' },
};

function port(opts: { open?: string | null; switchAfter?: 'save' | 'measure' } = {}) {
  let open: string | null = opts.open === undefined ? 'p1' : opts.open;
  const added: { id: string; nodes: CanvasNode[]; edges: CanvasEdge[] }[] = [];
  const calls: [string, unknown][] = [];
  let shown = 0;
  const p: RecordCanvasPort = {
    current: () => (open ? { id: open, viewport: { x: -80, y: 20, zoom: 2 } } : null),
    addAndSave: async (id, nodes, edges) => void added.push({ id, nodes, edges }),
    measure: async (nodes) => {
      if (opts.switchAfter === 'measure') open = 'p2';
      return nodes.map((n) => (n.type === 'image' ? { ...n, width: 400, height: 300 } : n));
    },
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (opts.switchAfter === 'save') open = 'p2';
      return { id: 'v1', localPath: '/d/assets/产品盒_参考.png', width: 1600, height: 1067 };
    },
    showCanvas: () => void shown++,
    now: () => '2026-12-17T00:00:00.000Z',
  };
  return { p, added, calls, shown: () => shown };
}

describe('white models from the records onto the open canvas', () => {
  it('adds a selected 3D node at the canvas point under (320, 220) and shows the canvas', async () => {
    const t = port();
    expect(await addRecordToCanvas(selection, t.p)).toEqual({ kind: 'success', text: RECORD_CANVAS_MESSAGES.added });
    expect(t.added).toHaveLength(1);
    const [node] = t.added[0]!.nodes;
    expect(t.added[0]!.id).toBe('p1');
    expect(node).toMatchObject({ type: 'model3d', selected: true, position: { x: 200, y: 100 } });
    expect(node!.data).toMatchObject({ status: 'succeeded', jobId: 'j1', requestId: 'r1', modelId: 'mdl', referencePaths: ['/p/a.png', '/p/b.png'] });
    expect(t.shown()).toBe(1);
  });

  it('without an open canvas nothing is saved or added', async () => {
    const t = port({ open: null });
    expect(await addRecordToCanvas(selection, t.p)).toEqual({ kind: 'error', text: RECORD_CANVAS_MESSAGES.noCanvas });
    expect(await snapshotRecordToCanvas(selection, { image: 'data:image/png;base64,AA==', camera: {}, makeGenerator: false, mode: 'white' }, t.p)).toEqual({
      kind: 'error',
      text: RECORD_CANVAS_MESSAGES.noCanvas,
    });
    expect(t.calls).toEqual([]);
    expect(t.added).toEqual([]);
  });

  it('a captured view is saved as "{name}_参考" and becomes a measured image node with a generate node and the photos', async () => {
    const t = port();
    expect(await snapshotRecordToCanvas(selection, { image: 'data:image/png;base64,AA==', camera: { focalLength: 85 }, makeGenerator: true, mode: 'depth' }, t.p)).toBeNull();
    expect(t.calls).toEqual([['save_model3d_view', { name: '产品盒_参考', png: 'data:image/png;base64,AA==' }]]);
    const { nodes, edges } = t.added[0]!;
    expect(nodes.map((n) => n.type)).toEqual(['image', 'generate', 'image', 'image']);
    expect(nodes[0]).toMatchObject({ width: 400, height: 300, position: { x: 200, y: 100 } });
    expect(nodes[0]!.data.modelView).toMatchObject({ modelId: 'm1', referenceMode: 'depth', camera: { focalLength: 85 } });
    expect(edges.every((e) => e.target === nodes[1]!.id)).toBe(true);
    expect(edges).toHaveLength(3);
  });

  it.each(['save', 'measure'] as const)('a canvas switched during the %s adds nothing', async (switchAfter) => {
    const t = port({ switchAfter });
    expect(await snapshotRecordToCanvas(selection, { image: 'data:image/png;base64,AA==', camera: {}, makeGenerator: false, mode: 'white' }, t.p)).toEqual({
      kind: 'error',
      text: RECORD_CANVAS_MESSAGES.switched,
    });
    expect(t.added).toEqual([]);
    expect(t.shown()).toBe(0);
  });
});
