import { describe, expect, it } from 'vitest';
import { findTaskLink, nodeTaskIdsOf, withTaskLink, type TaskLinkLike } from './taskLinks';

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
});
