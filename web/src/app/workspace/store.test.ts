// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCanvasDocument } from '../../canvas/document';
import { memoryPreferences, systemClock } from '../../lib/services';
import { deferred, flush } from '../../testing/fakeHost';
import type { NoticeKind } from '../../lib/notifications';
import type { HistoryRecord } from './document';
import { WorkspaceStore, type WorkspaceCommands } from './store';
import { historyRecord } from './testRecords';

const T1 = '11111111-1111-4111-8111-111111111111';
const T2 = '22222222-2222-4222-8222-222222222222';
const T3 = '33333333-3333-4333-9333-333333333333';
const DAY = 86_400_000;
const NOW = Date.parse('2026-06-01T00:00:00Z');

const record = (id: string, taskId: string, ageDays: number, extra: Record<string, unknown> = {}): HistoryRecord =>
  historyRecord(id, taskId, new Date(NOW - ageDays * DAY).toISOString(), extra);

type Save = (data: Record<string, unknown>) => Promise<unknown> | unknown;

function setup(options: { doc?: unknown; save?: Save; prefs?: Record<string, string>; eagle?: unknown[]; ack?: (id: string) => unknown } = {}) {
  const saved: Record<string, unknown>[] = [];
  const log: string[] = [];
  const notices: string[] = [];
  let save: Save = options.save ?? (() => null);
  const inbox = [...(options.eagle ?? [])];
  const client: WorkspaceCommands = {
    getWorkspace: async () => options.doc ?? { schemaVersion: 2 },
    saveWorkspace: async (data) => {
      log.push('save');
      const copy = JSON.parse(JSON.stringify(data)) as Record<string, unknown>;
      const reply = await save(copy);
      saved.push(copy);
      return reply;
    },
    listDeletedLocalProjectIds: async () => [],
    listPendingLocalProjectDeletionIds: async () => ['pending-1'],
    consumeEagleInboxDetailed: async () => {
      const next = inbox.shift() ?? { batchId: '', assets: [], warnings: [] };
      return typeof next === 'function' ? (next as () => unknown)() : next;
    },
    acknowledgeEagleInbox: async (batchId) => {
      log.push(`ack:${batchId}`);
      return options.ack ? options.ack(batchId) : null;
    },
  };
  const prefs = memoryPreferences(options.prefs);
  const store = new WorkspaceStore({
    client,
    notify: (kind: NoticeKind, text: string) => notices.push(`${kind}:${text}`),
    clock: systemClock,
    prefs,
    readCanvas: (c) => loadCanvasDocument(c),
  });
  return { store, saved, log, notices, prefs, setSave: (next: Save) => (save = next), inbox };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe('saving', () => {
  it('nothing is saved before the read: a queued save is refused with its message and sends nothing', async () => {
    const { store, saved } = setup();
    await expect(store.saving.force()).rejects.toThrow('本地工作区尚未成功读取，已阻止覆盖保存。请重试读取。');
    await store.scheduleWorkspaceSave();
    expect(saved).toHaveLength(0);
  });

  it('a read-only workspace stays unread: its warning is the read error and no edit is ever saved', async () => {
    const { store, saved, notices } = setup({ doc: { workspaceReadOnly: true, workspaceWarning: '本地工作区无法读取且备份不可用' } });
    await store.read();
    expect(store.getState()).toMatchObject({ read: false, error: '本地工作区无法读取且备份不可用' });
    expect(notices).toEqual(['error:读取本地工作区失败：本地工作区无法读取且备份不可用']);
    store.update({ references: [{ id: 'r' }] });
    await vi.advanceTimersByTimeAsync(1000);
    await store.scheduleWorkspaceSave();
    await expect(store.forceWorkspaceSave()).rejects.toThrow();
    expect(saved).toHaveLength(0);
  });

  it('a checkpoint canvas of a newer schema version fails the read, so the workspace holding it is never written', async () => {
    const canvas = { schemaVersion: 7, nodes: [] };
    const { store, saved, notices } = setup({
      doc: { projectCheckpoints: [{ projectId: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa', baseRevision: 3, baseCanvas: canvas, canvas }] },
    });
    await store.read();
    expect(notices).toEqual(['error:读取本地工作区失败：此画布由更新版本创建，请升级 Lumidra 后打开；已阻止覆盖保存。']);
    await store.scheduleWorkspaceSave();
    await vi.advanceTimersByTimeAsync(1000);
    expect(saved).toHaveLength(0);
  });

  it('ten changes within 300 ms lead to one save of the newest state', async () => {
    const { store, saved } = setup();
    await store.read();
    for (let i = 0; i < 10; i++) {
      store.update((held) => ({ references: [...held.references, { id: `r${i}` }] }));
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(saved).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(300);
    expect(saved).toHaveLength(1);
    expect((saved[0]!.references as unknown[]).length).toBe(10);
  });

  it('saves leave one at a time in request order, each with the state of its start', async () => {
    const gates: ReturnType<typeof deferred>[] = [];
    const { store, saved, log } = setup({ save: () => {
      const gate = deferred();
      gates.push(gate);
      return gate.promise;
    } });
    await store.read();
    store.update({ clearedTaskIds: [T1] });
    const first = store.forceWorkspaceSave();
    await flush();
    store.update({ clearedTaskIds: [T1, T2] }); // while the first is in flight
    const second = store.forceWorkspaceSave();
    await flush();
    expect(gates).toHaveLength(1); // the second waits for the first
    store.update({ clearedTaskIds: [T1, T2, T3] }); // after the second was requested
    gates[0]!.resolve(null);
    await first;
    await flush();
    gates[1]!.resolve(null);
    await second;
    expect(log).toEqual(['save', 'save']);
    expect(saved.map((d) => d.clearedTaskIds)).toEqual([[T1], [T1, T2]]);
  });

  it('a forced save with none in flight reaches the shell before its caller goes on; a later one waits its turn', async () => {
    const gate = deferred();
    const { store, log } = setup({ save: () => gate.promise });
    await store.read();
    store.update({ clearedTaskIds: [T1] });
    const first = store.forceWorkspaceSave();
    expect(log).toEqual(['save']);
    const second = store.forceWorkspaceSave();
    expect(log).toEqual(['save']);
    gate.resolve(null);
    await Promise.all([first, second]);
    expect(log).toEqual(['save', 'save']);
  });

  it('a failed save shows its message, stays pending and is retried by the next request', async () => {
    const { store, saved, notices, setSave } = setup();
    await store.read();
    setSave(() => Promise.reject('磁盘已满'));
    await store.changeHistory((h) => [record('h1', T1, 0), ...h]);
    expect(notices).toContain('error:保存本地工作区失败：磁盘已满');
    expect(store.getState().savePending).toBe(true);
    expect(store.saving.pending()).toBe(true);
    setSave(() => null);
    await store.scheduleWorkspaceSave();
    expect(store.getState().savePending).toBe(false);
    expect((saved.at(-1)!.history as unknown[]).length).toBe(1);
  });

  it('a forced save rejects to its caller', async () => {
    const { store, setSave, notices } = setup();
    await store.read();
    setSave(() => Promise.reject('拒绝'));
    await expect(store.forceWorkspaceSave()).rejects.toBe('拒绝');
    expect(notices).toEqual([]);
  });

  it('the standard folders are always the current ones, even in a save requested earlier', async () => {
    const gate = deferred();
    let calls = 0;
    const { store, saved } = setup({ doc: { standards: [{ id: 's', name: 'n' }], standardFolders: [{ id: 'a', name: 'A' }] }, save: () => (calls++ === 0 ? gate.promise : null) });
    await store.read();
    const first = store.forceWorkspaceSave();
    const second = store.forceWorkspaceSave();
    await flush();
    store.update({ standardFolders: [{ id: 'b', name: 'B' }] });
    gate.resolve(null);
    await first;
    await second;
    expect(saved.map((d) => d.standardFolders)).toEqual([[{ id: 'a', name: 'A' }], [{ id: 'b', name: 'B' }]]);
  });
});

describe('the Eagle inbox', () => {
  const batch = (id: string, assets: string[], warnings: string[] = []) => ({ batchId: id, assets: assets.map((a) => ({ id: a, name: a, localPath: `/in/${a}.png` })), warnings });

  it('a batch is acknowledged only after a save that holds its assets; after a failed save, after the next one', async () => {
    const { store, log, notices, setSave } = setup({ doc: { references: [{ id: 'old' }] } });
    await store.read();
    setSave(() => Promise.reject('写入失败'));
    store.handleEagleBatch(batch('b1', ['e1', 'old'], ['坏图.psd 无法读取']));
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual(['save']);
    expect(store.getState().held!.references.map((r) => r.id)).toEqual(['e1', 'old']);
    expect(notices).toEqual([
      'success:已从 Eagle 接收 1 张参考素材。',
      'warning:Eagle 已接收 2 张，1 张失败：坏图.psd 无法读取',
      'error:保存本地工作区失败：写入失败',
    ]);
    setSave(() => null);
    await store.scheduleWorkspaceSave();
    expect(log).toEqual(['save', 'save', 'ack:b1']);
    expect(store.pendingEagleBatches().size).toBe(0);
  });

  it('an empty or already pending batch id does nothing', async () => {
    const { store, log } = setup();
    await store.read();
    store.handleEagleBatch({ batchId: '', assets: [{ id: 'x' }] });
    expect(store.getState().held!.references).toEqual([]);
    const gate = deferred();
    store.handleEagleBatch(batch('b1', ['e1']));
    store.handleEagleBatch(batch('b1', ['e2']));
    gate.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().held!.references.map((r) => r.id)).toEqual(['e1']);
    expect(log).toEqual(['save', 'ack:b1']);
  });

  it('a failed acknowledgement fails the save step and is repeated after a later save', async () => {
    let refuse = true;
    const { store, log, notices } = setup({ ack: () => (refuse ? Promise.reject('Eagle 未响应') : null) });
    await store.read();
    store.handleEagleBatch(batch('b1', ['e1']));
    await vi.advanceTimersByTimeAsync(0);
    expect(notices.at(-1)).toBe('error:保存本地工作区失败：Eagle 未响应');
    refuse = false;
    await store.scheduleWorkspaceSave();
    expect(log).toEqual(['save', 'ack:b1', 'save', 'ack:b1']);
    expect(store.pendingEagleBatches().size).toBe(0);
  });

  it('removing every asset of a pending batch lets the next save acknowledge it', async () => {
    const gate = deferred();
    let first = true;
    const { store, log } = setup({ save: () => (first ? ((first = false), gate.promise) : null) });
    await store.read();
    store.handleEagleBatch(batch('b1', ['e1']));
    await vi.advanceTimersByTimeAsync(0);
    store.removeReference('e1');
    gate.reject('失败');
    await vi.advanceTimersByTimeAsync(400);
    expect(log).toEqual(['save', 'save', 'ack:b1']);
  });

  it('the poll runs every 1200 ms once the workspace was read, a failure is shown', async () => {
    const { store, log, notices, inbox } = setup({ eagle: [{ batchId: 'b1', assets: [{ id: 'e1' }], warnings: [] }] });
    (store as unknown as { services: { eagleInbox: boolean } }).services.eagleInbox = true;
    await store.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual(['save', 'ack:b1']);
    inbox.push(() => Promise.reject('Eagle 已关闭'));
    await vi.advanceTimersByTimeAsync(1200);
    expect(notices.at(-1)).toBe('error:接收 Eagle 素材失败：Eagle 已关闭');
    store.dispose();
  });
});

describe('history retention cleanup', () => {
  const doc = () => ({
    history: [record('new', T1, 1), record('old', T2, 40), record('kept', T3, 400, { excellent: true }), record('undated', '', 0, { createdAt: '' })],
    taskQueueIds: [T1, T2],
  });

  it('with the policy "1month" and no earlier cleanup, no automatic cleanup runs', async () => {
    const { store, saved } = setup({ doc: doc() });
    await store.read();
    await vi.advanceTimersByTimeAsync(3 * 3_600_000);
    expect(store.getState().held!.history).toHaveLength(4);
    expect(saved).toHaveLength(0);
    store.dispose();
  });

  it('an automatic run follows a cleanup older than a day, hourly', async () => {
    const { store } = setup({ doc: doc(), prefs: { 'lumidra.retentionLastCleanup': String(NOW - DAY - 1) } });
    await store.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().held!.history.map((r) => r.id)).toEqual(['new', 'kept', 'undated']);
    store.dispose();
  });

  it('two saved phases; restoring brings back exactly the removed records and turns the policy off', async () => {
    const { store, saved, prefs, notices } = setup({ doc: doc() });
    await store.read();
    const removed = await store.runRetentionCleanup({ force: true, policy: '1month' });
    expect(removed).toBe(1);
    expect(saved).toHaveLength(2);
    expect(saved[0]).toMatchObject({ historyCleanupBackup: [{ id: 'old' }], historyCleanupQueueIds: [T2], historyCleanupAddedTombstones: [T2] });
    expect((saved[0]!.history as unknown[]).length).toBe(4);
    expect((saved[1]!.history as { id: string }[]).map((r) => r.id)).toEqual(['new', 'kept', 'undated']);
    expect(saved[1]).toMatchObject({ taskQueueIds: [T1], deletedHistoryTaskIds: [T2] });
    expect(prefs.dump()).toMatchObject({ 'lumidra.retentionLastCleanup': String(NOW), 'lumidra.retentionLastCleanupCount': '1' });
    expect(notices).toContain('info:已清理 1 条过期记录，可在设置中恢复上次清理。');

    expect(await store.restoreLastCleanup()).toBe(1);
    const last = saved.at(-1)!;
    expect((last.history as { id: string }[]).map((r) => r.id)).toEqual(['new', 'old', 'kept', 'undated']);
    expect(last).toMatchObject({ taskQueueIds: [T1, T2], deletedHistoryTaskIds: [], historyCleanupBackup: [], historyCleanupQueueIds: [], historyCleanupAddedTombstones: [] });
    expect(store.getState()).toMatchObject({ retentionPolicy: 'off', savedRetentionPolicy: 'off' });
    expect(prefs.dump()).toMatchObject({ 'lumidra.retentionPolicySaved': 'off', 'lumidra.retentionPolicy': 'off' });
    expect(notices.at(-1)).toBe('success:已恢复 1 条历史记录，自动清理已关闭。');
  });

  it.each([
    ['the backup phase fails: the backup fields are put back, the history untouched', 0],
    ['the removal phase fails: the records, queue ids and tombstones are put back', 1],
  ])('%s', async (_name, failing) => {
    let call = 0;
    const { store } = setup({ doc: { ...doc(), historyCleanupBackup: [record('earlier', T3, 90)] }, save: () => (call++ === failing ? Promise.reject('写入失败') : null) });
    await store.read();
    await expect(store.runRetentionCleanup({ force: true, policy: '1month' })).rejects.toBe('写入失败');
    const held = store.getState().held!;
    expect(held.history.map((r) => r.id)).toEqual(['new', 'old', 'kept', 'undated']);
    expect(held.taskQueueIds).toEqual([T1, T2]);
    expect([...held.deletedHistoryTaskIds]).toEqual([]);
    if (failing === 0) expect(held.historyCleanupBackup.map((r) => r.id)).toEqual(['earlier']);
    expect(store.getState().cleanupRunning).toBe(false);
  });

  it('a failed restore keeps the backup and says so', async () => {
    let fail = false;
    const { store, notices } = setup({ doc: doc(), save: () => (fail ? Promise.reject('只读') : null) });
    await store.read();
    await store.runRetentionCleanup({ force: true, policy: '1month' });
    fail = true;
    expect(await store.restoreLastCleanup()).toBe(0);
    expect(store.getState().held!.historyCleanupBackup.map((r) => r.id)).toEqual(['old']);
    expect(notices.at(-1)).toBe('error:恢复未保存，请重试：只读');
    expect(store.getState().savedRetentionPolicy).toBe('1month');
  });
});
