import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { serializeCanvasDocument, emptyCanvasDocument } from '../../canvas/document';
import { createCanvasNode, type CanvasNode } from '../../canvas/nodes';
import { canonicalJson, deepCopy, type JsonObject } from '../../lib/values';
import type { ProjectCheckpoint } from '../workspace/projectRecords';
import { mergeCanvasThreeWay, mergeLiveNodes } from './merge';
import {
  autosaveDelay,
  canvasSignature,
  ProjectRunner,
  ProjectSaveAcknowledgementError,
  type ProjectDocument,
  type ProjectRunnerIO,
} from './runner';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';

function node(id: string, data: JsonObject = {}, x = 0): CanvasNode {
  const made = createCanvasNode('text', { x, y: 0 });
  return { ...made, id, data: { ...made.data, ...data } };
}

function canvasOf(nodes: CanvasNode[]): JsonObject {
  return serializeCanvasDocument({ ...emptyCanvasDocument(), nodes });
}

const doc = (revision: number, canvas: JsonObject): ProjectDocument => ({ id: ID, name: '项目', revision, canvas: deepCopy(canvas) });

/** A library of one project: saves succeed against the stored revision. */
function library(initial: ProjectDocument) {
  const state = { stored: initial, saves: [] as [number, JsonObject][], loads: 0, journal: [] as (ProjectCheckpoint | null)[] };
  const io: ProjectRunnerIO = {
    save: async (id, expected, name, canvas) => {
      state.saves.push([expected, deepCopy(canvas)]);
      if (expected !== state.stored.revision) throw new Error('项目已被其他窗口修改');
      state.stored = { id, name, revision: expected + 1, canvas: deepCopy(canvas) };
      return deepCopy(state.stored);
    },
    load: async () => {
      state.loads += 1;
      return deepCopy(state.stored);
    },
    snapshots: new Map(),
    journal: async (checkpoint) => void state.journal.push(checkpoint && deepCopy(checkpoint)),
    onError: vi.fn(),
  };
  return { state, io };
}

describe('canvas signature', () => {
  it('sorts keys at every level, keeps list order, leaves absent members out', () => {
    const a = { b: { y: 1, x: [{ q: 1, p: 2 }] }, a: null, u: undefined };
    expect(canvasSignature(a)).toBe('{"a":null,"b":{"x":[{"p":2,"q":1}],"y":1}}');
    expect(canvasSignature({ list: [2, 1] })).not.toBe(canvasSignature({ list: [1, 2] }));
  });
});

describe('mergeCanvasThreeWay', () => {
  const base = canvasOf([node('a', { text: 'base' }), node('b', { text: 'b' })]);
  const edit = (canvas: JsonObject, id: string, change: (n: JsonObject) => void): JsonObject => {
    const out = deepCopy(canvas);
    const target = (out.nodes as JsonObject[]).find((n) => n.id === id)!;
    change(target);
    return out;
  };
  const remove = (canvas: JsonObject, id: string): JsonObject => ({ ...deepCopy(canvas), nodes: (canvas.nodes as JsonObject[]).filter((n) => n.id !== id) });
  const nodeOf = (canvas: unknown, id: string) => ((canvas as JsonObject).nodes as JsonObject[]).find((n) => n.id === id);

  it.each([
    {
      name: 'both sides change different nodes',
      ours: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'ours')),
      theirs: edit(base, 'b', (n) => ((n.data as JsonObject).text = 'theirs')),
      check: (r: unknown) => expect([(nodeOf(r, 'a')!.data as JsonObject).text, (nodeOf(r, 'b')!.data as JsonObject).text]).toEqual(['ours', 'theirs']),
    },
    {
      name: 'a position and a prompt of one node',
      ours: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'ours')),
      theirs: edit(base, 'a', (n) => (n.position = { x: 99, y: 5 })),
      check: (r: unknown) => expect([(nodeOf(r, 'a')!.data as JsonObject).text, nodeOf(r, 'a')!.position]).toEqual(['ours', { x: 99, y: 5 }]),
    },
    {
      name: 'a node removed on one side, another changed on the other',
      ours: remove(base, 'b'),
      theirs: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'theirs')),
      check: (r: unknown) => expect((r as JsonObject).nodes).toEqual([nodeOf(edit(base, 'a', (n) => ((n.data as JsonObject).text = 'theirs')), 'a')]),
    },
    {
      name: 'a node added on each side: theirs first, then ours',
      ours: { ...base, nodes: [...(base.nodes as JsonObject[]), canvasOf([node('o')]).nodes as unknown as JsonObject].flat() },
      theirs: { ...base, nodes: [...(base.nodes as JsonObject[]), canvasOf([node('t')]).nodes as unknown as JsonObject].flat() },
      check: (r: unknown) => expect(((r as JsonObject).nodes as JsonObject[]).map((n) => n.id)).toEqual(['a', 'b', 't', 'o']),
    },
    { name: 'the same change on both sides', ours: remove(base, 'a'), theirs: remove(base, 'a'), check: (r: unknown) => expect(r).toEqual(remove(base, 'a')) },
  ])('$name merges', ({ ours, theirs, check }) => {
    check(mergeCanvasThreeWay(base, ours, theirs));
  });

  it.each([
    {
      name: 'the same field changed differently',
      ours: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'ours')),
      theirs: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'theirs')),
      message: '项目内容存在并发修改，结果已保留，未覆盖 .nodes[a].data.text',
    },
    {
      name: 'a node removed on one side and changed on the other',
      ours: remove(base, 'a'),
      theirs: edit(base, 'a', (n) => ((n.data as JsonObject).text = 'theirs')),
      message: '项目内容存在并发修改，结果已保留，未覆盖 .nodes[a]',
    },
    { name: 'two different whole values', ours: 1 as unknown as JsonObject, theirs: 2 as unknown as JsonObject, message: '项目内容存在并发修改，结果已保留，未覆盖 画布' },
  ])('$name is a conflict', ({ ours, theirs, message }) => {
    expect(() => mergeCanvasThreeWay(base, ours, theirs)).toThrow(message);
  });
});

describe('mergeLiveNodes', () => {
  const live = { id: 'a', selected: true, position: { x: 5, y: 0 }, data: { text: 'typed', color: 'red' } };
  const savedLive = { id: 'a', position: { x: 0, y: 0 }, data: { text: 'sent', color: 'red' } };
  it.each([
    { name: 'unchanged by the save: the live element stays', result: savedLive, expected: live },
    {
      name: 'a key the save changed is taken, live-only keys and live edits stay',
      result: { ...savedLive, data: { text: 'sent', color: 'blue' } },
      expected: { ...live, data: { text: 'typed', color: 'blue' } },
    },
    {
      name: 'a key the result lacks is removed',
      result: { id: 'a', position: { x: 0, y: 0 } },
      expected: { id: 'a', selected: true, position: { x: 5, y: 0 } },
    },
  ])('$name', ({ result, expected }) => {
    expect(mergeLiveNodes(live, savedLive, result)).toEqual(expected);
  });
  it('a value that is not an object on one side takes the result', () => {
    expect(mergeLiveNodes('x', 'y', { z: 1 })).toEqual({ z: 1 });
  });
});

describe('autosave delay', () => {
  afterEach(() => delete (globalThis as { __LUMIDRA_AUTOSAVE_MS?: unknown }).__LUMIDRA_AUTOSAVE_MS);
  it.each([
    [undefined, 60000],
    [250, 250],
    [100, 100],
    [99, 60000],
    [0, 60000],
    [-5, 60000],
    [Number.NaN, 60000],
    [Number.POSITIVE_INFINITY, 60000],
    ['500', 60000],
  ])('%s gives %i', (value, expected) => {
    (globalThis as { __LUMIDRA_AUTOSAVE_MS?: unknown }).__LUMIDRA_AUTOSAVE_MS = value;
    expect(autosaveDelay()).toBe(expected);
  });
});

describe('ProjectRunner autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fifty edits within a minute make one save 60 s after the first', async () => {
    const { state, io } = library(doc(1, canvasOf([node('a')])));
    const runner = new ProjectRunner(state.stored, io);
    for (let i = 0; i < 50; i++) {
      runner.setNodes((nodes) => nodes.map((n) => ({ ...n, position: { x: i, y: 0 } })));
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(state.saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(10000);
    expect(state.saves).toHaveLength(1);
    expect(state.stored.revision).toBe(2);
    expect(runner.saveState).toBe('saved');
    await vi.advanceTimersByTimeAsync(120000);
    expect(state.saves).toHaveLength(1);
  });

  it('persist saves at once; a shorter requested delay wins', async () => {
    const { state, io } = library(doc(1, canvasOf([node('a')])));
    const runner = new ProjectRunner(state.stored, io);
    runner.setNodes((nodes) => [...nodes, node('b')]);
    await runner.persist();
    expect(state.saves).toHaveLength(1);
    runner.setNodes((nodes) => [...nodes, node('c')]);
    runner.scheduleSave(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.saves).toHaveLength(2);
  });

  it('edits read unsaved until their save lands; an edit undone reads saved once compared', async () => {
    const { state, io } = library(doc(1, canvasOf([node('a')])));
    const runner = new ProjectRunner(state.stored, io);
    expect(runner.hasUnsavedEdits).toBe(false);
    runner.setNodes((nodes) => [...nodes, node('b')]);
    expect(runner.hasUnsavedEdits).toBe(true);
    runner.settleUnsaved();
    expect(runner.hasUnsavedEdits).toBe(true);
    runner.setNodes((nodes) => nodes.filter((n) => n.id !== 'b'));
    expect(runner.hasUnsavedEdits).toBe(true);
    runner.settleUnsaved();
    expect(runner.hasUnsavedEdits).toBe(false);

    runner.setNodes((nodes) => [...nodes, node('c')]);
    let release!: () => void;
    const save = io.save;
    io.save = async (...args) => {
      await new Promise<void>((r) => (release = r));
      return save(...args);
    };
    const saving = runner.persist();
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    expect([runner.saveState, runner.hasUnsavedEdits]).toEqual(['saving', true]);
    release();
    await saving;
    expect([runner.saveState, runner.hasUnsavedEdits, state.stored.revision]).toEqual(['saved', false, 2]);
  });

  it('a failed save is reported and retried after 5 s', async () => {
    const { state, io } = library(doc(1, canvasOf([node('a')])));
    const save = io.save;
    let fail = true;
    io.save = async (...args) => {
      if (fail) throw new Error('磁盘已满');
      return save(...args);
    };
    const runner = new ProjectRunner(state.stored, io);
    runner.setNodes((nodes) => [...nodes, node('b')]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(io.onError).toHaveBeenCalledWith(expect.objectContaining({ message: '磁盘已满' }));
    expect(runner.saveState).toBe('error');
    fail = false;
    await vi.advanceTimersByTimeAsync(5000);
    expect(runner.saveState).toBe('saved');
    expect(state.stored.revision).toBe(2);
    expect(state.journal.at(-1)).toBeNull();
  });
});

describe('ProjectRunner drain', () => {
  const start = () => {
    const base = canvasOf([node('a', { text: 'base' }), node('b', { text: 'b' })]);
    const lib = library(doc(3, base));
    const runner = new ProjectRunner(lib.state.stored, lib.io);
    runner.setNodes((nodes) => nodes.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, text: 'ours' } } : n)));
    return { ...lib, runner, base };
  };

  it('writes the checkpoint before the save and clears it after the acknowledgement', async () => {
    const { state, runner, base } = start();
    const order: string[] = [];
    const { save, journal } = { save: runner['io'].save, journal: runner['io'].journal };
    runner['io'].save = async (...args) => (order.push('save'), save(...args));
    runner['io'].journal = async (c, id) => (order.push(c ? 'checkpoint' : 'clear'), journal(c, id));
    await runner.persist();
    expect(order).toEqual(['checkpoint', 'save', 'clear']);
    expect(state.journal[0]).toMatchObject({ projectId: ID, baseRevision: 3, baseCanvas: base });
    expect(runner.document.revision).toBe(4);
    expect(runner.savedSignature).toBe(canonicalJson(state.stored.canvas));
  });

  it.each([
    { name: 'missing project', stored: () => null, message: '读取到的项目或版本不匹配' },
    { name: 'foreign id', stored: (d: ProjectDocument) => ({ ...d, id: 'other' }), message: '读取到的项目或版本不匹配' },
    { name: 'lower revision', stored: (d: ProjectDocument) => ({ ...d, revision: 2 }), message: '读取到的项目或版本不匹配' },
    { name: 'equal revision: the save error itself', stored: (d: ProjectDocument) => d, message: '写入失败' },
  ])('a refused save with a $name stored', async ({ stored, message }) => {
    const { state, io, runner } = start();
    io.save = async () => {
      throw new Error('写入失败');
    };
    io.load = async () => stored(deepCopy(state.stored));
    await expect(runner.persist()).rejects.toThrow(message);
    expect(runner.saveState).toBe('error');
    expect(state.journal.at(-1)).not.toBeNull();
    if (message !== '写入失败') {
      // The same content is not sent again until retried.
      const saves = state.saves.length;
      await expect(runner.persist()).rejects.toBeInstanceOf(ProjectSaveAcknowledgementError);
      expect(state.saves.length).toBe(saves);
    }
  });

  it('a higher stored revision is merged and saved on it; the live canvas keeps edits made meanwhile', async () => {
    const { state, io, runner } = start();
    // Another writer moved node b.
    const other = deepCopy(state.stored.canvas);
    (other.nodes as JsonObject[])[1]!.position = { x: 77, y: 7 };
    state.stored = doc(4, other);
    const save = io.save;
    io.save = async (...args) => {
      const reply = await save(...args);
      // Typed while the save was on its way.
      if (args[1] === 4) runner.setNodes((nodes) => nodes.map((n) => (n.id === 'b' ? { ...n, data: { ...n.data, text: 'typed' } } : n)));
      return reply;
    };
    await runner.persist();
    const b = runner.nodes.find((n) => n.id === 'b')!;
    expect(b.position).toEqual({ x: 77, y: 7 });
    expect(runner.nodes.find((n) => n.id === 'a')!.data.text).toBe('ours');
    expect(b.data.text).toBe('typed');
    // persist went on until the live canvas was stored.
    expect(canonicalJson(state.stored.canvas)).toBe(canonicalJson(runner.serialize()));
    expect(state.stored.revision).toBe(6);
  });

  it('a save is heard by the listeners and shown by the status snapshot, while the canvas snapshot moves only when a merge changed the canvas', async () => {
    const { state, io, runner } = start();
    const heard: [string, number, number][] = [];
    runner.subscribe(() => heard.push([runner.saveState, runner.getSnapshot(), runner.getStatusSnapshot()]));
    const canvasBefore = runner.getSnapshot();
    await runner.persist();
    expect(heard.map(([s]) => s)).toEqual(['saving', 'saved', 'saved']);
    expect(heard.every(([, canvas]) => canvas === canvasBefore)).toBe(true);
    expect(new Set(heard.map(([, , status]) => status)).size).toBe(3);

    // Another writer moved node b: the merged save brings the move into the live canvas.
    runner.setNodes((nodes) => nodes.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, text: 'again' } } : n)));
    const other = deepCopy(state.stored.canvas);
    (other.nodes as JsonObject[])[1]!.position = { x: 77, y: 7 };
    state.stored = doc(state.stored.revision + 1, other);
    const edited = runner.getSnapshot();
    await runner.persist();
    expect(io.onError).not.toHaveBeenCalled();
    expect(runner.nodes.find((n) => n.id === 'b')!.position).toEqual({ x: 77, y: 7 });
    expect(runner.getSnapshot()).toBeGreaterThan(edited);
  });

  it('a save that arrived while its reply was lost is taken as acknowledged, with no conflict', async () => {
    const { state, io, runner } = start();
    const save = io.save;
    io.save = async (...args) => {
      await save(...args);
      throw new Error('连接中断');
    };
    await runner.persist();
    expect(state.saves).toHaveLength(1);
    expect(runner.document.revision).toBe(4);
    expect(runner.saveState).toBe('saved');
  });

  it('a concurrent change of the same field keeps the checkpoint and shows the path', async () => {
    const { state, runner } = start();
    const other = deepCopy(state.stored.canvas);
    ((other.nodes as JsonObject[])[0]!.data as JsonObject).text = 'theirs';
    state.stored = doc(4, other);
    await expect(runner.persist()).rejects.toThrow('项目内容存在并发修改，结果已保留，未覆盖 .nodes[a].data.text');
    expect(state.journal.at(-1)).toMatchObject({ baseRevision: 3 });
    expect(state.stored.revision).toBe(4);
  });

  it.each([
    { name: 'revision + 2', reply: (d: JsonObject) => ({ ...d, revision: 5 }), reason: '项目或版本与提交不匹配' },
    { name: 'another id', reply: (d: JsonObject) => ({ ...d, id: 'x' }), reason: '项目或版本与提交不匹配' },
    { name: 'another canvas', reply: (d: JsonObject) => ({ ...d, canvas: { nodes: [] } }), reason: '返回内容与提交快照不一致' },
  ])('an acknowledgement with $name is rejected and not resent until retried', async ({ reply, reason }) => {
    const { state, io, runner } = start();
    const save = io.save;
    io.save = async (...args) => reply((await save(...args)) as JsonObject);
    const error = await runner.persist().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ProjectSaveAcknowledgementError);
    expect((error as Error).message).toBe(`项目保存回执异常（${reason}），已保留恢复记录并停止重复写入，请重试或重新打开项目确认。`);
    expect(state.journal.at(-1)).not.toBeNull();
    await expect(runner.persist()).rejects.toBe(error);
    expect(state.saves).toHaveLength(1);
    // Retried: the stored revision 4 holds the submitted canvas, so the retry finds it arrived.
    io.save = save;
    await runner.retryPersist();
    expect(runner.document.revision).toBe(4);
    expect(runner.saveState).toBe('saved');
  });

  it.each([
    { name: 'as sent', reply: (canvas: JsonObject) => canvas, accepted: true },
    { name: 'with its keys sorted, as the shell hands it back', reply: (canvas: JsonObject) => JSON.parse(canonicalJson(canvas)) as JsonObject, accepted: true },
    { name: 'sorted, with its nodes in another order', reply: (canvas: JsonObject) => JSON.parse(canonicalJson({ ...canvas, nodes: [...(canvas.nodes as JsonObject[])].reverse() })) as JsonObject, accepted: false },
  ])('an acknowledged canvas $name is checked by its content', async ({ reply, accepted }) => {
    const { io, runner } = start();
    const save = io.save;
    io.save = async (...args) => {
      const ack = (await save(...args)) as JsonObject;
      return { ...ack, canvas: reply(ack.canvas as JsonObject) };
    };
    const outcome = await runner.persist().then(() => 'saved', (e: unknown) => (e as Error).message);
    expect(outcome).toBe(accepted ? 'saved' : '项目保存回执异常（返回内容与提交快照不一致），已保留恢复记录并停止重复写入，请重试或重新打开项目确认。');
    if (accepted) expect(runner.savedSignature).toBe(canonicalJson(runner.serialize()));
  });

  it('a failure with later live edits rewrites the checkpoint with them', async () => {
    const { state, io, runner } = start();
    io.save = async () => {
      runner.setNodes((nodes) => [...nodes, node('late')]);
      throw new Error('写入失败');
    };
    await expect(runner.persist()).rejects.toThrow('写入失败');
    const last = state.journal.at(-1)!;
    expect(((last.canvas.nodes as JsonObject[]).map((n) => n.id))).toEqual(['a', 'b', 'late']);
    // The rewrite itself fails: the message says the latest edits are not in the checkpoint.
    let calls = 0;
    const journal = io.journal;
    io.journal = async (c, id) => {
      if (++calls === 2) throw new Error('工作区写入失败');
      return journal(c, id);
    };
    io.save = async () => {
      runner.setNodes((nodes) => [...nodes, node('later')]);
      throw new Error('写入失败');
    };
    await expect(runner.persist()).rejects.toThrow('写入失败；最新修改未能写入恢复记录，请保留当前窗口后重试。');
  });

  it('a prepared save is written while the checkpoint is on its way and sent only once it is on disk; never when the runner closed meanwhile', async () => {
    for (const closeDuringCheckpoint of [false, true]) {
      const { state, io, runner } = start();
      const order: string[] = [];
      let checkpointDone!: () => void;
      const journal = io.journal;
      io.journal = (c, id) => {
        order.push(c ? 'checkpoint requested' : 'clear');
        if (!c) return journal(c, id);
        return new Promise<void>((resolve) => (checkpointDone = () => void journal(c, id).then(resolve)));
      };
      io.prepareSave = (id, expected, name, canvas) => {
        order.push('save written');
        return () => (order.push('save sent'), io.save(id, expected, name, canvas));
      };
      const saving = runner.persist();
      await Promise.resolve();
      expect(order).toEqual(['checkpoint requested', 'save written']);
      if (closeDuringCheckpoint) runner.dispose();
      checkpointDone();
      if (closeDuringCheckpoint) {
        await expect(saving).rejects.toThrow('项目运行器已关闭');
        expect(order).toEqual(['checkpoint requested', 'save written']);
        expect(state.saves).toHaveLength(0);
      } else {
        await saving;
        expect(order).toEqual(['checkpoint requested', 'save written', 'save sent', 'clear']);
        expect(state.stored.revision).toBe(4);
      }
    }
  });

  it('a disposed runner refuses to save', async () => {
    const { runner } = start();
    runner.dispose();
    await expect(runner.persist()).rejects.toThrow('项目已关闭，未保存修改');
    runner.setNodes([]);
    expect(runner.nodes).toHaveLength(2);
  });

  it('detachNodeTasks drops the links, their snapshots and the archive entries', () => {
    const base = { ...canvasOf([node('a')]), taskLinks: [{ taskId: 't1', nodeId: 'a' }], taskSnapshots: [{ taskId: 't1', snapshot: { model: 'm', prompt: 'p' } }] };
    const { io } = library(doc(1, base));
    const runner = new ProjectRunner(doc(1, base), io);
    runner.detachNodeTasks(['a']);
    expect(runner.serialize().taskLinks).toEqual([]);
    expect(runner.taskSnapshots.size).toBe(0);
    expect(runner.archive.has('a')).toBe(false);
  });
});
