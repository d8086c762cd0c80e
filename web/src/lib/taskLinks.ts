// The workspace's task links looked up by task and by node without a scan
// of the list, which grows with every accepted task.
//
//   const next = withTaskLink(list, link);          // the list with the link last (any older one for its task removed)
//   findTaskLink(next, taskId);                     // the first link of a task, as `list.find` finds it
//   nodeTaskIdsOf(next, projectId, nodeId);         // the node's tasks in list order, as a filter gives them
//   plainTaskLinks(next);                           // an ordinary array of it, for a save
//
// Lists are never changed in place, so an index belongs to a list by identity.
// A list made by appending to another shares its index: the index covers the
// longest of them, and a shorter list reads only the positions it holds.
//
// A list made by appending also shares its predecessor's entries: it is a
// read-only array view of a length over a store that only grows, so a run of
// appends pushes one entry each instead of copying the list. Only the view as
// long as its store pushes; an append to any other list copies. Readers see an
// ordinary array that refuses every write; copies and JSON of it are plain.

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

/** What a list is read by: its index, and its entries and length (a view's store, read below its length). */
interface Listed {
  readonly index: LinkIndex;
  readonly shared: SharedView<TaskLinkLike> | undefined;
}

const listed = new WeakMap<readonly TaskLinkLike[], Listed>();

const nodeKey = (projectId: string, nodeId: string) => `${projectId}\u0000${nodeId}`;

function extend(index: LinkIndex, entries: readonly TaskLinkLike[], length: number): void {
  for (let i = index.length; i < length; i++) {
    const link = entries[i]!;
    if (!index.first.has(link.taskId)) index.first.set(link.taskId, i);
    const key = nodeKey(link.projectId, link.nodeId);
    const positions = index.byNode.get(key);
    if (positions) positions.push(i);
    else index.byNode.set(key, [i]);
  }
  index.length = length;
}

// The lookups run at every observation of a run: a view is read from its store, past its traps.
const entriesOf = (list: readonly TaskLinkLike[], held: Listed) => (held.shared ? held.shared.store : list);
const lengthOf = (list: readonly TaskLinkLike[], held: Listed) => (held.shared ? held.shared.length : list.length);

function listedOf(list: readonly TaskLinkLike[]): Listed {
  let held = listed.get(list);
  if (!held) {
    held = { index: { length: 0, first: new Map(), byNode: new Map() }, shared: sharedOf(list) };
    extend(held.index, entriesOf(list, held), lengthOf(list, held));
    listed.set(list, held);
  }
  return held;
}

function position(list: readonly TaskLinkLike[], taskId: string, held = listedOf(list)): number | undefined {
  const at = held.index.first.get(taskId);
  return at !== undefined && at < lengthOf(list, held) ? at : undefined;
}

/** The first link of the task. */
export function findTaskLink<T extends TaskLinkLike>(list: readonly T[], taskId: string): T | undefined {
  const held = listedOf(list);
  const at = position(list, taskId, held);
  return at === undefined ? undefined : (entriesOf(list, held)[at] as T);
}

/** The ids of the node's linked tasks, in the list's order. */
export function nodeTaskIdsOf(list: readonly TaskLinkLike[], projectId: string | undefined, nodeId: string): string[] {
  if (projectId === undefined) return [];
  const held = listedOf(list);
  const positions = held.index.byNode.get(nodeKey(projectId, nodeId)) ?? [];
  const entries = entriesOf(list, held);
  const length = lengthOf(list, held);
  const out: string[] = [];
  for (const at of positions) {
    if (at >= length) break;
    out.push(entries[at]!.taskId);
  }
  return out;
}

/** The canonical array index a property key names, or -1. */
function arrayIndex(key: string | symbol): number {
  if (typeof key !== 'string' || key.length === 0 || key.length > 10) return -1;
  if (key.length > 1 && key.charCodeAt(0) === 48) return -1;
  let value = 0;
  for (let i = 0; i < key.length; i++) {
    const digit = key.charCodeAt(i) - 48;
    if (digit < 0 || digit > 9) return -1;
    value = value * 10 + digit;
  }
  return value < 4294967295 ? value : -1;
}

const refuse = () => false;
const VIEW = Symbol('shared task link view');

/** The traps of a view: the first `length` entries of `store`, read-only. */
class SharedView<T> implements ProxyHandler<T[]> {
  constructor(readonly store: T[], readonly length: number) {}

  get(target: T[], key: string | symbol, receiver: unknown): unknown {
    if (key === 'length') return this.length;
    if (key === VIEW) return this;
    const at = arrayIndex(key);
    if (at >= 0) return at < this.length ? this.store[at] : undefined;
    return Reflect.get(target, key, receiver);
  }

  has(target: T[], key: string | symbol): boolean {
    const at = arrayIndex(key);
    return at >= 0 ? at < this.length : Reflect.has(target, key);
  }

  ownKeys(): string[] {
    const keys: string[] = [];
    for (let i = 0; i < this.length; i++) keys.push(String(i));
    keys.push('length');
    return keys;
  }

  getOwnPropertyDescriptor(target: T[], key: string | symbol): PropertyDescriptor | undefined {
    // The target's own `length` is writable and never configurable, so a view's may differ from it.
    if (key === 'length') return { value: this.length, writable: true, enumerable: false, configurable: false };
    const at = arrayIndex(key);
    if (at >= 0 && at < this.length) return { value: this.store[at], writable: false, enumerable: true, configurable: true };
    return undefined;
  }

  set = refuse;
  defineProperty = refuse;
  deleteProperty = refuse;
  preventExtensions = refuse;
  setPrototypeOf = refuse;
}

// Every view's target: an empty array (so that views are arrays, with the array methods), never
// written, as every trap that would write refuses.
const viewTarget: unknown[] = [];

/** The traps of the list when it is a view: a view answers the key with them, any other array with nothing. */
const sharedOf = <T>(list: readonly T[]) => (list as unknown as { [VIEW]?: SharedView<T> })[VIEW];

/** The list as an ordinary array (itself when it is one), for code that reads it whole, as a save does. */
export function plainTaskLinks<T>(list: readonly T[]): readonly T[] {
  const shared = sharedOf(list);
  return shared ? shared.store.slice(0, shared.length) : list;
}

/** The view of the list with the link appended: in place in a shared store when the list is its newest view. */
function appended<T>(list: readonly T[], link: T): SharedView<T> {
  const shared = sharedOf(list);
  if (shared && shared.length === shared.store.length) {
    shared.store.push(link);
    return new SharedView(shared.store, shared.length + 1);
  }
  const store = shared ? shared.store.slice(0, shared.length) : list.slice();
  store.push(link);
  return new SharedView(store, store.length);
}

/** A new list: the link last, after the list without any earlier link of its task. */
export function withTaskLink<T extends TaskLinkLike>(list: readonly T[], link: T): T[] {
  const held = listedOf(list);
  if (position(list, link.taskId, held) !== undefined) return [...list.filter((l) => l.taskId !== link.taskId), link];
  const shared = appended(list, link);
  const next = new Proxy(viewTarget as T[], shared);
  // Only the longest list of an index may extend it: a sibling would claim the same positions.
  if (held.index.length === lengthOf(list, held)) {
    extend(held.index, shared.store, shared.length);
    listed.set(next, { index: held.index, shared: shared as SharedView<TaskLinkLike> });
  }
  return next;
}
