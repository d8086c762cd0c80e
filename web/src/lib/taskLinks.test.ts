import { describe, expect, it } from 'vitest';
import { findTaskLink, nodeTaskIdsOf, plainTaskLinks, withTaskLink, type TaskLinkLike } from './taskLinks';

type Link = TaskLinkLike & { n: number };
const link = (taskId: string, nodeId: string, n = 0, projectId = 'p1'): Link => ({ taskId, projectId, nodeId, n });

// What the scans the index stands for give.
const scanned = (list: readonly Link[], taskId: string) => list.find((l) => l.taskId === taskId);
const scannedNode = (list: readonly Link[], projectId: string, nodeId: string) =>
  list.filter((l) => l.projectId === projectId && l.nodeId === nodeId).map((l) => l.taskId);
const recorded = (list: readonly Link[], l: Link) => [...list.filter((x) => x.taskId !== l.taskId), l];

function expectLikeScans(list: readonly Link[]): void {
  for (const taskId of ['t1', 't2', 't3', 't4', 'missing']) expect(findTaskLink(list, taskId)).toBe(scanned(list, taskId));
  for (const [projectId, nodeId] of [['p1', 'a'], ['p1', 'b'], ['p2', 'a'], ['p1', 'none']] as const) {
    expect(nodeTaskIdsOf(list, projectId, nodeId)).toEqual(scannedNode(list, projectId, nodeId));
  }
}

describe('task links', () => {
  it.each([
    ['appended in turn', (base: Link[]) => [withTaskLink(withTaskLink(base, link('t3', 'a')), link('t4', 'b'))]],
    ['a task recorded again goes last, its older link gone', (base: Link[]) => [withTaskLink(base, link('t1', 'b', 1))]],
    ['two lists made from one', (base: Link[]) => [withTaskLink(base, link('t3', 'a')), withTaskLink(base, link('t3', 'b', 1)), base]],
    ['a shorter list after longer ones were made from it', (base: Link[]) => {
      const longer = withTaskLink(withTaskLink(base, link('t3', 'a')), link('t4', 'a'));
      return [longer, base, withTaskLink(base, link('t4', 'b', 2))];
    }],
    ['other projects', (base: Link[]) => [withTaskLink(base, link('t3', 'a', 0, 'p2'))]],
  ])('%s: finds what a scan of each list finds', (_, make) => {
    const base = [link('t1', 'a'), link('t2', 'b')];
    expectLikeScans(base);
    const lists = make(base);
    for (const list of lists) expectLikeScans(list);
  });

  it('records as the filtered copy did, never changing a list', () => {
    let list: Link[] = [];
    let expected: Link[] = [];
    for (const [taskId, nodeId, n] of [['t1', 'a', 0], ['t2', 'a', 0], ['t1', 'b', 1], ['t3', 'b', 0], ['t2', 'a', 2]] as const) {
      const before = [...list];
      const held = list;
      list = withTaskLink(list, link(taskId, nodeId, n));
      expected = recorded(expected, link(taskId, nodeId, n));
      expect(held).toEqual(before);
      expect(list).toEqual(expected);
      expectLikeScans(list);
    }
  });

  it('a node without a project has no tasks', () => {
    expect(nodeTaskIdsOf([link('t1', 'a')], undefined, 'a')).toEqual([]);
  });

  // Each step appends to one list made so far, by its position: every list must read as its plain
  // copy does, whatever was appended to it or to any list before or after it.
  it.each([
    ['a run of appends to the newest list', [[0, 't1', 'a'], [1, 't2', 'b'], [2, 't3', 'a'], [3, 't4', 'b']]],
    ['an older list appended to after a newer one exists', [[0, 't1', 'a'], [1, 't2', 'a'], [1, 't3', 'b'], [3, 't4', 'a'], [2, 't4', 'b']]],
    ['the empty list appended to twice', [[0, 't1', 'a'], [0, 't2', 'b'], [1, 't3', 'a'], [2, 't3', 'b']]],
    ['a copy appended to, then its source', [[0, 't1', 'a'], [1, 't2', 'b'], [1, 't3', 'b'], [2, 't4', 'a'], [3, 't4', 'a'], [4, 't1', 'b']]],
    ['a task recorded again amid shared lists', [[0, 't1', 'a'], [1, 't2', 'a'], [2, 't1', 'b'], [2, 't3', 'a'], [3, 't3', 'b'], [4, 't4', 'a']]],
  ] as [string, [number, string, string][]][])('%s: each list reads as its plain copy', (_, steps) => {
    const lists: Link[][] = [[]];
    const plain: Link[][] = [[]];
    const texts = [JSON.stringify([])];
    steps.forEach(([from, taskId, nodeId], n) => {
      lists.push(withTaskLink(lists[from]!, link(taskId, nodeId, n)));
      plain.push(recorded(plain[from]!, link(taskId, nodeId, n)));
      texts.push(JSON.stringify(plain.at(-1)));
    });
    lists.forEach((list, i) => {
      expect(Array.isArray(list)).toBe(true);
      expect(list).toEqual(plain[i]);
      expect([...list]).toEqual(plain[i]);
      expect(JSON.stringify(list)).toBe(texts[i]);
      expect(JSON.stringify({ list })).toBe(JSON.stringify({ list: plain[i] }));
      expect(Object.keys(list)).toEqual(Object.keys(plain[i]!));
      expect(list.map((l) => l.n)).toEqual(plain[i]!.map((l) => l.n));
      expect(list[list.length]).toBeUndefined();
      expect(plainTaskLinks(list)).toEqual(plain[i]);
      expect(JSON.stringify(plainTaskLinks(list))).toBe(texts[i]);
      expect(list.length in list).toBe(false);
      expectLikeScans(list);
    });
  });

  it.each([
    ['push', (list: Link[]) => list.push(link('t9', 'a'))],
    ['an entry written', (list: Link[]) => { list[0] = link('t9', 'a'); }],
    ['an entry past the end written', (list: Link[]) => { list[list.length] = link('t9', 'a'); }],
    ['the length written', (list: Link[]) => { list.length = 0; }],
    ['sorted in place', (list: Link[]) => list.sort(() => -1)],
    ['spliced', (list: Link[]) => list.splice(0, 1)],
    ['an entry deleted', (list: Link[]) => { delete list[0]; }],
    ['frozen', (list: Link[]) => Object.freeze(list)],
  ])('a shared list refuses a write: %s', (_, write) => {
    const older = withTaskLink(withTaskLink([], link('t1', 'a')), link('t2', 'b'));
    const list = withTaskLink(older, link('t3', 'a'));
    const before = JSON.stringify([older, list]);
    expect(() => write(list)).toThrow(TypeError);
    expect(JSON.stringify([older, list])).toBe(before);
    // The shared store is not changed either: the next append still reads right.
    expect(withTaskLink(list, link('t4', 'b')).map((l) => l.taskId)).toEqual(['t1', 't2', 't3', 't4']);
  });
});
