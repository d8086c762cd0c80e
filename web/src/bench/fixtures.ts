// Fixed documents for the benchmarks: a 1,000-node canvas whose generation
// nodes carry full 12-result ledgers, and a workspace with 5,000 history records.

import type { CanvasNode } from '../canvas/nodes';

const uuid = (n: number) => `${n.toString(16).padStart(8, '0')}-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;

export function canvasFixture(count = 1000): Record<string, unknown> {
  const nodes: Record<string, unknown>[] = [];
  const edges: Record<string, unknown>[] = [];
  for (let i = 0; i < count; i++) {
    const kind = i % 4 === 0 ? 'image' : i % 4 === 1 ? 'text' : 'generate';
    const data: Record<string, unknown> = { kind };
    if (kind === 'generate') {
      const results = Array.from({ length: 12 }, (_, k) => ({
        id: `t-${i}-${k}`,
        taskId: `t-${i}-${k}`,
        batch: 1 + Math.floor(k / 4),
        state: 'succeeded',
        url: '',
        localPath: `/home/u/Lumidra/results/${i}-${k}.png`,
        createdAt: '2026-05-01T00:00:00.000Z',
      }));
      Object.assign(data, {
        prompt: '一只放在木桌上的陶瓷杯，柔和的自然光，商业摄影风格'.repeat(4),
        model: 'img-model',
        aspect: '3:4',
        resolution: '2K',
        negative: '',
        standardId: '',
        count: 4,
        status: 'succeeded',
        taskId: `t-${i}-11`,
        attemptId: uuid(i),
        results,
        resultBatch: 3,
        selectedResultId: `t-${i}-11`,
        url: '',
        localPath: `/home/u/Lumidra/results/${i}-11.png`,
        removedResultIds: [JSON.stringify([`t-${i}-x`, 1])],
        resultsLedgerVersion: 1,
        deliveryTaskIds: [`t-${i}-8`, `t-${i}-9`, `t-${i}-10`, `t-${i}-11`],
        deliveredTaskIds: [`t-${i}-8`, `t-${i}-9`, `t-${i}-10`, `t-${i}-11`],
      });
    } else if (kind === 'image') {
      data.asset = { id: `a${i}`, name: `a${i}.png`, localPath: `/home/u/pics/a${i}.png`, thumbnail: '', source: 'local', importedAt: '2026-05-01T00:00:00Z', analysisStatus: 'idle', analysis: '' };
      data.url = '';
      data.localPath = `/home/u/pics/a${i}.png`;
    } else {
      data.text = '文案'.repeat(50);
    }
    nodes.push({ id: `n${i}`, type: kind, position: { x: (i % 40) * 400, y: Math.floor(i / 40) * 400 }, width: 320, height: 427, data });
    if (i > 0 && kind === 'generate') edges.push({ id: `e${i}`, source: `n${i - 1}`, target: `n${i}`, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind: i % 4 === 2 ? 'prompt' : 'reference' } });
  }
  return { schemaVersion: 6, nodes, edges, viewport: { x: 0, y: 0, zoom: 1 }, taskLinks: [], taskSnapshots: [] };
}

export function workspaceFixture(records = 5000): Record<string, unknown> {
  const history = Array.from({ length: records }, (_, i) => ({
    id: uuid(i),
    createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
    prompt: '提示词'.repeat(60),
    brief: '需求',
    aspect: '3:4',
    results: [{ index: 0, url: '', localPath: `/home/u/Lumidra/results/${i}.png` }],
    video: null,
    mediaType: 'image',
    status: 'done',
    excellent: i % 10 === 0,
    standardName: '电商主图',
    standardVersion: 3,
    standardId: 'std-1',
    eagleState: 'saved',
    durationMs: 42000,
    sourceTaskId: uuid(100000 + i),
    delivery: null,
    generation: { model: 'img-model', prompt: '提示词'.repeat(60), brief: '需求', negative: '', aspect: '3:4', resolution: '2K', standardName: '电商主图', standardVersion: 3, referencePaths: ['/home/u/pics/a.png'], count: 1, mediaType: 'image' },
  }));
  return { schemaVersion: 2, history, taskQueueIds: history.slice(0, 400).map((h) => h.sourceTaskId), standards: [], references: [] };
}

export function movedNodes(nodes: CanvasNode[], count: number, dx: number): CanvasNode[] {
  return nodes.map((n, i) => (i < count ? { ...n, position: { x: n.position.x + dx, y: n.position.y } } : n));
}
