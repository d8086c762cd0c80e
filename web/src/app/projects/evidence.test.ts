// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { emptyCanvasDocument, serializeCanvasDocument } from '../../canvas/document';
import type { CanvasNode } from '../../canvas/nodes';
import type { JsonObject } from '../../lib/values';
import type { HistoryRecord } from '../workspace/document';
import { applyHistoryEvidence } from './evidence';

const ID = 'p1';
const at = (id: string, type: string, data: JsonObject): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data });
const pending = (taskId: string) => ({ id: taskId, taskId, batch: 1, state: 'pending', url: '', localPath: '', createdAt: '' });
const record = (taskId: string, status: string, extra: JsonObject = {}): HistoryRecord =>
  ({ id: `h-${taskId}`, createdAt: '', sourceTaskId: taskId, projectId: ID, status, ...extra }) as HistoryRecord;

describe('history outcomes on a canvas of several tasks', () => {
  it('each reaches the node the task belongs to, seeing the outcomes placed before it', () => {
    const stored = serializeCanvasDocument({
      ...emptyCanvasDocument(),
      nodes: [
        at('x', 'text', { text: 't1' }),
        at('g1', 'generate', { status: 'queued', taskId: 't0', deliveryTaskIds: ['t0', 't1'], results: [pending('t0'), pending('t1')], resultBatch: 1 }),
        at('g2', 'generate', { status: 'queued', taskId: 't1', deliveryTaskIds: ['t1'], results: [pending('t1')], resultBatch: 1 }),
        at('v', 'video', { status: 'queued', taskId: 't2' }),
        at('g3', 'generate', { status: 'queued', taskId: 't3', deliveryTaskIds: ['t3'], results: [pending('t3')], resultBatch: 1 }),
      ],
    });
    const history = [
      record('t9', 'done', { results: [{ url: '', localPath: '/out/9.png' }] }),
      record('t0', 'failed', { error: '生成失败' }),
      record('t1', 'done', { results: [{ url: '', localPath: '/out/1.png' }] }),
      record('t2', 'done', { video: { url: '', localPath: '/out/2.mp4' } }),
      record('t3', 'running'),
    ];
    const { canvas, changed } = applyHistoryEvidence(stored, ID, history, []);
    expect(changed).toBe(true);
    const byId = new Map((canvas.nodes as JsonObject[]).map((n) => [n.id as string, n.data as JsonObject]));
    const states = (id: string) => (byId.get(id)!.results as JsonObject[]).map((r) => `${String(r.taskId)}:${String(r.state)}:${String(r.localPath)}`);
    expect(byId.get('x')).toEqual({ text: 't1' });
    // The task another generation node holds as its own goes to that node.
    expect(states('g1')).toEqual(['t0:failed:', 't1:pending:']);
    expect(states('g2')).toEqual(['t1:succeeded:/out/1.png']);
    expect(byId.get('v')).toMatchObject({ status: 'succeeded', localPath: '/out/2.mp4' });
    expect(states('g3')).toEqual(['t3:pending:']);
  });
});
