// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { loadCanvasDocument } from '../../canvas/document';
import { historyRecord } from './testRecords';
import { withTaskLink } from '../../lib/taskLinks';
import { buildWorkspaceDocument, emptyWorkspace, readTaskIdList, readWorkspaceDocument, readWorkspaceDocumentInSlices, READ_ONLY_MESSAGE } from './document';

const T1 = '11111111-1111-4111-8111-111111111111';
const T2 = '22222222-2222-4222-8222-222222222222';
const T3 = '33333333-3333-4333-9333-333333333333';
const P1 = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
const P2 = 'bbbbbbbb-bbbb-1bbb-8bbb-bbbbbbbbbbbb';

const record = (id: string, taskId: string, extra: Record<string, unknown> = {}) => historyRecord(id, taskId, '2026-03-01T08:00:00+08:00', extra);

const read = (doc: unknown, deleted: string[] = []) => readWorkspaceDocument(doc, { deletedProjectIds: deleted, readCanvas: (c) => loadCanvasDocument(c) });

describe('readTaskIdList', () => {
  it.each([
    ['version-4 ids in order, duplicates and others dropped', [T2, 'x', T1, T2, 7, T1.replace('-4', '-1')], [T2, T1]],
    ['not a list', { 0: T1 }, []],
    ['absent', undefined, []],
  ])('%s', (_name, value, expected) => {
    expect(readTaskIdList(value)).toEqual(expected);
  });

  it('keeps at most 500 entries', () => {
    const ids = Array.from({ length: 600 }, (_, i) => `${String(i).padStart(8, '0')}-0000-4000-8000-000000000000`);
    expect(readTaskIdList(ids)).toEqual(ids.slice(0, 500));
  });
});

describe('reading the workspace document', () => {
  it.each([
    ['a missing taskQueueIds gives the history task ids minus the cleared ids', { history: [record('h1', T1), record('h2', T2)], clearedTaskIds: [T2] }, [T1]],
    ['a present taskQueueIds is read as a task id list minus cleared ids', { history: [record('h1', T1)], taskQueueIds: [T3, 'bad', T2], clearedTaskIds: [T2] }, [T3]],
    ['a taskQueueIds that is not a list reads as empty', { history: [record('h1', T1)], taskQueueIds: 'x' }, []],
  ])('%s', (_name, doc, queue) => {
    expect(read(doc).taskQueueIds).toEqual(queue);
  });

  it('a missing taskQueueIds takes the history task ids as a stored list would be read: at most 500, newest first', () => {
    // Otherwise an old workspace queues every record it ever made, and the next save writes a list the next read cuts.
    const ids = Array.from({ length: 600 }, (_, i) => `${String(i).padStart(8, '0')}-0000-4000-8000-000000000000`);
    const history = ids.map((id, i) => record(`h${i}`, id));
    expect(read({ history }).taskQueueIds).toEqual(ids.slice(0, 500));
  });

  it('known ids lose the ids of history records and of tombstones; unconfirmed keys need a version-4 key', () => {
    const held = read({
      history: [record('h1', T1)],
      knownTaskIds: [T1, T2, T3],
      deletedHistoryTaskIds: [T3],
      unconfirmedKeys: [{ key: T2, fingerprint: 'f' }, { key: 'not-a-uuid' }, { key: T1.replace('-4', '-1') }, 'x'],
    });
    expect([...held.knownTaskIds]).toEqual([T2]);
    expect(held.unconfirmedKeys).toEqual([{ key: T2, fingerprint: 'f' }]);
  });

  it('project links and checkpoints of deleted projects are dropped; link snapshots join the snapshot map', () => {
    const canvas = { schemaVersion: 6, nodes: [] };
    const held = read(
      {
        projectTasks: [
          { taskId: T1, projectId: P1, nodeId: 'n1', snapshot: { model: 'm', prompt: 'a' } },
          { taskId: T2, projectId: P2, nodeId: 'n2', snapshot: { model: 'm', prompt: 'b' } },
          { taskId: T3, projectId: 'not-uuid', nodeId: 'n3', snapshot: { model: 'm', prompt: 'c' } },
        ],
        projectCheckpoints: [
          { projectId: P1, baseRevision: 1, baseCanvas: canvas, canvas },
          { projectId: P2, baseRevision: 0, baseCanvas: canvas, canvas },
        ],
      },
      [P2],
    );
    expect(held.projectTasks.map((l) => l.taskId)).toEqual([T1]);
    expect(held.projectCheckpoints.map((c) => c.projectId)).toEqual([P1]);
    expect(held.taskSnapshots.get(T1)?.prompt).toBe('a');
  });

  it.each([
    ['a checkpoint canvas of a newer schema version fails the read', { projectCheckpoints: [{ projectId: P1, baseRevision: 2, baseCanvas: { nodes: [] }, canvas: { schemaVersion: 7, nodes: [] } }] }, '此画布由更新版本创建，请升级 Lumidra 后打开；已阻止覆盖保存。'],
    ['a read-only workspace fails with its warning', { workspaceReadOnly: true, workspaceWarning: '本地工作区无法读取且备份不可用' }, '本地工作区无法读取且备份不可用'],
    ['a read-only workspace without a warning fails with the fixed text', { workspaceReadOnly: true, workspaceWarning: '' }, READ_ONLY_MESSAGE],
  ])('%s', (_name, doc, message) => {
    expect(() => read(doc)).toThrow(message);
  });

  it('snapshots are read with their bounds; invalid ones are dropped', () => {
    const held = read({
      history: [record('h1', T1, { generation: { model: 'm'.repeat(300), prompt: 'p', count: 9, standardVersion: -1 } }), record('h2', T2, { generation: { model: 1 } })],
      taskSnapshots: [{ taskId: T1, snapshot: { model: 'm', prompt: 'p', referencePaths: ['/a.png', 'relative.png'] } }, { taskId: T2, snapshot: { prompt: 'x' } }, { snapshot: { model: 'm', prompt: 'p' } }],
    });
    const generation = held.history[0]!.generation as Record<string, unknown>;
    expect([(generation.model as string).length, generation.count, generation.standardVersion]).toEqual([200, undefined, 0]);
    expect('generation' in held.history[1]!).toBe(false);
    expect([...held.taskSnapshots.keys()]).toEqual([T1]);
    expect(held.taskSnapshots.get(T1)!.referencePaths).toEqual(['/a.png']);
  });
});

describe('building the workspace document', () => {
  const stored = {
    schemaVersion: 2,
    standardFolders: [{ id: 'f', name: '文件夹' }],
    standards: [{ id: 's1', name: '规范', version: 1, status: 'active', updatedAt: '2026-01-01T00:00:00Z', rules: [' a ', ''], versions: [] }],
    history: [record('h1', T1), record('h2', T2, { video: { url: '', localPath: '/v.mp4' }, createdAt: 'not a time' })],
    proposals: [{ id: 'p' }],
    downloadRetries: [{ taskId: T1, attempts: 2, nextRetryAt: 1700000000000, paused: false, error: 'e', pausedNotificationShown: true, busy: 3 }],
    canvas: { nodes: [{ id: 'legacy' }], whatever: true },
    workspaceWarning: 'w',
    workspaceReadOnly: false,
  };

  it('writes every key, schema version 2, no proposals, the canvas exactly as read, never the read-only keys', () => {
    const doc = buildWorkspaceDocument(read(stored));
    expect(Object.keys(doc).sort()).toEqual(
      [
        'canvas', 'clearedTaskIds', 'deletedHistoryTaskIds', 'downloadRetries', 'history', 'historyCleanupAddedTombstones',
        'historyCleanupBackup', 'historyCleanupQueueIds', 'knownTaskIds', 'projectCheckpoints', 'projectTasks', 'proposals',
        'references', 'schemaVersion', 'standardFolders', 'standards', 'taskQueueIds', 'taskSnapshots', 'unconfirmedKeys',
      ].sort(),
    );
    expect(doc.schemaVersion).toBe(2);
    expect(doc.proposals).toEqual([]);
    expect(doc.canvas).toEqual(stored.canvas);
    expect(doc.downloadRetries).toEqual([{ taskId: T1, attempts: 2, nextRetryAt: 1700000000000, paused: false, error: 'e', pausedNotificationShown: true }]);
    const history = doc.history as Record<string, unknown>[];
    expect(history.map((h) => [h.createdAt, h.mediaType])).toEqual([
      ['2026-03-01T00:00:00.000Z', 'image'],
      ['not a time', 'video'],
    ]);
    expect((doc.standards as { rules: string[] }[])[0]!.rules).toEqual(['a']);
  });

  it('a written document reads back to the same document', () => {
    const once = buildWorkspaceDocument(read(stored));
    expect(buildWorkspaceDocument(read(JSON.parse(JSON.stringify(once))))).toEqual(once);
  });
});

describe('the task links written', () => {
  it('a list recorded link by link is written as the same list held plainly, as an ordinary array', () => {
    const links = [T1, T2, T3].map((taskId, i) => ({ taskId, projectId: P1, nodeId: `n${i}`, snapshot: { model: 'm', prompt: `p${i}` } }));
    const recorded = { ...emptyWorkspace(), projectTasks: links.reduce((list, link) => withTaskLink(list, link), [] as typeof links) };
    const plain = { ...emptyWorkspace(), projectTasks: links };
    const written = buildWorkspaceDocument(recorded).projectTasks as unknown[];
    expect(JSON.stringify(buildWorkspaceDocument(recorded))).toBe(JSON.stringify(buildWorkspaceDocument(plain)));
    // A plain array takes a write; a shared list's view refuses every one.
    expect(Reflect.set(written, 'length', written.length)).toBe(true);
    expect(Reflect.set(recorded.projectTasks, 'length', links.length)).toBe(false);
  });
});

describe('a read in slices', () => {
  it('pauses after every 500 records and holds what the read at once holds, sharing the stored members', async () => {
    const history = Array.from({ length: 1200 }, (_, n) => ({ id: `r${n}`, createdAt: '2026-06-01T00:00:00.000Z', results: [{ index: 0 }] }));
    const doc = { schemaVersion: 2, history, historyCleanupBackup: history.slice(0, 10) };
    let pauses = 0;
    const sliced = await readWorkspaceDocumentInSlices(doc, { readCanvas: (c) => c }, async () => void (pauses += 1));
    expect(pauses).toBe(2);
    expect(sliced).toEqual(readWorkspaceDocument(doc, { readCanvas: (c) => c }));
    expect(sliced.history[0]!.results).toBe(history[0]!.results);
  });
});
