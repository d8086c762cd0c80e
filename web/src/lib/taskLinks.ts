// The workspace's task links looked up by task and by node without a scan
// of the list, which grows with every accepted task.
//
//   const next = withTaskLink(list, link);          // the list with the link last (any older one for its task removed)
//   findTaskLink(next, taskId);                     // the first link of a task, as `list.find` finds it
//   nodeTaskIdsOf(next, projectId, nodeId);         // the node's tasks in list order, as a filter gives them
//
// Lists are never changed in place, so an index belongs to a list by identity.
// A list made by appending to another shares its index: the index covers the
// longest of them, and a shorter list reads only the positions it holds.

export interface TaskLinkLike {
  readonly taskId: string;
  readonly projectId: string;
  readonly nodeId: string;
}

interface LinkIndex {
  /** The number of list entries indexed. */
  length: number;
  /** A task's first position. */
  readonly first: Map<string, number>;
  /** Positions of a node's links, ascending. */
  readonly byNode: Map<string, number[]>;
}

const indexes = new WeakMap<readonly TaskLinkLike[], LinkIndex>();

const nodeKey = (projectId: string, nodeId: string) => `${projectId}\u0000${nodeId}`;

function extend(index: LinkIndex, list: readonly TaskLinkLike[]): void {
  for (let i = index.length; i < list.length; i++) {
    const link = list[i]!;
    if (!index.first.has(link.taskId)) index.first.set(link.taskId, i);
    const key = nodeKey(link.projectId, link.nodeId);
    const positions = index.byNode.get(key);
    if (positions) positions.push(i);
    else index.byNode.set(key, [i]);
  }
  index.length = list.length;
}

function indexOf(list: readonly TaskLinkLike[]): LinkIndex {
  let index = indexes.get(list);
  if (!index) {
    index = { length: 0, first: new Map(), byNode: new Map() };
    extend(index, list);
    indexes.set(list, index);
  }
  return index;
}

function position(list: readonly TaskLinkLike[], taskId: string): number | undefined {
  const at = indexOf(list).first.get(taskId);
  return at !== undefined && at < list.length ? at : undefined;
}

/** The first link of the task. */
export function findTaskLink<T extends TaskLinkLike>(list: readonly T[], taskId: string): T | undefined {
  const at = position(list, taskId);
  return at === undefined ? undefined : list[at];
}

/** The ids of the node's linked tasks, in the list's order. */
export function nodeTaskIdsOf(list: readonly TaskLinkLike[], projectId: string | undefined, nodeId: string): string[] {
  if (projectId === undefined) return [];
  const positions = indexOf(list).byNode.get(nodeKey(projectId, nodeId)) ?? [];
  const out: string[] = [];
  for (const at of positions) {
    if (at >= list.length) break;
    out.push(list[at]!.taskId);
  }
  return out;
}

/** A new list: the link last, after the list without any earlier link of its task. */
export function withTaskLink<T extends TaskLinkLike>(list: readonly T[], link: T): T[] {
  if (position(list, link.taskId) !== undefined) return [...list.filter((l) => l.taskId !== link.taskId), link];
  // `concat` allocates the exact length; a spread copy grows its store as for a push.
  const next = list.concat([link]);
  const index = indexOf(list);
  // Only the longest list of an index may extend it: a sibling would claim the same positions.
  if (index.length === list.length) {
    extend(index, next);
    indexes.set(next, index);
  }
  return next;
}
